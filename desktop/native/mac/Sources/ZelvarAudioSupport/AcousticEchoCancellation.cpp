/*
 * Finds the delay at which the system signal reappears in the microphone signal, fits a filter for
 * that path and checks the result on samples held out for the purpose. A positive lag pairs
 * system[t] with microphone[t + lag]. The seed search works on decimated signals first and then at
 * the full rate; its base delay is the kind of value the fit takes, and the fit solves
 * ridge-regularised normal equations by Cholesky factorisation. The probes make cheaper checks
 * without fitting anything. Unusable input is reported as a rejection reason, or as false by the
 * held-out check.
 */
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

// Signed, because lengths have lags subtracted from them below: a lag past the end must give a
// negative overlap, not a huge unsigned one.
std::int64_t size(std::span<const float> x) { return static_cast<std::int64_t>(x.size()); }

// How many lags of a correlation, or rows of a factorisation, share one pass over their common
// operand.
constexpr std::int64_t kGroup = 8;

// The smallest overlap a lag needs to count, for signals whose shorter length is `n`.
std::int64_t minimumOverlap(std::int64_t n) { return n < 80 ? 8 : n / 10; }

// The normalised correlation of a lag from its three sums; 0 when the energies multiply to a
// non-positive value.
float normalisedCorrelation(float rm, float rr, float mm) {
    // The negated test also catches NaN, and a product of two tiny energies that underflows to 0
    // ends here instead of dividing by zero.
    const float energy = rr * mm;
    if (!(energy > 0.0f)) return 0.0f;
    return rm / std::sqrt(energy);
}

// Normalised correlation at every lag from `lowerLag` to `upperLag` (see the conventions in the
// header); 0 for a lag whose overlap is below `minOverlap`. Each sum is the single-precision
// dot product over that lag's overlap. Lags at or above zero start the reference at 0, so
// their Σrr are prefixes of one pass over the reference, and four of them share each load of
// the reference for Σrm and Σmm; lags below zero do the same with the roles swapped (the
// products commute).
std::vector<float> correlationsOverLags(std::span<const float> system,
                                        std::span<const float> microphone, std::int64_t lowerLag,
                                        std::int64_t upperLag, std::int64_t minOverlap) {
    if (upperLag < lowerLag) return {};
    const auto lags = static_cast<std::size_t>(upperLag - lowerLag + 1);
    // Lags that are not counted are never written again, so they keep this 0.
    std::vector<float> out(lags, 0.0f);
    const auto overlapAt = [&](std::int64_t lag) {
        // With 50 system and 100 microphone samples, lag 10 gives min(90, 50) = 50 and lag -10
        // gives min(100, 40) = 40. The result is negative once the lag passes the end of a signal.
        return std::min(size(microphone) - std::max<std::int64_t>(lag, 0),
                        size(system) - std::max<std::int64_t>(-lag, 0));
    };
    const auto counts = [&](std::int64_t lag) {
        return overlapAt(lag) >= minOverlap && overlapAt(lag) > 0;
    };
    // One side of zero: `fixed` is the signal read from 0, `shifted` the one read from |lag|.
    const auto side = [&](std::int64_t first, std::int64_t last, std::span<const float> fixed,
                          std::span<const float> shifted, bool fixedIsSystem) {
        std::vector<std::int64_t> counted;
        for (std::int64_t lag = first; lag <= last; ++lag) {
            if (counts(lag)) counted.push_back(lag);
        }
        if (counted.empty()) return;
        // The fixed signal's energy over every overlap that occurs, in ascending order.
        std::vector<std::size_t> overlaps;
        for (const std::int64_t lag : counted)
            overlaps.push_back(static_cast<std::size_t>(overlapAt(lag)));
        std::sort(overlaps.begin(), overlaps.end());
        // Many lags can share one overlap: with 50 system and 100 microphone samples, lags 0 to 50
        // all overlap by 50, so one energy serves them all.
        overlaps.erase(std::unique(overlaps.begin(), overlaps.end()), overlaps.end());
        const std::vector<float> fixedEnergy = echo_math::prefixEnergies(fixed.data(), overlaps);
        const auto fixedEnergyAt = [&](std::size_t overlap) {
            // The search hits exactly, since each overlap asked for was put into the list above.
            const auto it = std::lower_bound(overlaps.begin(), overlaps.end(), overlap);
            return fixedEnergy[static_cast<std::size_t>(it - overlaps.begin())];
        };
        constexpr std::size_t group = 4;
        for (std::size_t g = 0; g < counted.size(); g += group) {
            const std::size_t members = std::min(group, counted.size() - g);
            const float* others[group];
            std::size_t overlap[group];
            for (std::size_t r = 0; r < group; ++r) {
                // A short last group repeats its last lag so that the kernel still gets four valid
                // pointers. With six counted lags the second group holds two, and slots 2 and 3
                // repeat the sixth; the loop over `members` ignores their results.
                const std::int64_t lag = counted[g + std::min(r, members - 1)];
                others[r] = shifted.data() + std::llabs(lag);
                overlap[r] = static_cast<std::size_t>(overlapAt(lag));
            }
            float cross[group];
            float energy[group];
            echo_math::crossAndEnergies<float, group>(fixed.data(), others, overlap, cross, energy);
            for (std::size_t r = 0; r < members; ++r) {
                const float fixedSum = fixedEnergyAt(overlap[r]);
                const float rr = fixedIsSystem ? fixedSum : energy[r];
                const float mm = fixedIsSystem ? energy[r] : fixedSum;
                // The position comes from the lag, not from the order in `counted`, because
                // skipped lags leave gaps.
                out[static_cast<std::size_t>(counted[g + r] - lowerLag)] =
                    normalisedCorrelation(cross[r], rr, mm);
            }
        }
    };
    // Lag zero belongs to the other side, so no lag is done twice: -3 to 5 splits into -3 to -1
    // and 0 to 5.
    if (lowerLag < 0)
        side(lowerLag, std::min<std::int64_t>(upperLag, -1), microphone, system, false);
    if (upperLag >= 0)
        side(std::max<std::int64_t>(lowerLag, 0), upperLag, system, microphone, true);
    return out;
}

