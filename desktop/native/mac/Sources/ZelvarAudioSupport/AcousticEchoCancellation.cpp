#include "ZelvarAudioSupport/AcousticEchoCancellation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "ZelvarAudioSupport/EchoVectorMath.h"

namespace zelvar::audio {

namespace {

using Reason = AcousticEchoCancellationRejectionReason;
using echo_math::dotProduct;

std::int64_t size(std::span<const float> x) { return static_cast<std::int64_t>(x.size()); }

// The smallest overlap a lag needs to count, for signals whose shorter length is `n`.
std::int64_t minimumOverlap(std::int64_t n) { return n < 80 ? 8 : n / 10; }

// Normalised correlation at one lag (see the conventions in the header); 0 for a lag whose
// overlap is below `minOverlap` or whose energies multiply to a non-positive value.
float correlationAtLag(std::span<const float> system, std::span<const float> microphone,
                       std::int64_t lag, std::int64_t minOverlap) {
    const std::int64_t j = std::max<std::int64_t>(-lag, 0);
    const std::int64_t i = std::max<std::int64_t>(lag, 0);
    const std::int64_t overlap = std::min(size(microphone) - i, size(system) - j);
    if (overlap < minOverlap || overlap <= 0) return 0.0f;
    const float* r = system.data() + j;
    const float* m = microphone.data() + i;
    const auto count = static_cast<std::size_t>(overlap);
    // Σrm and Σrr in one pass over r (the products commute, so Σrm is that of dotProduct(r, m));
    // the last two slots repeat them only to fill the four-wide call.
    const float* const partners[4] = {m, r, m, r};
    const std::size_t counts[4] = {count, count, count, count};
    float sums[4];
    echo_math::dotProducts4(r, partners, counts, sums);
    const float rm = sums[0];
    const float rr = sums[1];
    const float mm = dotProduct(m, m, count);
    const float energy = rr * mm;
    if (!(energy > 0.0f)) return 0.0f;
    return rm / std::sqrt(energy);
}

// Both signals cut to their first n = min(S, M) samples, each with its own mean removed.
struct MeanRemoved {
    std::vector<float> system;
    std::vector<float> microphone;
};

std::vector<float> withoutMean(std::span<const float> x, std::size_t n) {
    std::vector<float> out(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == 0) return out;
    const float mean = echo_math::sum(out.data(), n) / static_cast<float>(n);
    for (float& v : out) v -= mean;
    return out;
}

MeanRemoved removeMeans(std::span<const float> system, std::span<const float> microphone) {
    const std::size_t n = std::min(system.size(), microphone.size());
    return {withoutMean(system, n), withoutMean(microphone, n)};
}

float meanSquare(const std::vector<float>& x) {
    if (x.empty()) return 0.0f;
    return dotProduct(x.data(), x.data(), x.size()) / static_cast<float>(x.size());
}

bool hasReferencePower(float meanSquareValue) {
    return std::isfinite(meanSquareValue) &&
           meanSquareValue > AcousticEchoCancellation::minimumReferenceMeanSquare;
}

bool passesCorrelationThreshold(float correlation) {
    return std::isfinite(correlation) &&
           !(std::fabs(correlation) < AcousticEchoCancellation::minimumCorrelation);
}

// The coarse search's decimation factor and the decimated rate (8 and 2000 at 16 kHz).
struct Decimation {
    std::int64_t factor = 1;
    std::int64_t rate = 1;
};

Decimation decimationFor(std::int64_t sampleRate) {
    Decimation d;
    d.factor = sampleRate >= 2000 ? sampleRate / 2000 : 1;
    d.rate = std::max<std::int64_t>(sampleRate / d.factor, 1);
    return d;
}

// Seconds to a lag in decimated samples, truncated toward zero.
std::int64_t lagFromSeconds(double seconds, std::int64_t rate) {
    return static_cast<std::int64_t>(seconds * static_cast<double>(rate));
}

// The coarse search from −0.2 s to +0.3 s on block-averaged signals.
AcousticEchoCancellation::BestCorrelation coarseSearch(const std::vector<float>& system,
                                                       const std::vector<float>& microphone,
                                                       Decimation d) {
    return AcousticEchoCancellation::findBestCorrelation(
        system, microphone, lagFromSeconds(-0.2, d.rate), lagFromSeconds(0.3, d.rate));
}

}  // namespace

std::string_view rawValue(AcousticEchoCancellationRejectionReason reason) {
    switch (reason) {
        case Reason::noEligibleWindow:
            return "no-eligible-window";
        case Reason::insufficientAlignedDuration:
            return "insufficient-aligned-duration";
        case Reason::referenceBelowPower:
            return "reference-below-power";
        case Reason::correlationBelowThreshold:
            return "correlation-below-threshold";
        case Reason::firNonPositiveDefinite:
            return "fir-non-positive-definite";
        case Reason::firNonfiniteSolution:
            return "fir-nonfinite-solution";
        case Reason::gainBelowSafeMinimum:
            return "gain-below-safe-minimum";
        case Reason::gainAboveSafeMaximum:
            return "gain-above-safe-maximum";
        case Reason::heldOutValidationFailed:
            return "held-out-validation-failed";
    }
    return "no-eligible-window";
}

std::vector<float> AcousticEchoCancellation::blockAverage(std::span<const float> samples,
                                                          std::int64_t factor) {
    if (factor < 2) return {samples.begin(), samples.end()};
    const std::int64_t blocks = size(samples) / factor;
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(blocks));
    for (std::int64_t b = 0; b < blocks; ++b) {
        const float total =
            echo_math::sum(samples.data() + b * factor, static_cast<std::size_t>(factor));
        out.push_back(total / static_cast<float>(factor));
    }
    return out;
}

