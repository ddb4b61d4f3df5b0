// RecorderCoreState: the one per-recording value on which the recorder engine's decisions rest:
// recorder and track continuity, per-source frame and clock-sync evidence, the microphone's
// source transaction, input authority and recovery episode, the system-audio route recovery
// state machine, the stop phase and two microphone counters.
//
// Most operations replace one sub-state as a whole after the engine has run that sub-state's
// own decision on a copy. What the type adds of its own is the exactly-once stop: the first
// stop request claims the stop and becomes its owner with a RecorderStopToken; every later
// request joins that token; only the owner's token moves the recording into finalization
// (`beginFinalizing`) and to its end (`finishStop`). The phase runs one way,
// open → claimed → finalizing → terminal, so a core state is stopped at most once and its owner
// token always has sequence 1.
//
// A plain value without locks: the engine keeps its only instance on its serial state queue and
// makes every call there; the stop claim is exactly-once because of that queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "ZelvarAudioSupport/AudioTrackHealth.h"
#include "ZelvarAudioSupport/AudioTrackHealthSnapshot.h"
#include "ZelvarAudioSupport/MicRecoveryEpisode.h"
#include "ZelvarAudioSupport/MicRuntimeInputAuthorityState.h"
#include "ZelvarAudioSupport/SourceSyncEvidence.h"
#include "ZelvarAudioSupport/SourceTransactionState.h"
#include "ZelvarAudioSupport/SystemAudioRouteRecoveryPolicy.h"

namespace zelvar::audio {

// One stop request: the core state's session generation, the stop sequence within it (from 1)
// and the monotonic milliseconds at which the owning request was made.
struct RecorderStopToken {
    std::int64_t sessionGeneration = 0;
    std::int64_t sequence = 0;
    std::int64_t requestedAtMs = 0;

    bool operator==(const RecorderStopToken&) const = default;
};

// Where the stop of a recording stands. Equal when the cases are equal and, where carried, the
// tokens are equal.
class RecorderStopPhase {
public:
    enum class Kind { claimed, finalizing, terminal, open };

    static RecorderStopPhase claimed(RecorderStopToken token) { return {Kind::claimed, token}; }
    static RecorderStopPhase finalizing(RecorderStopToken token) {
        return {Kind::finalizing, token};
    }
    static RecorderStopPhase terminal(RecorderStopToken token) { return {Kind::terminal, token}; }
    static RecorderStopPhase open() { return {Kind::open, std::nullopt}; }

    Kind kind() const { return kind_; }
    // The owner's token; absent only while open.
    const std::optional<RecorderStopToken>& token() const { return token_; }

    bool operator==(const RecorderStopPhase&) const = default;

private:
    RecorderStopPhase(Kind kind, std::optional<RecorderStopToken> token)
        : kind_(kind), token_(token) {}

    Kind kind_;
    std::optional<RecorderStopToken> token_;
};

// The result of a stop claim: `owner` created the token and carries the stop through; `joined`
// found a stop already claimed and carries the owner's token.
class RecorderStopClaim {
public:
    enum class Kind { owner, joined };

    static RecorderStopClaim owner(RecorderStopToken token) { return {Kind::owner, token}; }
    static RecorderStopClaim joined(RecorderStopToken token) { return {Kind::joined, token}; }

    Kind kind() const { return kind_; }
    bool isOwner() const { return kind_ == Kind::owner; }
    const RecorderStopToken& token() const { return token_; }

    bool operator==(const RecorderStopClaim&) const = default;

private:
    RecorderStopClaim(Kind kind, RecorderStopToken token) : kind_(kind), token_(token) {}

    Kind kind_;
    RecorderStopToken token_;
};

class RecorderCoreState {
public:
    // The recorder's system-audio recovery timing: settle 300 ms (at most 1200 ms), replacement
    // 550 ms, first frame 1200 ms, retry back-off 250 ms, watchdog 1000 ms over a 5000 ms gap,
    // 2 attempts, probation 750 ms with 3 accepted frames.
    static SystemAudioRouteRecoveryConfiguration recorderSystemRecoveryConfiguration();

    // `sessionGeneration` must be greater than 0 (anything else stops the process). The system
    // recovery machine starts with active tap generation 1.
    RecorderCoreState(bool includeMic, std::int64_t sessionGeneration,
                      std::optional<std::string> activeMicDeviceUID,
                      SystemAudioRouteRecoveryConfiguration systemRecoveryConfiguration);