// Both signals cut to their first n = min(S, M) samples, each with its own mean removed.
struct MeanRemoved {
    std::vector<float> system;
    std::vector<float> microphone;
};

// `n` must not exceed the length of `x`. The mean is taken over the first `n` samples only, so
// whatever follows them has no influence.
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
    // Infinity would pass the comparison alone, so finiteness is tested first. A value equal to
    // the minimum is refused.
    return std::isfinite(meanSquareValue) &&
           meanSquareValue > AcousticEchoCancellation::minimumReferenceMeanSquare;
}

bool passesCorrelationThreshold(float correlation) {
    // The sign is ignored, so an inverted echo passes here. A magnitude equal to the minimum
    // passes too, while NaN is stopped by the first test.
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
    // Integer division makes the decimated rate only roughly 2000: 48000 gives factor 24 and rate
    // 2000, 44100 gives factor 22 and rate 2004. Below 2000 the factor stays 1 and nothing is
    // averaged.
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
    // At a decimated rate of 2000 this covers lags -400 to 600, 1001 in all.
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
    // Apart from sparing work for factor 1, this keeps a zero or negative factor from reaching the
    // division below.
    if (factor < 2) return {samples.begin(), samples.end()};
    // An incomplete block at the end is dropped: 1003 samples at factor 8 give 125 averages, and
    // the last 3 samples are not used.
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
    // When no lag has enough overlap, this start value is returned, so a correlation of 0 means
    // that nothing was found, not that `lowerLag` is a peak.
    BestCorrelation best{lowerLag, 0.0f};
    const std::int64_t minOverlap = minimumOverlap(std::min(size(system), size(microphone)));
    const auto correlations =
        correlationsOverLags(system, microphone, lowerLag, upperLag, minOverlap);
    for (std::int64_t lag = lowerLag; lag <= upperLag; ++lag) {
        const float c = correlations[static_cast<std::size_t>(lag - lowerLag)];
        // The strict comparison gives a tie to the lowest lag and never lets a NaN replace the
        // best value. The signed correlation is kept, so the caller can still see an inverted
        // match.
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
    // Three seconds of common signal are required, 48000 samples at 16 kHz. The rate is tested
    // first because the decimation divides by values derived from it.
    if (sampleRate < 1 || n < 3 * sampleRate) {
        return std::unexpected(Reason::insufficientAlignedDuration);
    }
    MeanRemoved signals = removeMeans(system, microphone);
    // Power is measured after the mean is gone, so a constant offset does not count as a usable
    // reference.
    if (!hasReferencePower(meanSquare(signals.system))) {
        return std::unexpected(Reason::referenceBelowPower);
    }

    const Decimation d = decimationFor(sampleRate);
    const auto decimatedSystem = blockAverage(signals.system, d.factor);
    const auto decimatedMicrophone = blockAverage(signals.microphone, d.factor);
    BestCorrelation coarse = coarseSearch(decimatedSystem, decimatedMicrophone, d);
    // The hint is tried only when the normal range held no match, and it can reach delays outside
    // that range: a hint of 1 s searches 0.85 s to 1.15 s. The finite and 2 s limits also keep the
    // conversion to an integer lag within range.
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
    // If no lag below beats the coarse value, the centre is returned with the correlation of the
    // averaged signals, not one measured at the full rate.
    BestCorrelation refined{centre, coarse.correlation};
    // The window is two blocks to each side, as a coarse lag is only exact to a block. At factor 8
    // a coarse lag of 50 gives centre 400 and the 33 lags from 384 to 416.
    const std::int64_t firstLag = centre - 2 * d.factor;
    const std::int64_t lastLag = centre + 2 * d.factor;
    const auto correlations = correlationsOverLags(signals.system, signals.microphone, firstLag,
                                                   lastLag, minimumOverlap(n));
    for (std::int64_t lag = firstLag; lag <= lastLag; ++lag) {
        const float c = correlations[static_cast<std::size_t>(lag - firstLag)];
        if (std::fabs(c) > std::fabs(refined.correlation)) refined = {lag, c};
    }
    // The signals handed back are the full-rate ones, cut to the common length and without their
    // means. The delay is set ahead of the peak so that the filter has taps before it; for a small
    // or negative peak lag it is negative, which the fit accepts.
    return AcousticEchoCancellationCorrelationSeed{
        std::move(signals.system), std::move(signals.microphone), refined.lag - tapsBeforePeak,
        refined.correlation};
}

namespace {

// Finds taps h so that the sum of h[k]·system[t − baseDelay − k] comes close to microphone[t] in
// the least-squares sense. The matrix holds the reference's autocorrelation, and only the
// right-hand side depends on the microphone and the delay. That is why a factor stored in `kept`
// can serve several fits against one reference; `kept` may be null, and then nothing is stored.
std::expected<std::vector<float>, AcousticEchoCancellationRejectionReason> fitFIRKeeping(
    std::span<const float> system, std::span<const float> microphone, std::int64_t baseDelay,
    std::int64_t length, AcousticEchoCancellationReferenceFactor* kept) {
    if (length < 1) return std::unexpected(Reason::firNonPositiveDefinite);
    const auto finite = [](float v) { return std::isfinite(v); };
    if (!std::all_of(system.begin(), system.end(), finite) ||
        !std::all_of(microphone.begin(), microphone.end(), finite)) {
        return std::unexpected(Reason::firNonfiniteSolution);
    }
    const auto taps = static_cast<std::size_t>(length);
    const std::int64_t S = size(system);
    const std::int64_t M = size(microphone);

    // The reference's part of the fit is taken from `kept` when it was made for this very
    // reference; otherwise `kept` is emptied until this fit's factorisation has succeeded.
    const bool reused =
        kept && kept->length == length && kept->system.size() == system.size() &&
        std::memcmp(kept->system.data(), system.data(), system.size() * sizeof(float)) == 0;
    if (kept && !reused) {
        // The factorisation below overwrites kept->factor in place. Were the old reference left
        // here, a fit that failed halfway would leave a broken factor that a later call takes for
        // a match. A length of 0 never matches, since `length` is at least 1.
        kept->system.clear();
        kept->length = 0;
    }

    // Autocorrelation of the reference.
    // Eight lags at a time share the loads of the unshifted reference.
    std::vector<double> a(taps, 0.0);
    if (reused) a = kept->autocorrelation;
    std::int64_t k = reused ? length : 0;
    // A group runs only if its last lag still overlaps, or the unsigned counts would wrap. With S
    // = 20 and length 24, groups start at 0 and 8, lags 16 to 19 are taken singly, and 20 to 23
    // stay 0.
    for (; k + kGroup <= length && S - (k + kGroup - 1) > 0; k += kGroup) {
        const float* shifted[kGroup];
        std::size_t counts[kGroup];
        for (std::int64_t r = 0; r < kGroup; ++r) {
            shifted[r] = system.data() + k + r;
            counts[r] = static_cast<std::size_t>(S - k - r);
        }
        float values[kGroup];
        echo_math::dotProducts<float, kGroup>(system.data(), shifted, counts, values);
        for (std::int64_t r = 0; r < kGroup; ++r) a[static_cast<std::size_t>(k + r)] = values[r];
    }
    for (; k < length; ++k) {
        if (S - k <= 0) break;
        a[static_cast<std::size_t>(k)] =
            dotProduct(system.data(), system.data() + k, static_cast<std::size_t>(S - k));
    }
    // This turns down an empty or silent reference, and a NaN sum, before a[0] is used to scale
    // the ridge term.
    if (!(a[0] > 0.0)) return std::unexpected(Reason::firNonPositiveDefinite);

    // Cross-correlation at lags baseDelay … baseDelay + length − 1, over the whole overlap.
    // Eight lags on the same side of zero share one unshifted operand (the products commute, so
    // the sums are those of the single dot products); other lags are taken one by one.
    const auto overlapAt = [&](std::int64_t d) {
        return std::min(M - std::max<std::int64_t>(d, 0), S - std::max<std::int64_t>(-d, 0));
    };
    const auto crossAt = [&](std::int64_t l) {
        const std::int64_t d = baseDelay + l;
        const std::int64_t j = std::max<std::int64_t>(-d, 0);
        const std::int64_t i = std::max<std::int64_t>(d, 0);
        const std::int64_t overlap = std::min(M - i, S - j);
        // A tap whose delay leaves no common samples gets 0 instead of a dot product with a
        // negative count.
        if (overlap <= 0) return 0.0;
        return static_cast<double>(dotProduct(system.data() + j, microphone.data() + i,
                                              static_cast<std::size_t>(overlap)));
    };
    std::vector<double> b(taps, 0.0);
    std::int64_t l = 0;
    for (; l + kGroup <= length; l += kGroup) {
        const std::int64_t d = baseDelay + l;
        const std::int64_t last = d + kGroup - 1;
        // With baseDelay -5 the first group covers lags -5 to 2, which need different unshifted
        // operands, so it is done singly; the next one, 3 to 10, can be grouped.
        const bool sameSide = d >= 0 || last < 0;
        // Testing the two ends is enough: on one side of zero the overlap only shrinks or stays
        // level as the lag moves away from zero.
        if (!sameSide || overlapAt(d) <= 0 || overlapAt(last) <= 0) {
            for (std::int64_t r = 0; r < kGroup; ++r)
                b[static_cast<std::size_t>(l + r)] = crossAt(l + r);
            continue;
        }
        const float* shifted[kGroup];
        std::size_t counts[kGroup];
        for (std::int64_t r = 0; r < kGroup; ++r) {
            const std::int64_t dr = d + r;
            // For a negative lag, subtracting `dr` moves the system pointer forward by its
            // magnitude, and the microphone is then the operand read from 0.
            shifted[r] = dr >= 0 ? microphone.data() + dr : system.data() - dr;
            counts[r] = static_cast<std::size_t>(overlapAt(dr));
        }
        float values[kGroup];
        echo_math::dotProducts<float, kGroup>(d >= 0 ? system.data() : microphone.data(), shifted,
                                              counts, values);
        for (std::int64_t r = 0; r < kGroup; ++r) b[static_cast<std::size_t>(l + r)] = values[r];
    }
    for (; l < length; ++l) b[static_cast<std::size_t>(l)] = crossAt(l);

    // Ridge term: 0.02 % of the zero-lag energy on the diagonal.
    const double lambda = 2e-4 * a[0];
    // Cholesky factor, row by row, lower triangle stored densely. Only entries on or left of
    // the diagonal are ever read, each after it was written, so the buffer is reused between
    // fits without clearing.
    thread_local std::vector<double> scratchFactor;
    // A factor that is to be reused must live in `kept`, since the next fit on this thread
    // overwrites the scratch buffer.
    std::vector<double>& factor = kept ? kept->factor : scratchFactor;
    // The buffer only grows, and rows are always `taps` apart, so a smaller fit uses just the
    // front of a larger buffer.
    if (factor.size() < taps * taps) factor.resize(taps * taps);
    double* const L = factor.data();
    const auto at = [&](std::size_t row, std::size_t column) -> double& {
        return L[row * taps + column];
    };
    const auto row = [&](std::size_t r) { return L + r * taps; };
    // kRows rows at a time: their columns left of the block depend only on rows already done
    // and on their own earlier columns, so the rows of a block share each loaded row j.
    constexpr std::size_t kRows = 4;
    std::size_t blockStart = 0;
    for (std::size_t i = reused ? taps : 0; i < taps; ++i) {
        // With 10 taps, blocks start at rows 0 and 4; rows 8 and 9 are too few for a block and are
        // computed wholly by the single-row code below.
        if (i == blockStart && i + kRows <= taps) {
            const double* rows[kRows];
            for (std::size_t r = 0; r < kRows; ++r) rows[r] = row(i + r);
            // Two columns per pass over the block's rows: column j + 1's sums take the same
            // elements below j as column j's, then element j (the last of its lane, so the
            // order is kept) once column j is known.
            constexpr std::size_t width = echo_math::DotLanes<double>::width;
            const auto finishColumn = [&](std::size_t j, echo_math::DotLanes<double>* lanes,
                                          std::size_t common) {
                const double pivot = at(j, j);
                if (!(pivot > 0.0)) return false;
                for (std::size_t r = 0; r < kRows; ++r) {
                    // The shared pass stopped at `common`, a multiple of the lane width not above
                    // j, so the elements from there up to j are added here. For width 4 and j = 6
                    // these are elements 4 and 5, and for column 7 they are 4, 5 and 6.
                    lanes[r].add(row(j), rows[r], common, j);
                    // The matrix entry depends only on the distance between row and column, so the
                    // single list `a` stands for the whole matrix.
                    at(i + r, j) = (a[i + r - j] - lanes[r].total()) / pivot;
                }
                return true;
            };
            std::size_t j = 0;
            for (; j + 1 < i; j += 2) {
                const double* const columns[2] = {row(j), row(j + 1)};
                const std::size_t common = j / width * width;
                echo_math::DotLanes<double> lanes[2][kRows];
                echo_math::laneSums<double, 2, kRows>(columns, rows, common, lanes);
                // The order matters: finishing column j writes the element that column j + 1 then
                // reads as the last of its sum.
                if (!finishColumn(j, lanes[0], common) || !finishColumn(j + 1, lanes[1], common)) {
                    return std::unexpected(Reason::firNonPositiveDefinite);
                }
            }
            for (; j < i; ++j) {
                echo_math::DotLanes<double> lanes[1][kRows];
                const double* const columns[1] = {row(j)};
                const std::size_t common = j / width * width;
                echo_math::laneSums<double, 1, kRows>(columns, rows, common, lanes);
                if (!finishColumn(j, lanes[0], common)) {
                    return std::unexpected(Reason::firNonPositiveDefinite);
                }
            }
            blockStart = i + kRows;
        }
        // Rows in a block already have the columns left of it, so only those inside it remain: for
        // row 5 in the block of rows 4 to 7 that is column 4. A row outside a block starts at
        // column 0.
        const std::size_t firstColumn = i < blockStart ? blockStart - kRows : 0;
        for (std::size_t j = firstColumn; j < i; ++j) {
            const double value = a[i - j] - dotProduct(row(i), row(j), j);
            const double pivot = at(j, j);
            if (!(pivot > 0.0)) return std::unexpected(Reason::firNonPositiveDefinite);
            at(i, j) = value / pivot;
        }
        // The ridge term enters only on the diagonal; for a[0] = 1000 it adds 0.2. It keeps this
        // remainder away from zero when the reference is nearly predictable from its own past.
        const double w = a[0] + lambda - dotProduct(row(i), row(i), i);
        // Finiteness comes first so that a NaN is reported as a non-finite solution; the next test
        // would also catch it, but under the other reason.
        if (!std::isfinite(w)) return std::unexpected(Reason::firNonfiniteSolution);
        if (!(w > 0.0)) return std::unexpected(Reason::firNonPositiveDefinite);
        at(i, i) = std::sqrt(w);
    }

    // Only now is every row complete, so the stored reference can vouch for the factor. A failure
    // in the solve below leaves it in place, as the factor does not depend on the microphone.
    if (kept && !reused) {
        kept->system.assign(system.begin(), system.end());
        kept->length = length;
        kept->autocorrelation = a;
    }

    // L·y = b, then Lᵀ·h = y from the last tap to the first.
    std::vector<double> y(taps, 0.0);
    for (std::size_t i = 0; i < taps; ++i) {
        double value = b[i];
        for (std::size_t k = 0; k < i; ++k) value -= at(i, k) * y[k];
        y[i] = value / at(i, i);
    }
    std::vector<double> h(taps, 0.0);
    // The index is tested before it is lowered, which lets an unsigned counter run down to 0
    // without wrapping.
    for (std::size_t r = taps; r-- > 0;) {
        double value = y[r];
        // Reading column r below the diagonal gives row r of the transpose, so no second triangle
        // is stored.
        for (std::size_t k = r + 1; k < taps; ++k) value -= at(k, r) * h[k];
        h[r] = value / at(r, r);
    }

    std::vector<float> coefficients(taps);
    for (std::size_t i = 0; i < taps; ++i) {
        if (!std::isfinite(h[i])) return std::unexpected(Reason::firNonfiniteSolution);
        coefficients[i] = static_cast<float>(h[i]);
        // A finite double can still be too large for a float, so the value is tested again after
        // narrowing.
        if (!std::isfinite(coefficients[i])) return std::unexpected(Reason::firNonfiniteSolution);
    }
    return coefficients;
}

}  // namespace

std::expected<std::vector<float>, AcousticEchoCancellationRejectionReason>
AcousticEchoCancellation::fitFIR(std::span<const float> system, std::span<const float> microphone,
                                 std::int64_t baseDelay, std::int64_t length) {
    return fitFIRKeeping(system, microphone, baseDelay, length, nullptr);
}

// Pays off when one caller fits the same reference and length repeatedly with another microphone
// signal or delay: the autocorrelation and factorisation are then skipped. Changing either the
// reference or the length simply causes a full fit.
std::expected<std::vector<float>, AcousticEchoCancellationRejectionReason>
AcousticEchoCancellation::fitFIR(std::span<const float> system, std::span<const float> microphone,
                                 std::int64_t baseDelay, std::int64_t length,
                                 AcousticEchoCancellationReferenceFactor& kept) {
    return fitFIRKeeping(system, microphone, baseDelay, length, &kept);
}

std::expected<AcousticEchoCancellationProbe, AcousticEchoCancellationRejectionReason>
AcousticEchoCancellation::probe(std::span<const float> system, std::span<const float> microphone,
                                std::int64_t sampleRate) {
    const std::int64_t n = std::min(size(system), size(microphone));
    if (sampleRate < 1 || n < static_cast<std::int64_t>(0.1 * static_cast<double>(sampleRate))) {
        return std::unexpected(Reason::insufficientAlignedDuration);
    }
    // At rates below 10 the 0.1 s minimum truncates to 0, so empty signals can get this far and
    // are turned away here.
    if (n == 0) return std::unexpected(Reason::referenceBelowPower);
    const MeanRemoved signals = removeMeans(system, microphone);
    const float referenceMeanSquare = meanSquare(signals.system);
    if (!hasReferencePower(referenceMeanSquare)) {
        return std::unexpected(Reason::referenceBelowPower);
    }
    const Decimation d = decimationFor(sampleRate);
    // One coarse pass decides: unlike the seed search, there is no delay hint and no refinement at
    // the full rate.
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
    // The microphone counts only through its length here; its content is not looked at.
    const float referenceMeanSquare = meanSquare(withoutMean(system, static_cast<std::size_t>(n)));
    if (!hasReferencePower(referenceMeanSquare)) {
        return std::unexpected(Reason::referenceBelowPower);
    }
    // The correlation of 0 means that none was measured, not that the signals are unrelated.
    return AcousticEchoCancellationProbe{0.0f, referenceMeanSquare};
}

bool AcousticEchoCancellation::validatesHeldOutPath(
    std::span<const float> system, std::span<const float> microphone, std::int64_t heldOutStart,
    const AcousticEchoCancellationEstimate& estimate) {
    const std::int64_t n = std::min(size(system), size(microphone));
    // The minimum is a fixed number of samples whatever the rate; 1600 is 0.1 s at 16 kHz.
    if (heldOutStart < 0 || heldOutStart >= n || n - heldOutStart < 1600) return false;
    const std::int64_t taps = static_cast<std::int64_t>(estimate.coefficients.size());
    const std::int64_t D = estimate.baseDelaySamples;
    // The reference starts taps − 1 samples early so that the filter is filled when the held-out
    // part begins. With start 16000, delay 100 and 512 taps it begins at 15389. If that falls
    // before the signal, it starts at 0 and the filter's zero history stands in.
    const std::int64_t first = std::max<std::int64_t>(heldOutStart - D - (taps - 1), 0);
    // A negative delay asks for reference beyond n, so the end is also held to what the system
    // signal has.
    const std::int64_t end = std::min(n - D, size(system));
    if (first >= end) return false;

    // A fresh filter has a zero history, so this check neither uses nor disturbs the state of
    // another filter.
    StreamingEchoReferenceFilter filter(estimate.coefficients);
    const std::vector<float> q = filter.process(
        system.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)));

    float mp = 0.0f;
    float rr = 0.0f;
    float pp = 0.0f;
    float mm = 0.0f;
    for (std::int64_t t = heldOutStart; t < n; ++t) {
        const std::int64_t source = t - D;
        // Where the reference has no sample for this moment the prediction is 0, and the residual
        // is then the microphone itself.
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
    // Subtracting the prediction may raise the energy by at most a factor of 1.26, about 1 dB; a
    // path that adds more than that is refused.
    if (!(rr <= 1.26f * mm)) return false;
    const float correlation = mp / std::sqrt(mm * pp);
    if (!passesCorrelationThreshold(correlation)) return false;
    const float gain = mp / pp;
    // The gain is the scale that best fits the prediction to the microphone, 1 for an exact match.
    // A microphone at half the prediction has correlation 1 and a residual equal to its own
    // energy, yet fails here with exactly 0.5. An inverted match, which the correlation test lets
    // through, fails with a negative gain.
    return std::isfinite(gain) && gain > 0.5f;
}