AcousticEchoCancellation::BestCorrelation AcousticEchoCancellation::findBestCorrelation(
    std::span<const float> system, std::span<const float> microphone, std::int64_t lowerLag,
    std::int64_t upperLag) {
    BestCorrelation best{lowerLag, 0.0f};
    const std::int64_t minOverlap = minimumOverlap(std::min(size(system), size(microphone)));
    for (std::int64_t lag = lowerLag; lag <= upperLag; ++lag) {
        const float c = correlationAtLag(system, microphone, lag, minOverlap);
        if (std::fabs(c) > std::fabs(best.correlation)) best = {lag, c};
    }
    return best;
}

std::expected<AcousticEchoCancellationCorrelationSeed, AcousticEchoCancellationRejectionReason>
AcousticEchoCancellation::correlationSeedResult(std::span<const float> system,
                                                std::span<const float> microphone,
                                                std::int64_t sampleRate,
                                                std::optional<double> lagHintSeconds) {
    const std::int64_t n = std::min(size(system), size(microphone));
    if (sampleRate < 1 || n < 3 * sampleRate) {
        return std::unexpected(Reason::insufficientAlignedDuration);
    }
    MeanRemoved signals = removeMeans(system, microphone);
    if (!hasReferencePower(meanSquare(signals.system))) {
        return std::unexpected(Reason::referenceBelowPower);
    }

    const Decimation d = decimationFor(sampleRate);
    const auto decimatedSystem = blockAverage(signals.system, d.factor);
    const auto decimatedMicrophone = blockAverage(signals.microphone, d.factor);
    BestCorrelation coarse = coarseSearch(decimatedSystem, decimatedMicrophone, d);
    if (!passesCorrelationThreshold(coarse.correlation) && lagHintSeconds &&
        std::isfinite(*lagHintSeconds) && std::fabs(*lagHintSeconds) <= 2.0) {
        // This window is rounded down at both ends, unlike the first search's.
        const double rate = static_cast<double>(d.rate);
        coarse = findBestCorrelation(
            decimatedSystem, decimatedMicrophone,
            static_cast<std::int64_t>(std::floor((*lagHintSeconds - 0.15) * rate)),
            static_cast<std::int64_t>(std::floor((*lagHintSeconds + 0.15) * rate)));
    }
    if (!passesCorrelationThreshold(coarse.correlation)) {
        return std::unexpected(Reason::correlationBelowThreshold);
    }

    // Refinement at the full rate around the coarse peak; the coarse value is the bar to beat.
    const std::int64_t centre = d.factor * coarse.lag;
    BestCorrelation refined{centre, coarse.correlation};
    const std::int64_t minOverlap = minimumOverlap(n);
    for (std::int64_t lag = centre - 2 * d.factor; lag <= centre + 2 * d.factor; ++lag) {
        const float c = correlationAtLag(signals.system, signals.microphone, lag, minOverlap);
        if (std::fabs(c) > std::fabs(refined.correlation)) refined = {lag, c};
    }
    return AcousticEchoCancellationCorrelationSeed{
        std::move(signals.system), std::move(signals.microphone), refined.lag - tapsBeforePeak,
        refined.correlation};
}

