// The keys of the engine's one-shot lifecycle deadlines. The engine keeps at most one armed
// deadline per key; two keys are equal when their case and payload are equal, so a settle
// deadline for token 4 and one for token 5 coexist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <variant>

#include "ZelvarAudioSupport/SourceTransactionState.h"
#include "ZelvarAudioSupport/SystemAudioTapGeneration.h"

namespace zelvar::audio {

// The timers the system-audio route recovery asks for.
struct SystemRecoveryDeadlineKey {
    enum class Kind { settle, retry, replacement, firstFrame, probation };
    Kind kind = Kind::settle;
    // The settle or retry token, or the tap generation's raw value.
    std::int64_t payload = 0;

    static SystemRecoveryDeadlineKey settle(std::int64_t token) { return {Kind::settle, token}; }
    static SystemRecoveryDeadlineKey retry(std::int64_t token) { return {Kind::retry, token}; }
    static SystemRecoveryDeadlineKey replacement(SystemAudioTapGeneration g) {
        return {Kind::replacement, g.rawValue};
    }
    static SystemRecoveryDeadlineKey firstFrame(SystemAudioTapGeneration g) {
        return {Kind::firstFrame, g.rawValue};
    }
    static SystemRecoveryDeadlineKey probation(SystemAudioTapGeneration g) {
        return {Kind::probation, g.rawValue};
    }
    bool operator==(const SystemRecoveryDeadlineKey&) const = default;
};

// One pending deadline of the engine. The cases in declaration order; seven carry a payload.
struct LifecycleDeadlineKey {
    enum class Kind {
        mic,  // payload: the microphone HAL start generation
        micConfigurationProbe,
        micRecoveryAttempt,
        micRecoveryEpisode,
        micRecoveryRearm,
        micRecoveryRearmSettle,
        exhaustedSourceRetry,
        micAuthorityCandidateAttempt,  // payload: the source-transaction generation
        micAuthorityCandidateEpisode,  // payload: the source-transaction generation
        initialSystemPrepare,          // payload: the tap generation
        initialSystemStart,            // payload: the tap generation
        replacementSystemStart,        // payload: the tap generation
        systemRecovery,                // payload: `recovery`
    };
    Kind kind = Kind::mic;
    std::int64_t payload = 0;
    SystemRecoveryDeadlineKey recovery{};

    static LifecycleDeadlineKey mic(std::int64_t halGeneration) {
        return {Kind::mic, halGeneration, {}};
    }
    static LifecycleDeadlineKey micConfigurationProbe() {
        return {Kind::micConfigurationProbe, 0, {}};
    }
    static LifecycleDeadlineKey micRecoveryAttempt() { return {Kind::micRecoveryAttempt, 0, {}}; }
    static LifecycleDeadlineKey micRecoveryEpisode() { return {Kind::micRecoveryEpisode, 0, {}}; }
    static LifecycleDeadlineKey micRecoveryRearm() { return {Kind::micRecoveryRearm, 0, {}}; }
    static LifecycleDeadlineKey micRecoveryRearmSettle() {
        return {Kind::micRecoveryRearmSettle, 0, {}};
    }
    static LifecycleDeadlineKey exhaustedSourceRetry() {
        return {Kind::exhaustedSourceRetry, 0, {}};
    }
    static LifecycleDeadlineKey micAuthorityCandidateAttempt(SourceTransactionGeneration g) {
        return {Kind::micAuthorityCandidateAttempt, g.rawValue(), {}};
    }
    static LifecycleDeadlineKey micAuthorityCandidateEpisode(SourceTransactionGeneration g) {
        return {Kind::micAuthorityCandidateEpisode, g.rawValue(), {}};
    }
    static LifecycleDeadlineKey initialSystemPrepare(SystemAudioTapGeneration g) {
        return {Kind::initialSystemPrepare, g.rawValue, {}};
    }
    static LifecycleDeadlineKey initialSystemStart(SystemAudioTapGeneration g) {
        return {Kind::initialSystemStart, g.rawValue, {}};
    }
    static LifecycleDeadlineKey replacementSystemStart(SystemAudioTapGeneration g) {
        return {Kind::replacementSystemStart, g.rawValue, {}};
    }
    static LifecycleDeadlineKey systemRecovery(SystemRecoveryDeadlineKey key) {
        return {Kind::systemRecovery, 0, key};
    }

    bool operator==(const LifecycleDeadlineKey&) const = default;
};

}  // namespace zelvar::audio

template <>
struct std::hash<zelvar::audio::LifecycleDeadlineKey> {
    std::size_t operator()(const zelvar::audio::LifecycleDeadlineKey& key) const noexcept {
        std::size_t h = std::hash<int>{}(static_cast<int>(key.kind));
        h = h * 1000003u ^ std::hash<std::int64_t>{}(key.payload);
        h = h * 1000003u ^ std::hash<int>{}(static_cast<int>(key.recovery.kind));
        h = h * 1000003u ^ std::hash<std::int64_t>{}(key.recovery.payload);
        return h;
    }
};