// The taps are stored backwards so that a sliding dot product over ascending samples gives the
// convolution. The history holds the taps − 1 samples before the next block and starts as silence.
StreamingEchoReferenceFilter::StreamingEchoReferenceFilter(std::span<const float> coefficients)
    : reversedCoefficients_(coefficients.rbegin(), coefficients.rend()),
      history_(coefficients.empty() ? 0 : coefficients.size() - 1, 0.0f) {}

// Blocks must come in stream order, since each call continues from the history the last one left.
// The output is as long as the block, whatever its size.
std::vector<float> StreamingEchoReferenceFilter::process(std::span<const float> block) {
    if (block.empty()) return {};
    // Without coefficients the block passes through unchanged; it is not silenced.
    if (reversedCoefficients_.empty()) return {block.begin(), block.end()};
    std::vector<float> sequence;
    sequence.reserve(history_.size() + block.size());
    sequence.insert(sequence.end(), history_.begin(), history_.end());
    sequence.insert(sequence.end(), block.begin(), block.end());
    std::vector<float> out(block.size());
    // The history in front gives each output its full set of taps: 3 taps and a block of 4 make a
    // sequence of 6, which yields 4 results.
    echo_math::correlate(sequence, reversedCoefficients_, out);
    // The new history is taken from the joined sequence because a block can be shorter than it:
    // with 4 taps and a block of 1, two old samples are kept beside the new one.
    std::copy(sequence.end() - static_cast<std::ptrdiff_t>(history_.size()), sequence.end(),
              history_.begin());
    return out;
}

}  // namespace zelvar::audio
