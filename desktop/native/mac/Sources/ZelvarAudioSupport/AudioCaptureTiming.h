// System-audio capture timing: the sample rate the recorder assumes for a process tap, and the
// cadence pipeline that checks, callback by callback, that the tap really delivers at that rate.
//
// Everything here is a value type used on the recorder's serial state queue; nothing locks or
// allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvar::audio {

struct SystemSampleRateNormalization {
    double captureSampleRate = 0;
    std::string reason;  // "bluetooth-hfp" or "tap-format"

    bool operator==(const SystemSampleRateNormalization&) const = default;
};

struct AudioCaptureTiming {
    // The capture rate assumed for a tap reporting `tapSampleRate`. With a Bluetooth input
    // ("blue") running at a low rate, the tap delivers at the input's rate, not the reported one.
    static SystemSampleRateNormalization normalizedSystemSampleRate(
        double tapSampleRate, std::string_view inputTransport,
        std::optional<double> micInputSampleRate, std::optional<double> nominalInputSampleRate);
};

// Result of one tracker observation.
struct SystemAudioCadenceDecision {
    enum class Kind { switchToAlternative, rejectMismatch, keep };
    Kind kind = Kind::keep;
    double observedSampleRate = 0;  // for switchToAlternative and rejectMismatch

    static SystemAudioCadenceDecision keep() { return {}; }
    static SystemAudioCadenceDecision switchToAlternative(double observed) {
        return {Kind::switchToAlternative, observed};
    }
    static SystemAudioCadenceDecision rejectMismatch(double observed) {
        return {Kind::rejectMismatch, observed};
    }
    bool operator==(const SystemAudioCadenceDecision&) const = default;
};

// Measures the real delivery rate of a tap over short windows of callbacks.
struct SystemAudioCadenceTracker {
    static constexpr std::int64_t minimumIntervals = 3;
    static constexpr double minimumObservationSeconds = 0.025;
    static constexpr double maximumIntervalSeconds = 0.5;
    static constexpr double maximumIntervalDurationMultiplier = 1.75;
    static constexpr double maximumCurrentIntervalRelativeError = 0.25;
    static constexpr double maximumAlternativeRelativeError = 0.15;
    static constexpr double minimumCurrentRelativeError = 0.3;
    static constexpr double minimumRelativeImprovement = 0.2;

    std::optional<double> previousTimestampSeconds;
    std::optional<std::int64_t> previousFrameCount;
    std::int64_t accumulatedFrames = 0;
    double accumulatedSeconds = 0;
    std::int64_t intervalCount = 0;
    std::int64_t currentEvidenceCount = 0;
    std::int64_t alternativeEvidenceCount = 0;
    std::int64_t unknownEvidenceCount = 0;
    bool lastObservationConfirmedCurrentCadence = false;

    SystemAudioCadenceDecision observe(std::int64_t frameCount, double timestampSeconds,
                                       double currentSampleRate,
                                       std::optional<double> alternativeSampleRate);
    void reset();

    bool operator==(const SystemAudioCadenceTracker&) const = default;

private:
    void clearWindow();
    void restartAt(double timestampSeconds, std::int64_t frameCount);
};

struct SystemAudioCadencePipelineDecision {
    enum class Kind { keep, switchAdapter, rejectMismatch };
    Kind kind = Kind::keep;
    bool isCadenceProven = false;   // keep
    double toSampleRate = 0;        // switchAdapter
    double observed = 0;            // switchAdapter
    double observedSampleRate = 0;  // rejectMismatch

    static SystemAudioCadencePipelineDecision keep(bool isCadenceProven) {
        SystemAudioCadencePipelineDecision d;
        d.isCadenceProven = isCadenceProven;
        return d;
    }
    static SystemAudioCadencePipelineDecision switchAdapter(double toSampleRate, double observed) {
        SystemAudioCadencePipelineDecision d;
        d.kind = Kind::switchAdapter;
        d.toSampleRate = toSampleRate;
        d.observed = observed;
        return d;
    }
    static SystemAudioCadencePipelineDecision rejectMismatch(double observedSampleRate) {
        SystemAudioCadencePipelineDecision d;
        d.kind = Kind::rejectMismatch;
        d.observedSampleRate = observedSampleRate;
        return d;
    }
    bool operator==(const SystemAudioCadencePipelineDecision&) const = default;
};

// One per system-tap generation: feeds every callback of the tap to the tracker and maps its
// verdict to what the engine does with the tap's frame adapter.
//
// The current rate is proven from the first window that shows it (or the window that switched
// the adapter to it) until the cadence contradicts it: a mismatch, a switch to the alternative,
// or a callback without a valid host time. Between windows the proof therefore holds, so a tap
// whose frames wait for proof has every frame admitted once it is proven, not only the frames
// that close a window.
struct SystemAudioCadencePipeline {
    double currentSampleRate;
    double reportedSampleRate;
    double normalizedSampleRate;
    SystemAudioCadenceTracker tracker;
    bool isCadenceProven = false;

    SystemAudioCadencePipeline(double currentSampleRate, double reportedSampleRate,
                               double normalizedSampleRate)
        : currentSampleRate(currentSampleRate),
          reportedSampleRate(reportedSampleRate),
          normalizedSampleRate(normalizedSampleRate) {}

    SystemAudioCadencePipelineDecision observe(std::int64_t frameCount, double timestampSeconds,
                                               bool sourceHostTimeIsValid);
    // The adapter now runs at `sampleRate`, which the window that asked for the switch showed.
    void adoptAdapter(double sampleRate) {
        currentSampleRate = sampleRate;
        isCadenceProven = true;
    }
};

}  // namespace zelvar::audio
