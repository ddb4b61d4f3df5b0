/*
 * Measures how far the microphone signal trails the system signal, models that delay as a straight
 * line over time, and resamples a reference buffer by a given rate and offset. measureLag compares
 * loudness envelopes, first coarsely and then finely, and gives one lag with its correlation and
 * reference level. estimate takes such values stamped with a timeline position and fits lag and
 * drift by medians, so a minority of bad measurements has little pull. refining folds a second
 * model into a first one. No state is kept between calls, and input that fails a check gives
 * nullopt or false instead of a doubtful result.
 */
#include "ZelvarAudioSupport/AcousticEchoClockAlignment.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "ZelvarAudioSupport/EchoVectorMath.h"

namespace zelvar::audio {

namespace {

// Compared against the magnitude, so a polarity-inverted echo at −0.5 passes as well as one at
// 0.5.
constexpr float kMinimumCorrelation = 0.12f;
constexpr float kMinimumReferenceMeanSquare = 1e-7f;
// Drift is a slope, so a long baseline is needed: a 10 ms lag error across 30 s still shifts it by
// about 333 ppm.
constexpr double kMinimumSpanSeconds = 30.0;
constexpr double kInlierResidualSeconds = 0.06;
constexpr double kMedianResidualSeconds = 0.02;
// In blocks of about 10 ms, so the coarse search covers roughly 2 s either way.
constexpr std::int64_t kCoarseLagBlocks = 200;
// In blocks of about 1 ms: 20 ms either side, or two coarse blocks, which absorbs the rounding of
// the coarse result.
constexpr std::int64_t kFineLagBlocks = 20;

bool strongCorrelation(float c) {
    // The finite test is needed because the negated comparison alone would let NaN through.
    return std::isfinite(c) && !(std::fabs(c) < kMinimumCorrelation);
}

// The best lag of [centre − radius, centre + radius], starting from (centre, 0): a lag replaces
// it only with a strictly greater absolute correlation.
struct BestLag {
    std::int64_t lag;
    float correlation;
};

BestLag searchLags(std::span<const float> system, std::span<const float> microphone,
                   std::int64_t centre, std::int64_t radius) {
    BestLag best{centre, 0.0f};
    for (std::int64_t lag = centre - radius; lag <= centre + radius; ++lag) {
        const float c = AcousticEchoClockAlignment::normalizedCorrelation(system, microphone, lag);
        // Comparisons with NaN are false, so a NaN never wins. On equal magnitudes the lower lag
        // stays, and if nothing correlates the result is centre with 0, which strongCorrelation
        // rejects.
        if (std::fabs(c) > std::fabs(best.correlation)) best = {lag, c};
    }
    return best;
}

// Medians of the pairwise slopes (pairs at least 1 s apart) and of the intercepts.
struct LineFit {
    // Seconds of lag gained per second of timeline; 0.0001 is 100 ppm.
    double drift;
    // Lag in seconds at the epoch start, not at the first observation.
    double lag;
};

// Needs input sorted by time so that dt is not negative. Yields nullopt when no pair is far enough
// apart or when the median slope exceeds the drift limit. The work grows with the square of the
// observation count.
std::optional<double> medianSlope(const std::vector<AcousticEchoClockObservation>& sorted) {
    std::vector<double> slopes;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        for (std::size_t j = i + 1; j < sorted.size(); ++j) {
            const double dt = sorted[j].timelineSeconds - sorted[i].timelineSeconds;
            // Close pairs magnify noise: a 5 ms error over 0.1 s looks like 50000 ppm, over 30 s
            // like 167. This also keeps duplicate timestamps from dividing by zero.
            if (!(dt >= 1.0)) continue;
            slopes.push_back((sorted[j].lagSeconds - sorted[i].lagSeconds) / dt);
        }
    }
    const auto drift = AcousticEchoClockAlignment::median(std::move(slopes));
    if (!drift || !std::isfinite(*drift) ||
        !(std::fabs(*drift) * 1e6 <= AcousticEchoClockAlignment::maximumDriftPPM)) {
        return std::nullopt;
    }
    return drift;
}

std::optional<double> medianIntercept(const std::vector<AcousticEchoClockObservation>& sorted,
                                      double epochStart, double drift) {
    std::vector<double> intercepts;
    intercepts.reserve(sorted.size());
    for (const auto& o : sorted) {
        // Carries each lag back to the epoch start: 0.110 s measured 100 s after it, with drift
        // 0.0001, gives 0.100 s.
        intercepts.push_back(o.lagSeconds - (o.timelineSeconds - epochStart) * drift);
    }
    return AcousticEchoClockAlignment::median(std::move(intercepts));
}

double residual(const AcousticEchoClockObservation& o, double epochStart, const LineFit& fit) {
    return std::fabs(o.lagSeconds - ((o.timelineSeconds - epochStart) * fit.drift + fit.lag));
}

// Reads both ends, so the vector must be sorted and not empty; callers test the size first.
double timeSpan(const std::vector<AcousticEchoClockObservation>& sorted) {
    return sorted.back().timelineSeconds - sorted.front().timelineSeconds;
}

}  // namespace