std::expected<std::vector<float>, AcousticEchoCancellationRejectionReason>
AcousticEchoCancellation::fitFIR(std::span<const float> system, std::span<const float> microphone,
                                 std::int64_t baseDelay, std::int64_t length) {
    if (length < 1) return std::unexpected(Reason::firNonPositiveDefinite);
    const auto finite = [](float v) { return std::isfinite(v); };
    if (!std::all_of(system.begin(), system.end(), finite) ||
        !std::all_of(microphone.begin(), microphone.end(), finite)) {
        return std::unexpected(Reason::firNonfiniteSolution);
    }
    const auto taps = static_cast<std::size_t>(length);
    const std::int64_t S = size(system);
    const std::int64_t M = size(microphone);

    // Autocorrelation of the reference.
    // Four lags at a time share the loads of the unshifted reference.
    std::vector<double> a(taps, 0.0);
    std::int64_t k = 0;
    for (; k + 4 <= length && S - (k + 3) > 0; k += 4) {
        const float* const shifted[4] = {system.data() + k, system.data() + k + 1,
                                         system.data() + k + 2, system.data() + k + 3};
        const std::size_t counts[4] = {
            static_cast<std::size_t>(S - k), static_cast<std::size_t>(S - k - 1),
            static_cast<std::size_t>(S - k - 2), static_cast<std::size_t>(S - k - 3)};
        float values[4];
        echo_math::dotProducts4(system.data(), shifted, counts, values);
        for (std::size_t r = 0; r < 4; ++r) a[static_cast<std::size_t>(k) + r] = values[r];
    }
    for (; k < length; ++k) {
        if (S - k <= 0) break;
        a[static_cast<std::size_t>(k)] =
            dotProduct(system.data(), system.data() + k, static_cast<std::size_t>(S - k));
    }
    if (!(a[0] > 0.0)) return std::unexpected(Reason::firNonPositiveDefinite);

    // Cross-correlation at lags baseDelay … baseDelay + length − 1, over the whole overlap.
    // Four lags on the same side of zero share one unshifted operand (the products commute, so
    // the sums are those of the single dot products); other lags are taken one by one.
    const auto overlapAt = [&](std::int64_t d) {
        return std::min(M - std::max<std::int64_t>(d, 0), S - std::max<std::int64_t>(-d, 0));
    };
    const auto crossAt = [&](std::int64_t l) {
        const std::int64_t d = baseDelay + l;
        const std::int64_t j = std::max<std::int64_t>(-d, 0);
        const std::int64_t i = std::max<std::int64_t>(d, 0);
        const std::int64_t overlap = std::min(M - i, S - j);
        if (overlap <= 0) return 0.0;
        return static_cast<double>(dotProduct(system.data() + j, microphone.data() + i,
                                              static_cast<std::size_t>(overlap)));
    };
    std::vector<double> b(taps, 0.0);
    std::int64_t l = 0;
    for (; l + 4 <= length; l += 4) {
        const std::int64_t d = baseDelay + l;
        const bool sameSide = d >= 0 || d + 3 < 0;
        if (!sameSide || overlapAt(d) <= 0 || overlapAt(d + 3) <= 0) {
            for (std::int64_t r = 0; r < 4; ++r)
                b[static_cast<std::size_t>(l + r)] = crossAt(l + r);
            continue;
        }
        const float* shifted[4];
        std::size_t counts[4];
        for (std::int64_t r = 0; r < 4; ++r) {
            const std::int64_t dr = d + r;
            shifted[r] = dr >= 0 ? microphone.data() + dr : system.data() - dr;
            counts[r] = static_cast<std::size_t>(overlapAt(dr));
        }
        float values[4];
        echo_math::dotProducts4(d >= 0 ? system.data() : microphone.data(), shifted, counts,
                                values);
        for (std::size_t r = 0; r < 4; ++r) b[static_cast<std::size_t>(l) + r] = values[r];
    }
    for (; l < length; ++l) b[static_cast<std::size_t>(l)] = crossAt(l);

    // Ridge term: 0.02 % of the zero-lag energy on the diagonal.
    const double lambda = 2e-4 * a[0];
    // Cholesky factor, row by row, lower triangle stored densely.
    std::vector<double> L(taps * taps, 0.0);
    const auto at = [&](std::size_t row, std::size_t column) -> double& {
        return L[row * taps + column];
    };
    const auto row = [&](std::size_t r) { return L.data() + r * taps; };
    // Four rows at a time: their columns left of the block depend only on rows already done and
    // on their own earlier columns, so the four share each loaded row j.
    std::size_t blockStart = 0;
    for (std::size_t i = 0; i < taps; ++i) {
        if (i == blockStart && i + 4 <= taps) {
            for (std::size_t j = 0; j < i; ++j) {
                const double* const rows[4] = {row(i), row(i + 1), row(i + 2), row(i + 3)};
                const std::size_t counts[4] = {j, j, j, j};
                double sums[4];
                echo_math::dotProducts4(row(j), rows, counts, sums);
                const double pivot = at(j, j);
                if (!(pivot > 0.0)) return std::unexpected(Reason::firNonPositiveDefinite);
                for (std::size_t r = 0; r < 4; ++r) at(i + r, j) = (a[i + r - j] - sums[r]) / pivot;
            }
            blockStart = i + 4;
        }
        const std::size_t firstColumn = i < blockStart ? blockStart - 4 : 0;
        for (std::size_t j = firstColumn; j < i; ++j) {
            const double value = a[i - j] - dotProduct(row(i), row(j), j);
            const double pivot = at(j, j);
            if (!(pivot > 0.0)) return std::unexpected(Reason::firNonPositiveDefinite);
            at(i, j) = value / pivot;
        }
        const double w = a[0] + lambda - dotProduct(row(i), row(i), i);
        if (!std::isfinite(w)) return std::unexpected(Reason::firNonfiniteSolution);
        if (!(w > 0.0)) return std::unexpected(Reason::firNonPositiveDefinite);
        at(i, i) = std::sqrt(w);
    }

    // L·y = b, then Lᵀ·h = y from the last tap to the first.
    std::vector<double> y(taps, 0.0);
    for (std::size_t i = 0; i < taps; ++i) {
        double value = b[i];
        for (std::size_t k = 0; k < i; ++k) value -= at(i, k) * y[k];
        y[i] = value / at(i, i);
    }
    std::vector<double> h(taps, 0.0);
    for (std::size_t r = taps; r-- > 0;) {
        double value = y[r];
        for (std::size_t k = r + 1; k < taps; ++k) value -= at(k, r) * h[k];
        h[r] = value / at(r, r);
    }

    std::vector<float> coefficients(taps);
    for (std::size_t i = 0; i < taps; ++i) {
        if (!std::isfinite(h[i])) return std::unexpected(Reason::firNonfiniteSolution);
        coefficients[i] = static_cast<float>(h[i]);
        if (!std::isfinite(coefficients[i])) return std::unexpected(Reason::firNonfiniteSolution);
    }
    return coefficients;
}

