// AcousticEchoCancellation: the numerical core that describes a loudspeaker echo path between
// two mono signals of one stretch of a recording, the reference (`system`, the far side as it
// was played) and the microphone, which holds that audio again, delayed and filtered by the room.
//
// It finds the delay by normalised cross-correlation (a coarse search on block-averaged signals,
// then a refinement at the full rate), fits an FIR filter from the reference onto the microphone
// (ridge-regularised normal equations solved by Cholesky in 64-bit arithmetic), tests a fitted
// filter on samples that were not used to fit it, and filters a reference stream block by block.
//
// Everything here is a pure function of its inputs: no files, no logging, no shared state, and
// nothing thrown. A refusal is an AcousticEchoCancellationRejectionReason. All functions may run
// on any thread; a StreamingEchoReferenceFilter serves one stream.
//
// Conventions:
// - Lag L pairs reference sample i with microphone sample i + L (positive: the microphone is
//   later). The overlap at L starts at max(−L, 0) in the reference and max(L, 0) in the
//   microphone and runs for min(M − max(L, 0), S − max(−L, 0)) samples.
// - A lag counts only when its overlap is at least 8 samples (when the shorter signal has fewer
//   than 80) or a tenth of the shorter signal; otherwise its correlation is 0.
// - Dot products, means and mean squares are 32-bit float sums taken in index order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ZelvarAudioSupport/EchoCancellationEpoch.h"

namespace zelvar::audio {

// Why an epoch gets no echo model; the raw values are the tokens of the "echo-cancel:" lines.
enum class AcousticEchoCancellationRejectionReason {
    noEligibleWindow,
    insufficientAlignedDuration,
    referenceBelowPower,
    correlationBelowThreshold,
    firNonPositiveDefinite,
    firNonfiniteSolution,
    gainBelowSafeMinimum,
    gainAboveSafeMaximum,
    heldOutValidationFailed,
};

// "no-eligible-window", "insufficient-aligned-duration", … in declaration order.
std::string_view rawValue(AcousticEchoCancellationRejectionReason reason);

struct AcousticEchoCancellationEstimate {
    // Delay, in 16 kHz samples, of the first tap relative to the reference: the correlation peak
    // minus 128, so the filter has 128 taps of room before the peak.
    std::int64_t baseDelaySamples = 0;
    // Tap k applies to the reference delayed by baseDelaySamples + k; empty for an estimate made
    // for the adaptive backend.
    std::vector<float> coefficients;
    // Signed normalised correlation at the chosen lag.
    float correlation = 0.0f;
    // 20·log10 of the taps' Euclidean norm (floored at 1e-6); 0 where no filter was fitted.
    float echoGainDb = 0.0f;

    bool operator==(const AcousticEchoCancellationEstimate&) const = default;
};

struct AcousticEchoCancellationProbe {
    // Signed; 0 for a power-only probe.
    float correlation = 0.0f;
    // Mean square of the mean-removed reference.
    float referenceMeanSquare = 0.0f;

    bool operator==(const AcousticEchoCancellationProbe&) const = default;
};

struct AcousticEchoCancellationAnalysisInterval {
    EchoCancellationEpoch epoch;
    // Where the interval starts within each track, in seconds from the track's start.
    double systemOffsetSeconds = 0.0;
    double microphoneOffsetSeconds = 0.0;
    double durationSeconds = 0.0;

    bool operator==(const AcousticEchoCancellationAnalysisInterval&) const = default;
};

// A window of an interval that is decoded and examined.
struct AcousticEchoCancellationCandidate {
    AcousticEchoCancellationAnalysisInterval interval;
    // The window's start relative to the interval's start, and its length.
    double offsetSeconds = 0.0;
    double durationSeconds = 0.0;

    bool operator==(const AcousticEchoCancellationCandidate&) const = default;
};

// The outcome of a successful correlation seed: both signals cut to the shorter length n with
// their means removed, the base delay (refined lag − 128) and the refined signed correlation.
struct AcousticEchoCancellationCorrelationSeed {
    std::vector<float> system;
    std::vector<float> microphone;
    std::int64_t baseDelay = 0;
    float correlation = 0.0f;

