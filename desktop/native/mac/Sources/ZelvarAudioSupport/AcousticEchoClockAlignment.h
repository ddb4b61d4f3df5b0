// AcousticEchoClockAlignment: the reference (system audio) and the microphone run on different
// device clocks, so within one echo-cancellation epoch the echo's delay drifts slowly. This unit
//  - measures the microphone's delay behind the reference over one window (`measureLag`: a
//    coarse search on a 10 ms energy envelope over ±2 s, a fine one on a 1 ms envelope, and a
//    parabolic sub-block peak),
//  - fits a linear clock model robustly from many such measurements (`estimate`: medians of
//    pairwise slopes and of intercepts, an inlier pass, a second fit),
//  - composes a model with a refinement measured after the first one was applied (`refining`),
//  - resamples a reference buffer in place so that it follows the microphone's clock
//    (`resampleReferenceInPlace`, linear interpolation without a second buffer).
//
// Pure and synchronous: nothing logs, throws or keeps state; every rejection is an absent
// result (or false). Signal arithmetic of `measureLag` is 32-bit float, the model fit 64-bit.
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelvar::audio {

// One lag measurement placed on the epoch's timeline.
struct AcousticEchoClockObservation {
    // Where the measured window lies, in seconds, on the timeline of the model's
    // epochStartSeconds.
    double timelineSeconds = 0.0;
    // Delay of the microphone behind the reference; positive when the microphone is later.
    double lagSeconds = 0.0;
    // Signed normalised envelope correlation at that lag.
    float correlation = 0.0f;
    // Mean square of the window's reference samples.
    float referenceMeanSquare = 0.0f;

    bool operator==(const AcousticEchoClockObservation&) const = default;
};

// The clock model of one epoch: the delay at timeline position t is
// lagAtEpochStartSeconds + (t − epochStartSeconds) × driftPPM / 1,000,000.
// Models from `estimate` and `refining` have |driftPPM| ≤ 5000 and |lag| ≤ 2 s; `estimate` also
// guarantees observationCount ≥ 4 and maximumResidualMilliseconds ≤ 60.
struct AcousticEchoClockModel {
    double epochStartSeconds = 0.0;
    double lagAtEpochStartSeconds = 0.0;
    double driftPPM = 0.0;
    double maximumResidualMilliseconds = 0.0;
    std::int64_t observationCount = 0;

    bool operator==(const AcousticEchoClockModel&) const = default;
};

// The result of `measureLag`; the caller adds the window's timeline position.
struct AcousticEchoLagMeasurement {
    double lagSeconds = 0.0;
    float correlation = 0.0f;
    float referenceMeanSquare = 0.0f;

    bool operator==(const AcousticEchoLagMeasurement&) const = default;
};

struct AcousticEchoClockAlignment {
    static constexpr double maximumDriftPPM = 5000.0;
    static constexpr double maximumLagSeconds = 2.0;

    // Delay of the microphone behind the reference over their common first N samples (at least
    // three seconds). None for a silent reference or no envelope correlation of at least 0.12.
    static std::optional<AcousticEchoLagMeasurement> measureLag(std::span<const float> system,
                                                                std::span<const float> microphone,
                                                                std::int64_t sampleRate);

    // A robust linear fit of the observations (any order) relative to `epochStartSeconds`.
    static std::optional<AcousticEchoClockModel> estimate(
        std::span<const AcousticEchoClockObservation> observations, double epochStartSeconds);

    // The base model composed with a refinement measured after the reference was resampled by
    // the base model's drift. None unless both have exactly the same epochStartSeconds.
    static std::optional<AcousticEchoClockModel> refining(const AcousticEchoClockModel& base,
                                                          const AcousticEchoClockModel& with);

    // Resamples `buffer` in place to `outputFrameCount` samples: output i is the linear
    // interpolation of the input at i × sourceFramesPerOutputFrame + sourceStartFrameOffset.
    // Returns false and leaves the buffer exactly as it was when the rate is not in (0, 1.01],
    // the offset is not in [0, 1), the count is not positive, the buffer has fewer than two
    // samples, or the last read position lies past the buffer's last sample.
    static bool resampleReferenceInPlace(std::vector<float>& buffer, std::int64_t outputFrameCount,
                                         double sourceFramesPerOutputFrame,
                                         double sourceStartFrameOffset);

    // The envelope helpers, exposed for tests.
    // Mean-removed root-mean-square of each whole block of `blockSize` samples among the first
    // `count`; empty when there is no whole block.
    static std::vector<float> energyEnvelope(std::span<const float> samples, std::int64_t count,
                                             std::int64_t blockSize);
    // Signed normalised correlation of two envelopes at a lag in blocks, 0 when the overlap is
    // below 30 blocks (envelopes shorter than 60) or half the shorter envelope.
    static float normalizedCorrelation(std::span<const float> system,
                                       std::span<const float> microphone, std::int64_t lag);
    // The median; the mean of the two middle values for an even count; none when empty.
    static std::optional<double> median(std::vector<double> values);
};

}  // namespace zelvar::audio