// Gives the RMS of each block minus the mean over all blocks. samples must hold at least count
// values and blockSize must be at least 1. A trailing partial block is dropped: 1000 samples in
// blocks of 480 give 2 values.
std::vector<float> AcousticEchoClockAlignment::energyEnvelope(std::span<const float> samples,
                                                              std::int64_t count,
                                                              std::int64_t blockSize) {
    const std::int64_t blocks = count / blockSize;
    if (blocks < 1) return {};
    std::vector<float> envelope(static_cast<std::size_t>(blocks));
    const float scale = static_cast<float>(blockSize);
    for (std::int64_t b = 0; b < blocks; ++b) {
        const float* x = samples.data() + b * blockSize;
        const float energy = echo_math::dotProduct(x, x, static_cast<std::size_t>(blockSize));
        // With 0.0f as the first argument, std::max also turns a NaN energy into 0.
        envelope[static_cast<std::size_t>(b)] = std::sqrt(std::max(0.0f, energy / scale));
    }
    const float mean =
        echo_math::sum(envelope.data(), envelope.size()) / static_cast<float>(envelope.size());
    // RMS values are never negative, so without removing the mean two unrelated envelopes would
    // correlate strongly at nearly every lag.
    for (float& v : envelope) v -= mean;
    return envelope;
}

// Pairs system[t] with microphone[t + lag], so a positive lag means the microphone is later. The
// result is signed, and is 0 when the overlap is too short or either side has no energy there.
float AcousticEchoClockAlignment::normalizedCorrelation(std::span<const float> system,
                                                        std::span<const float> microphone,
                                                        std::int64_t lag) {
    const auto S = static_cast<std::int64_t>(system.size());
    const auto M = static_cast<std::int64_t>(microphone.size());
    const std::int64_t j = std::max<std::int64_t>(-lag, 0);
    const std::int64_t i = std::max<std::int64_t>(lag, 0);
    const std::int64_t overlap = std::min(M - i, S - j);
    const std::int64_t shorter = std::min(S, M);
    // Short overlaps can match by chance, so half the shorter input must take part. With 300
    // blocks each, 150 are required, and a lag of 200 leaves 100 and scores 0; with 400 blocks the
    // same lag leaves 200 and counts.
    const std::int64_t required = shorter < 60 ? 30 : shorter / 2;
    if (overlap < required || overlap <= 0) return 0.0f;
    const auto count = static_cast<std::size_t>(overlap);
    const float* s = system.data() + j;
    const float* m = microphone.data() + i;
    const float sm = echo_math::dotProduct(s, m, count);
    const float ss = echo_math::dotProduct(s, s, count);
    const float mm = echo_math::dotProduct(m, m, count);
    const float energy = ss * mm;
    // Written as a negation so that NaN takes this exit too, as does a constant envelope, which is
    // all zeros once its mean is removed.
    if (!(energy > 0.0f)) return 0.0f;
    return sm / std::sqrt(energy);
}