    bool operator==(const AcousticEchoCancellationCorrelationSeed&) const = default;
};

// Filters a reference stream block by block with fixed FIR taps; block boundaries do not change
// the output. Holds the taps reversed and the P − 1 reference samples that preceded the current
// block (zeros at first).
class StreamingEchoReferenceFilter {
public:
    explicit StreamingEchoReferenceFilter(std::span<const float> coefficients);

    // Output sample n is Σⱼ h[j]·x[n − j], the samples before the block taken from the history;
    // the output has the block's length. With no taps the block comes back unchanged.
    std::vector<float> process(std::span<const float> block);

private:
    std::vector<float> reversedCoefficients_;
    std::vector<float> history_;
};

// The part of an FIR fit that depends on the reference alone: its autocorrelation and the
// Cholesky factor of the regularised normal equations, for a fit of `length` taps against
// `system`. Empty until a fit keeps one.
struct AcousticEchoCancellationReferenceFactor {
    std::vector<float> system;
    std::int64_t length = 0;
    std::vector<double> autocorrelation;
    std::vector<double> factor;
};

struct AcousticEchoCancellation {
    // Correlation threshold of the seed, the probes and the held-out test.
    static constexpr float minimumCorrelation = 0.12f;
    // Mean square below which a reference counts as silent.
    static constexpr float minimumReferenceMeanSquare = 1e-7f;
    // Taps of room before the correlation peak.
    static constexpr std::int64_t tapsBeforePeak = 128;

    struct BestCorrelation {
        std::int64_t lag = 0;
        float correlation = 0.0f;
        bool operator==(const BestCorrelation&) const = default;
    };

    // The mean of each whole block of `factor` samples; the input unchanged for a factor below 2,
    // empty when there are fewer samples than the factor.
    static std::vector<float> blockAverage(std::span<const float> samples, std::int64_t factor);

    // Tries every lag of [lowerLag, upperLag] in increasing order; a lag replaces the best only
    // when its absolute correlation is strictly greater (ties keep the earlier lag). Starts from
    // (lowerLag, 0).
    static BestCorrelation findBestCorrelation(std::span<const float> system,
                                               std::span<const float> microphone,
                                               std::int64_t lowerLag, std::int64_t upperLag);

    // Delay of the microphone behind the reference, searched from −0.2 s to +0.3 s on signals
    // block-averaged to about 2 kHz (again around `lagHintSeconds` when the first search finds
    // nothing), then refined at the full rate.
    static std::expected<AcousticEchoCancellationCorrelationSeed,
                         AcousticEchoCancellationRejectionReason>
    correlationSeedResult(std::span<const float> system, std::span<const float> microphone,
                          std::int64_t sampleRate, std::optional<double> lagHintSeconds);

    // Taps h[0 … length−1] with microphone(t) ≈ Σₖ h[k]·reference(t − baseDelay − k).
    static std::expected<std::vector<float>, AcousticEchoCancellationRejectionReason> fitFIR(
        std::span<const float> system, std::span<const float> microphone, std::int64_t baseDelay,
        std::int64_t length);
    // The same fit, keeping the reference's part of it in `kept`: when `kept` already holds it
    // for this very reference (bit for bit) and length, it is used instead of being computed
    // again; otherwise it is computed and, when the factorisation succeeds, kept.
    static std::expected<std::vector<float>, AcousticEchoCancellationRejectionReason> fitFIR(
        std::span<const float> system, std::span<const float> microphone, std::int64_t baseDelay,
        std::int64_t length, AcousticEchoCancellationReferenceFactor& kept);

    // Tests a short window (at least 0.1 s) for reference power and an echo correlation peak.
    static std::expected<AcousticEchoCancellationProbe, AcousticEchoCancellationRejectionReason>
    probe(std::span<const float> system, std::span<const float> microphone,
          std::int64_t sampleRate);

    // Tests a short window for reference power only; the microphone contributes its length.
    static std::expected<AcousticEchoCancellationProbe, AcousticEchoCancellationRejectionReason>
    powerOnlyProbe(std::span<const float> system, std::span<const float> microphone,
                   std::int64_t sampleRate);

    // Whether the estimate explains the microphone from `heldOutStart` on (at least 1600
    // samples), which were not used to fit it.
    static bool validatesHeldOutPath(std::span<const float> system,
                                     std::span<const float> microphone, std::int64_t heldOutStart,
                                     const AcousticEchoCancellationEstimate& estimate);
};

}  // namespace zelvar::audio