    std::int64_t sessionGeneration() const { return sessionGeneration_; }
    const AudioRecordingContinuityState& continuity() const { return continuity_; }
    const ActiveSourceEvidenceAccumulator& microphoneEvidence() const {
        return microphoneEvidence_;
    }
    const ActiveSourceEvidenceAccumulator& systemEvidence() const { return systemEvidence_; }
    const SourceSyncEvidence& microphoneSync() const { return microphoneSync_; }
    const SourceSyncEvidence& systemSync() const { return systemSync_; }
    const SourceTransactionState& microphoneTransaction() const { return microphoneTransaction_; }
    const MicRuntimeInputAuthorityState& microphoneAuthority() const {
        return microphoneAuthority_;
    }
    const MicRecoveryEpisode& microphoneRecovery() const { return microphoneRecovery_; }
    const SystemAudioRouteRecoveryPolicy& systemRecovery() const { return systemRecovery_; }
    const RecorderStopPhase& stopPhase() const { return stopPhase_; }
    std::int64_t microphoneTransactionAttemptCount() const {
        return microphoneTransactionAttemptCount_;
    }
    std::int64_t microphoneConfigurationChangeCount() const {
        return microphoneConfigurationChangeCount_;
    }
    // False only while no stop has been claimed.
    bool isStopping() const { return stopPhase_.kind() != RecorderStopPhase::Kind::open; }

    // The first claim owns the stop; every later one, also after the end, joins the owner's
    // token. `atMs` (the engine's monotonic clock) must not be negative.
    RecorderStopClaim claimStop(std::int64_t atMs);
    // With the owner's token while claimed: the recorder state becomes finalizing. Otherwise
    // false and no change.
    bool beginFinalizing(const RecorderStopToken& token);
    // With the owner's token while finalizing: the recorder state becomes error or finalized
    // and the stop terminal. Otherwise false and no change.
    bool finishStop(const RecorderStopToken& token, bool hasError);

    // Whole-value replacements, stored unchanged.
    void replaceContinuity(AudioRecordingContinuityState value) { continuity_ = value; }
    void replaceMicrophoneEvidence(ActiveSourceEvidenceAccumulator value) {
        microphoneEvidence_ = value;
    }
    void replaceSystemEvidence(ActiveSourceEvidenceAccumulator value) { systemEvidence_ = value; }
    void replaceMicrophoneTransaction(SourceTransactionState value) {
        microphoneTransaction_ = std::move(value);
    }
    void replaceMicrophoneAuthority(MicRuntimeInputAuthorityState value) {
        microphoneAuthority_ = std::move(value);
    }
    void replaceMicrophoneRecovery(MicRecoveryEpisode value) {
        microphoneRecovery_ = std::move(value);
    }
    void replaceSystemRecovery(SystemAudioRouteRecoveryPolicy value) {
        systemRecovery_ = std::move(value);
    }

    // Feeds the clock-sync evidence of `source` (only that one) with a real buffer the writer
    // accepted.
    void observeAcceptedRealFrameSync(RecorderSourceKind source, AudioClockTicks originalHostPTS,
                                      AudioClockTicks writerPTS, std::int64_t observedAtMs);

    // Starts a new microphone transaction episode: the attempt count becomes 0.
    void beginMicrophoneTransactionEpisode() { microphoneTransactionAttemptCount_ = 0; }
    // The number of the latest candidate attempt of the episode; 0 and below are ignored.
    void recordMicrophoneTransactionAttempt(std::int64_t attempt);
    // Counts one configuration change, staying at the largest value once there.
    void recordMicrophoneConfigurationChange();

private:
    std::int64_t sessionGeneration_;
    AudioRecordingContinuityState continuity_;
    ActiveSourceEvidenceAccumulator microphoneEvidence_;
    ActiveSourceEvidenceAccumulator systemEvidence_;
    SourceSyncEvidence microphoneSync_;
    SourceSyncEvidence systemSync_;
    SourceTransactionState microphoneTransaction_;
    MicRuntimeInputAuthorityState microphoneAuthority_;
    MicRecoveryEpisode microphoneRecovery_;
    SystemAudioRouteRecoveryPolicy systemRecovery_;
    RecorderStopPhase stopPhase_ = RecorderStopPhase::open();
    std::int64_t microphoneTransactionAttemptCount_ = 0;
    std::int64_t microphoneConfigurationChangeCount_ = 0;
    std::int64_t nextStopSequence_ = 0;
};

}  // namespace zelvar::audio

template <>
struct std::hash<zelvar::audio::RecorderStopToken> {
    std::size_t operator()(const zelvar::audio::RecorderStopToken& t) const noexcept {
        std::size_t h = std::hash<std::int64_t>{}(t.sessionGeneration);
        h = h * 1000003u ^ std::hash<std::int64_t>{}(t.sequence);
        h = h * 1000003u ^ std::hash<std::int64_t>{}(t.requestedAtMs);
        return h;
    }
};