std::expected<AcousticEchoCancellationProbe, AcousticEchoCancellationRejectionReason>
AcousticEchoCancellation::probe(std::span<const float> system, std::span<const float> microphone,
                                std::int64_t sampleRate) {
    const std::int64_t n = std::min(size(system), size(microphone));
    if (sampleRate < 1 || n < static_cast<std::int64_t>(0.1 * static_cast<double>(sampleRate))) {
        return std::unexpected(Reason::insufficientAlignedDuration);
    }
    if (n == 0) return std::unexpected(Reason::referenceBelowPower);
    const MeanRemoved signals = removeMeans(system, microphone);
    const float referenceMeanSquare = meanSquare(signals.system);
    if (!hasReferencePower(referenceMeanSquare)) {
        return std::unexpected(Reason::referenceBelowPower);
    }
    const Decimation d = decimationFor(sampleRate);
    const BestCorrelation best = coarseSearch(blockAverage(signals.system, d.factor),
                                              blockAverage(signals.microphone, d.factor), d);
    if (!passesCorrelationThreshold(best.correlation)) {
        return std::unexpected(Reason::correlationBelowThreshold);
    }
    return AcousticEchoCancellationProbe{best.correlation, referenceMeanSquare};
}

std::expected<AcousticEchoCancellationProbe, AcousticEchoCancellationRejectionReason>
AcousticEchoCancellation::powerOnlyProbe(std::span<const float> system,
                                         std::span<const float> microphone,
                                         std::int64_t sampleRate) {
    const std::int64_t n = std::min(size(system), size(microphone));
    if (sampleRate < 1 || n < static_cast<std::int64_t>(0.1 * static_cast<double>(sampleRate))) {
        return std::unexpected(Reason::insufficientAlignedDuration);
    }
    if (n == 0) return std::unexpected(Reason::referenceBelowPower);
    const float referenceMeanSquare = meanSquare(withoutMean(system, static_cast<std::size_t>(n)));
    if (!hasReferencePower(referenceMeanSquare)) {
        return std::unexpected(Reason::referenceBelowPower);
    }
    return AcousticEchoCancellationProbe{0.0f, referenceMeanSquare};
}