// Works on its own copy, so the caller's order is kept. Values must not be NaN, which would break
// the ordering std::sort relies on. An even count averages the middle two: 1, 2, 4, 9 gives 3.
std::optional<double> AcousticEchoClockAlignment::median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) return values[middle];
    return (values[middle - 1] + values[middle]) / 2.0;
}

std::optional<AcousticEchoLagMeasurement> AcousticEchoClockAlignment::measureLag(
    std::span<const float> system, std::span<const float> microphone, std::int64_t sampleRate) {
    const auto n = static_cast<std::int64_t>(std::min(system.size(), microphone.size()));
    // At least 3 s of both signals is required; the longer one is used only up to the length of
    // the shorter.
    if (sampleRate < 1 || n < 3 * sampleRate) return std::nullopt;
    const float referenceMeanSquare =
        echo_math::dotProduct(system.data(), system.data(), static_cast<std::size_t>(n)) /
        static_cast<float>(n);
    // A nearly silent reference leaves no echo to find, and a NaN or infinite sample makes the
    // mean square non-finite, so both stop here.
    if (!std::isfinite(referenceMeanSquare) ||
        !(referenceMeanSquare > kMinimumReferenceMeanSquare)) {
        return std::nullopt;
    }

    const std::int64_t coarseBlock = std::max<std::int64_t>(1, sampleRate / 100);
    // The temporary envelopes live until searchLags returns, and BestLag holds only numbers, so
    // nothing refers to them afterwards.
    const auto coarse = searchLags(energyEnvelope(system, n, coarseBlock),
                                   energyEnvelope(microphone, n, coarseBlock), 0, kCoarseLagBlocks);
    if (!strongCorrelation(coarse.correlation)) return std::nullopt;

    const std::int64_t fineBlock = std::max<std::int64_t>(1, sampleRate / 1000);
    const auto fineSystem = energyEnvelope(system, n, fineBlock);
    const auto fineMicrophone = energyEnvelope(microphone, n, fineBlock);
    // One coarse block spans about ten fine ones. A coarse lag of 12 centres this search on 120
    // and covers 100 to 140.
    const auto fine = searchLags(fineSystem, fineMicrophone, 10 * coarse.lag, kFineLagBlocks);
    if (!strongCorrelation(fine.correlation)) return std::nullopt;

    // Parabolic peak through the magnitudes of the best lag and its two neighbours.
    const float a = std::fabs(normalizedCorrelation(fineSystem, fineMicrophone, fine.lag - 1));
    const float b = std::fabs(fine.correlation);
    const float d = std::fabs(normalizedCorrelation(fineSystem, fineMicrophone, fine.lag + 1));
    const float denominator = a - 2.0f * b + d;
    double offset = 0.0;
    // Three nearly collinear magnitudes have no usable vertex, so the whole-block lag stands.
    if (std::isfinite(denominator) && std::fabs(denominator) > 1e-6f) {
        const double delta = 0.5 * static_cast<double>(a - d) / static_cast<double>(denominator);
        // With a = 0.6, b = 0.8, d = 0.7 the denominator is −0.3 and the shift about +0.17 block.
        // At the edge of the search range a neighbour can exceed b and push the vertex far away,
        // so the shift is held to half a block.
        offset = delta >= 0.5 ? 0.5 : std::max(delta, -0.5);
    }
    return AcousticEchoLagMeasurement{(static_cast<double>(fine.lag) + offset) / 1000.0,
                                      fine.correlation, referenceMeanSquare};
}

