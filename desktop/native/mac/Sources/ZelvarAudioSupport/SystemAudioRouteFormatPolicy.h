// Stateless decisions the engine applies to the system-audio tap's stream: whether its format can
// feed the canonical system format directly, and where each incoming buffer lands on the system
// track's timeline (trim, silence before it, drop or reject).
#pragma once

#include <cstdint>
#include <optional>

namespace zelvar::audio {

enum class SystemAudioRouteFormatDecision { direct, convert, reject };

struct SystemAudioRouteFormatPolicy {
    static SystemAudioRouteFormatDecision decide(double sourceSampleRate, double targetSampleRate,
                                                 std::int64_t sourceChannels,
                                                 std::int64_t targetChannels,
                                                 bool sourceIsInterleaved, bool targetIsInterleaved,
                                                 bool sourceIsLinearPCM);
};

// A tick count on a timescale, like a media time; the continuity policy never converts between
// timescales. A timescale of 0 or below is a programming error and stops the process.
class SystemAudioTimelineTicks {
public:
    SystemAudioTimelineTicks(std::int64_t value, std::int32_t timescale);

    std::int64_t value() const { return value_; }
    std::int32_t timescale() const { return timescale_; }
    bool operator==(const SystemAudioTimelineTicks&) const = default;

private:
    std::int64_t value_;
    std::int32_t timescale_;
};

struct SystemAudioPTSDecision {
    enum class Kind { append, dropOverlap, rejectExcessiveGap, rejectInvalid };
    struct Append {
        SystemAudioTimelineTicks presentationPTS;
        SystemAudioTimelineTicks duration;
        SystemAudioTimelineTicks trimLeading;
        SystemAudioTimelineTicks silenceGap;
        SystemAudioTimelineTicks nextExpectedPTS;
        bool operator==(const Append&) const = default;
    };

    Kind kind;
    std::optional<Append> append;  // present exactly for Kind::append

    static SystemAudioPTSDecision appending(Append a) { return {Kind::append, a}; }
    static SystemAudioPTSDecision dropOverlap() { return {Kind::dropOverlap, std::nullopt}; }
    static SystemAudioPTSDecision rejectExcessiveGap() {
        return {Kind::rejectExcessiveGap, std::nullopt};
    }
    static SystemAudioPTSDecision rejectInvalid() { return {Kind::rejectInvalid, std::nullopt}; }
    bool operator==(const SystemAudioPTSDecision&) const = default;
};

struct SystemAudioPTSContinuityPolicy {
    static SystemAudioPTSDecision decision(
        const SystemAudioTimelineTicks& incomingPTS,
        const std::optional<SystemAudioTimelineTicks>& nextExpectedPTS,
        const SystemAudioTimelineTicks& duration,
        const SystemAudioTimelineTicks& maximumForwardGap);
};

}  // namespace zelvar::audio
