// Policies of the microphone's HAL input path: chunk sizing and render-cycle contiguity, the
// delivered-rate monitor, and whether an invalidated HAL input may be rebuilt in place.
//
// `MicHALChunkPolicy`, `MicHALRateMonitor::observe` run on the microphone's audio delivery path:
// they allocate nothing and take no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ZelvarAudioSupport/RawValue.h"

namespace zelvar::audio {

struct MicHALChunkPolicy {
    static constexpr double targetChunkSeconds = 0.1;

    // Frames in a 100 ms chunk at `sampleRate`, halves away from zero, at least 1.
    static std::int64_t targetFrames(double sampleRate);
    // True when both sample times are present, finite and less than half a frame apart.
    static bool continues(std::optional<double> expectedSampleTime,
                          std::optional<double> cycleSampleTime);
};

// Checks over 2-second windows of contiguous render cycles that the HAL input delivers its
// nominal rate within 5 %. Owned by one HAL input and used only on its delivery path.
class MicHALRateMonitor {
public:
    static constexpr double windowSeconds = 2.0;
    static constexpr double maximumRelativeDeviation = 0.05;

    explicit MicHALRateMonitor(double nominalSampleRate) : nominalSampleRate_(nominalSampleRate) {}

    double nominalSampleRate() const { return nominalSampleRate_; }

    // True when a completed window measured a rate outside the tolerance.
    bool observe(std::optional<double> cycleHostSeconds, std::int64_t frames, bool contiguous);

    bool operator==(const MicHALRateMonitor&) const = default;

private:
    void startWindow(double hostSeconds, std::int64_t frames);
    void reset();

    double nominalSampleRate_;
    std::optional<double> anchorHostSeconds_;
    double framesSinceAnchor_ = 0;
};

enum class MicHALInvalidationReason {
    rateMismatch,
    nominalRateChanged,
    inputStreamRemoved,
    deviceNotAlive
};

std::string_view rawValue(MicHALInvalidationReason reason);
template <>
std::optional<MicHALInvalidationReason> fromRaw<MicHALInvalidationReason>(std::string_view raw);

struct MicHALRebuildPolicy {
    static constexpr int maximumRebuilds = 3;
    // Only rate problems are rebuilt in place, at most three times.
    static bool shouldRebuild(MicHALInvalidationReason reason, int rebuildsSoFar);
};

}  // namespace zelvar::audio