// Fits twice: once over everything usable to find outliers, then over the inliers alone for the
// result. Observations may come in any order; they are copied and sorted here.
std::optional<AcousticEchoClockModel> AcousticEchoClockAlignment::estimate(
    std::span<const AcousticEchoClockObservation> observations, double epochStartSeconds) {
    if (!std::isfinite(epochStartSeconds)) return std::nullopt;
    std::vector<AcousticEchoClockObservation> usable;
    for (const auto& o : observations) {
        if (!std::isfinite(o.timelineSeconds) || !std::isfinite(o.lagSeconds)) continue;
        if (!(std::fabs(o.lagSeconds) <= maximumLagSeconds)) continue;
        if (!strongCorrelation(o.correlation)) continue;
        if (!std::isfinite(o.referenceMeanSquare) ||
            !(o.referenceMeanSquare > kMinimumReferenceMeanSquare)) {
            continue;
        }
        usable.push_back(o);
    }
    // medianSlope and timeSpan depend on this order, and the inliers inherit it because they are
    // picked in sequence.
    std::stable_sort(usable.begin(), usable.end(), [](const auto& x, const auto& y) {
        return x.timelineSeconds < y.timelineSeconds;
    });
    const std::size_t n = usable.size();
    // The count is tested first, which keeps timeSpan from reading an empty vector.
    if (n < 4 || timeSpan(usable) < kMinimumSpanSeconds) return std::nullopt;

    // First fit over every usable observation.
    const auto drift0 = medianSlope(usable);
    if (!drift0) return std::nullopt;
    const auto lag0 = medianIntercept(usable, epochStartSeconds, *drift0);
    if (!lag0 || !std::isfinite(*lag0) || !(std::fabs(*lag0) <= maximumLagSeconds)) {
        return std::nullopt;
    }
    const LineFit first{*drift0, *lag0};

    std::vector<AcousticEchoClockObservation> inliers;
    for (const auto& o : usable) {
        if (residual(o, epochStartSeconds, first) <= kInlierResidualSeconds) inliers.push_back(o);
    }
    // At least two thirds must agree with the first line: of 10 usable observations 6 fail (18 <
    // 20) and 7 pass (21). The span is tested again because dropping outliers at either end can
    // shorten it.
    if (inliers.size() < 4 || 3 * inliers.size() < 2 * n ||
        timeSpan(inliers) < kMinimumSpanSeconds) {
        return std::nullopt;
    }

    // Second fit on the inliers alone.
    const auto drift = medianSlope(inliers);
    if (!drift) return std::nullopt;
    const auto lag = medianIntercept(inliers, epochStartSeconds, *drift);
    if (!lag) return std::nullopt;
    const LineFit second{*drift, *lag};

    std::vector<double> residuals;
    residuals.reserve(inliers.size());
    for (const auto& o : inliers) residuals.push_back(residual(o, epochStartSeconds, second));
    // The second line differs from the one that chose the inliers, so one of them may now lie
    // beyond 60 ms; the maximum is therefore tested again beside the tighter median limit.
    const double maximumResidual = *std::max_element(residuals.begin(), residuals.end());
    const auto medianResidual = median(residuals);
    if (!medianResidual || !(*medianResidual <= kMedianResidualSeconds) ||
        !(maximumResidual <= kInlierResidualSeconds)) {
        return std::nullopt;
    }
    // The guarantees of the model: a lag within 2 s (the second fit's intercept could leave it).
    if (!std::isfinite(second.lag) || !(std::fabs(second.lag) <= maximumLagSeconds)) {
        return std::nullopt;
    }
    return AcousticEchoClockModel{epochStartSeconds, second.lag, second.drift * 1e6,
                                  maximumResidual * 1000.0,
                                  static_cast<std::int64_t>(inliers.size())};
}

// Combines two models in sequence, with measured on top of base. The result keeps the worse
// residual and the smaller observation count, so it claims no more support than the weaker of the
// two.
std::optional<AcousticEchoClockModel> AcousticEchoClockAlignment::refining(
    const AcousticEchoClockModel& base, const AcousticEchoClockModel& with) {
    // Both lags are stated at the epoch start, so they can be combined only when that instant is
    // identical; a NaN epoch fails here as well.
    if (base.epochStartSeconds != with.epochStartSeconds) return std::nullopt;
    const double d1 = base.driftPPM / 1e6;
    const double d2 = with.driftPPM / 1e6;
    // Rates multiply: 1 − d = (1 − d1)(1 − d2). For 100 and 50 ppm this gives 149.995 ppm,
    // slightly under the plain sum.
    const double driftPPM = (d2 * (1.0 - d1) + d1) * 1e6;
    if (!std::isfinite(driftPPM) || !(std::fabs(driftPPM) <= maximumDriftPPM)) {
        return std::nullopt;
    }
    const double lag = (1.0 - d1) * with.lagAtEpochStartSeconds;
    if (!std::isfinite(lag) || !(std::fabs(lag) <= maximumLagSeconds)) return std::nullopt;
    return AcousticEchoClockModel{
        base.epochStartSeconds, lag, driftPPM,
        std::max(base.maximumResidualMilliseconds, with.maximumResidualMilliseconds),
        std::min(base.observationCount, with.observationCount)};
}