bool AcousticEchoCancellation::validatesHeldOutPath(
    std::span<const float> system, std::span<const float> microphone, std::int64_t heldOutStart,
    const AcousticEchoCancellationEstimate& estimate) {
    const std::int64_t n = std::min(size(system), size(microphone));
    if (heldOutStart < 0 || heldOutStart >= n || n - heldOutStart < 1600) return false;
    const std::int64_t taps = static_cast<std::int64_t>(estimate.coefficients.size());
    const std::int64_t D = estimate.baseDelaySamples;
    const std::int64_t first = std::max<std::int64_t>(heldOutStart - D - (taps - 1), 0);
    const std::int64_t end = std::min(n - D, size(system));
    if (first >= end) return false;

    StreamingEchoReferenceFilter filter(estimate.coefficients);
    const std::vector<float> q = filter.process(
        system.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)));

    float mp = 0.0f;
    float rr = 0.0f;
    float pp = 0.0f;
    float mm = 0.0f;
    for (std::int64_t t = heldOutStart; t < n; ++t) {
        const std::int64_t source = t - D;
        const float p =
            source >= first && source < end ? q[static_cast<std::size_t>(source - first)] : 0.0f;
        const float m = microphone[static_cast<std::size_t>(t)];
        const float r = m - p;
        mp += m * p;
        rr += r * r;
        pp += p * p;
        mm += m * m;
    }
    if (!std::isfinite(pp) || !std::isfinite(mm) || !std::isfinite(rr)) return false;
    if (!(pp > 0.0f) || !(mm > 0.0f)) return false;
    if (!(rr <= 1.26f * mm)) return false;
    const float correlation = mp / std::sqrt(mm * pp);
    if (!passesCorrelationThreshold(correlation)) return false;
    const float gain = mp / pp;
    return std::isfinite(gain) && gain > 0.5f;
}

StreamingEchoReferenceFilter::StreamingEchoReferenceFilter(std::span<const float> coefficients)
    : reversedCoefficients_(coefficients.rbegin(), coefficients.rend()),
      history_(coefficients.empty() ? 0 : coefficients.size() - 1, 0.0f) {}

std::vector<float> StreamingEchoReferenceFilter::process(std::span<const float> block) {
    if (block.empty()) return {};
    if (reversedCoefficients_.empty()) return {block.begin(), block.end()};
    std::vector<float> sequence;
    sequence.reserve(history_.size() + block.size());
    sequence.insert(sequence.end(), history_.begin(), history_.end());
    sequence.insert(sequence.end(), block.begin(), block.end());
    std::vector<float> out(block.size());
    echo_math::correlate(sequence, reversedCoefficients_, out);
    std::copy(sequence.end() - static_cast<std::ptrdiff_t>(history_.size()), sequence.end(),
              history_.begin());
    return out;
}

}  // namespace zelvar::audio