// Output frame i is the linear interpolation of the input at i × sourceFramesPerOutputFrame +
// sourceStartFrameOffset. On success the buffer holds exactly outputFrameCount frames; every false
// return comes before the first change, leaving it as it was.
bool AcousticEchoClockAlignment::resampleReferenceInPlace(std::vector<float>& buffer,
                                                          std::int64_t outputFrameCount,
                                                          double sourceFramesPerOutputFrame,
                                                          double sourceStartFrameOffset) {
    const std::int64_t n = outputFrameCount;
    const auto length = static_cast<std::int64_t>(buffer.size());
    const double r = sourceFramesPerOutputFrame;
    const double o = sourceStartFrameOffset;
    if (n <= 0 || length <= 1) return false;
    if (!std::isfinite(r) || !(r > 0.0) || r > 1.01) return false;
    if (!std::isfinite(o) || o < 0.0 || o >= 1.0) return false;
    // The last read position must lie within the input, as nothing is extrapolated. With 3 input
    // frames, a ratio of 0.5 and an offset of 0.5, 4 outputs end at position 2 and fit; a fifth
    // would need 2.5.
    if (static_cast<double>(n - 1) * r + o > static_cast<double>(length - 1)) return false;

    // Growth happens only for ratios below 1. length keeps the input size, so the clamps below
    // still stop at the last real sample.
    if (length < n) buffer.resize(static_cast<std::size_t>(n), 0.0f);
    const auto interpolate = [&](std::int64_t i, float atK, float atNext, std::int64_t k) {
        const double p = static_cast<double>(i) * r + o;
        const auto fraction = static_cast<float>(p - static_cast<double>(k));
        return atK + (atNext - atK) * fraction;
    };
    const auto sourceIndex = [&](std::int64_t i) {
        return static_cast<std::int64_t>(std::floor(static_cast<double>(i) * r + o));
    };

    if (r >= 1.0) {
        // Every read position lies at or after the write position: the input there is intact.
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t k = sourceIndex(i);
            // At the very last input sample there is no successor; the fraction is 0 there, so
            // reading the same sample twice changes nothing.
            const std::int64_t next = std::min(k + 1, length - 1);
            buffer[static_cast<std::size_t>(i)] = interpolate(
                i, buffer[static_cast<std::size_t>(k)], buffer[static_cast<std::size_t>(next)], k);
        }
    } else {
        // Back to front: output i reads at most input i + 1, which the previous step may have
        // overwritten; keep that sample's input value.
        std::int64_t overwrittenIndex = -1;
        float overwrittenValue = 0.0f;
        const auto input = [&](std::int64_t index) {
            return index == overwrittenIndex ? overwrittenValue
                                             : buffer[static_cast<std::size_t>(index)];
        };
        for (std::int64_t i = n - 1; i >= 0; --i) {
            const std::int64_t k = sourceIndex(i);
            const std::int64_t next = std::min(k + 1, length - 1);
            // Must be computed before the saved pair is replaced, since input still needs the
            // sample lost in the previous step. With ratio 0.5 and offset 0.5, output 0 reads
            // inputs 0 and 1, and slot 1 has just been written.
            const float value = interpolate(i, input(k), input(next), k);
            // Zeros appended past the input are never read, so only input samples are kept.
            overwrittenValue = buffer[static_cast<std::size_t>(i)];
            overwrittenIndex = i;
            buffer[static_cast<std::size_t>(i)] = value;
        }
    }
    if (length > n) buffer.resize(static_cast<std::size_t>(n));
    return true;
}

}  // namespace zelvar::audio
