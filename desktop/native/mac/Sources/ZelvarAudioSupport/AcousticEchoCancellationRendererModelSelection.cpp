// The renderer's model selection: analysis intervals, probe windows, FIR fits with their
// held-out test and clock models, one echo-path model per epoch.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "ZelvarAudioSupport/AcousticEchoCancellationRendererInternal.h"
#include "ZelvarAudioSupport/EchoVectorMath.h"

namespace zelvar::audio {

using namespace echo_renderer_internal;

namespace {

// The write is bounded by the buffer, so a longer result is cut to 63 characters.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string correlationBucket(float correlation) {
    const float c = std::fabs(correlation);
    if (c < 0.12f) return "lt012";
    if (c < 0.25f) return "lt025";
    if (c < 0.5f) return "lt050";
    return "gte050";
}

// The labels leave out the minus of the exponent: a mean square of 5e-5 is below 1e-4 and becomes
// lt1e4.
std::string powerBucket(float meanSquare) {
    if (meanSquare < 1e-6f) return "lt1e6";
    if (meanSquare < 1e-4f) return "lt1e4";
    if (meanSquare < 0.01f) return "lt1e2";
    return "gte1e2";
}

// The m in a label stands for minus, so -30 dB becomes ltm25. Bounds are exclusive, and exactly
// -15 dB is gtem15.
std::string gainBucket(float gainDb) {
    if (gainDb < -40) return "ltm40";
    if (gainDb < -25) return "ltm25";
    if (gainDb < -15) return "ltm15";
    return "gtem15";
}

// Upper bounds are exclusive: 10 s is already lt60. Logging a range keeps exact timeline positions
// out of the log.
std::string positionBucket(double seconds) {
    if (seconds < 10) return "lt10";
    if (seconds < 60) return "lt60";
    if (seconds < 300) return "lt300";
    if (seconds < 900) return "lt900";
    return "gte900";
}

std::string lengthBucket(double seconds) {
    if (seconds < 10) return "lt10";
    if (seconds < 30) return "lt30";
    if (seconds < 60) return "lt60";
    return "gte60";
}

// Applies the same 128-sample shift as fallbackAdaptiveModel, so the logged delay matches the lag
// used there. A base delay of 32 gives 160 samples, or 10.00 ms.
std::string delayText(std::int64_t baseDelaySamples) {
    return formatted("%.2f", static_cast<double>(baseDelaySamples + 128) * 1000.0 / kSampleRate);
}

// Rounds to the nearest 10 ppm with halves going away from zero: 37 becomes 40 and -25 becomes
// -30.
std::string driftText(double driftPPM) {
    return std::to_string(static_cast<long long>(roundHalfAway(driftPPM / 10.0) * 10.0));
}

// Ranks a rejection by how far the attempt got: no window, too little audio, weak reference, weak
// correlation, failed solve, unusable gain, failed validation. preferredReason keeps the higher
// rank, so moving a case changes which reason selectModels reports.
int reasonPriority(AcousticEchoCancellationRejectionReason reason) {
    using R = AcousticEchoCancellationRejectionReason;
    switch (reason) {
        case R::noEligibleWindow:
            return 0;
        case R::insufficientAlignedDuration:
            return 1;
        case R::referenceBelowPower:
            return 2;
        case R::correlationBelowThreshold:
            return 3;
        case R::firNonPositiveDefinite:
        case R::firNonfiniteSolution:
            return 4;
        case R::gainBelowSafeMinimum:
        case R::gainAboveSafeMaximum:
            return 5;
        case R::heldOutValidationFailed:
            return 6;
    }
    return 0;
}

// Compares the route epoch and ignores linear models. selectModels asks this before adding an
// adaptive model, so that an epoch gets at most one of them.
bool isAdaptiveDuplicate(const std::vector<AcousticEchoCancellationEpochModel>& models,
                         const EchoCancellationEpoch& routeEpoch) {
    return std::ranges::any_of(models, [&](const AcousticEchoCancellationEpochModel& m) {
        return m.routeEpoch == routeEpoch &&
               m.processingMode ==
                   AcousticEchoCancellationEpochModel::ProcessingMode::adaptiveNeural;
    });
}

}  // namespace

// ----- Model selection -----

std::expected<AcousticEchoCancellationEstimate, AcousticEchoCancellationRejectionReason>
AcousticEchoCancellationRenderer::estimateResultForBackend(
    std::span<const float> system, std::span<const float> microphone,
    const std::optional<AcousticEchoClockModel>& clockAlignment) {
    constexpr std::int64_t kRate = 16000;
    // With a clock model the signals are only correlated for a delay, and no FIR is solved.
    // selectModels turns such an estimate into an adaptive model, which is why the coefficients
    // stay empty and the gain is 0.
    if (clockAlignment) {
        // Divides by the same rate that decodePair used to resample the reference. A lag of 0.05 s
        // at 100 ppm becomes 0.05 / 0.9999, about 0.050005 s.
        const double hint =
            clockAlignment->lagAtEpochStartSeconds / (1.0 - clockAlignment->driftPPM / 1e6);
        const auto seed =
            AcousticEchoCancellation::correlationSeedResult(system, microphone, kRate, hint);
        if (!seed) return std::unexpected(seed.error());
        return AcousticEchoCancellationEstimate{seed->baseDelay, {}, seed->correlation, 0.0f};
    }

    const auto seed =
        AcousticEchoCancellation::correlationSeedResult(system, microphone, kRate, std::nullopt);
    if (!seed) return std::unexpected(seed.error());
    // The fit runs on the signals returned with the seed, not on the input spans, together with
    // the seed's own base delay.
    auto taps = AcousticEchoCancellation::fitFIR(seed->system, seed->microphone, seed->baseDelay,
                                                 firLength);
    if (!taps) return std::unexpected(taps.error());
    const float energy = echo_math::dotProduct(taps->data(), taps->data(), taps->size());
    // The Euclidean norm of the taps serves as the echo path's gain. The clamp stops a negative
    // value from reaching the square root but lets NaN through, so the finite check must come
    // before the limits, where every comparison with NaN would be false.
    const float norm = std::sqrt(std::max(energy, 0.0f));
    if (!std::isfinite(norm)) return std::unexpected(Reason::firNonfiniteSolution);
    if (norm < minimumFilterNorm) return std::unexpected(Reason::gainBelowSafeMinimum);
    if (norm > maximumFilterNorm) return std::unexpected(Reason::gainAboveSafeMaximum);
    // A norm of 0.1 gives -20 dB. The floor of 1e-6 keeps the logarithm away from zero.
    const float gainDb = 20.0f * std::log10(std::max(norm, 1e-6f));
    return AcousticEchoCancellationEstimate{seed->baseDelay, std::move(*taps), seed->correlation,
                                            gainDb};
}

std::vector<AcousticEchoCancellationAnalysisInterval>
AcousticEchoCancellationRenderer::analysisIntervals(
    const std::vector<EchoCancellationEpoch>& epochs, double systemDestinationStartSeconds,
    double systemDurationSeconds, double microphoneDestinationStartSeconds,
    double microphoneDurationSeconds) {
    std::vector<AcousticEchoCancellationAnalysisInterval> intervals;
    // One invalid placement or duration makes the common range meaningless, so no interval is
    // returned at all.
    for (double v : {systemDestinationStartSeconds, systemDurationSeconds,
                     microphoneDestinationStartSeconds, microphoneDurationSeconds}) {
        if (!std::isfinite(v) || v < 0) return intervals;
    }
    // Only time covered by both tracks can be analysed. With the system track at 2 s and the
    // microphone at 3 s, each 100 s long, the common range is 3 to 102 s. An epoch from 0 to 50 s
    // then becomes 3 to 50 s, with offsets of 1 s and 0 s into the tracks and a duration of 47 s.
    const double commonStart =
        std::max(systemDestinationStartSeconds, microphoneDestinationStartSeconds);
    const double commonEnd =
        std::min(systemDestinationStartSeconds + systemDurationSeconds,
                 microphoneDestinationStartSeconds + microphoneDurationSeconds);
    for (const auto& epoch : epochs) {
        if (epoch.startMs < 0 || !(epoch.startMs < epoch.endMs)) continue;
        const double start = std::max(static_cast<double>(epoch.startMs) / 1000.0, commonStart);
        const double end = std::min(static_cast<double>(epoch.endMs) / 1000.0, commonEnd);
        const auto clipped = clippedEpoch(start, end);
        if (!clipped) continue;
        // Offsets and duration come from the clipped epoch's milliseconds rather than from the
        // unrounded start and end, so they agree with the epoch stored beside them.
        const double startSeconds = static_cast<double>(clipped->startMs) / 1000.0;
        intervals.push_back({*clipped, startSeconds - systemDestinationStartSeconds,
                             startSeconds - microphoneDestinationStartSeconds,
                             static_cast<double>(clipped->endMs - clipped->startMs) / 1000.0});
    }
    return intervals;
}

// Keeps the longest intervals, shares out the window budget by length, places the windows and
// returns them in timeline order. Placement leaves room beside each window, because
// fullFitCandidate later takes the fit audio from outside it.
std::vector<AcousticEchoCancellationCandidate> AcousticEchoCancellationRenderer::probeCandidates(
    const std::vector<AcousticEchoCancellationAnalysisInterval>& intervals,
    std::int64_t maximumCount, double durationSeconds) {
    std::vector<AcousticEchoCancellationCandidate> candidates;
    if (maximumCount < 1 || !std::isfinite(durationSeconds) || durationSeconds < 0.1) {
        return candidates;
    }
    std::vector<AcousticEchoCancellationAnalysisInterval> taken;
    for (const auto& interval : intervals) {
        // 51200 frames are 3.2 s. Anything shorter could not hold the 0.1 s tail window used below
        // plus the 3.1 s that a fit needs.
        if (framesOf(interval.durationSeconds) >= 51200) taken.push_back(interval);
    }
    // Longest first, so that the cut to maximumCount drops the shortest intervals; equal lengths
    // go by position in the system track.
    std::ranges::stable_sort(taken, [](const auto& a, const auto& b) {
        if (a.durationSeconds != b.durationSeconds) return a.durationSeconds > b.durationSeconds;
        return a.systemOffsetSeconds < b.systemOffsetSeconds;
    });
    if (static_cast<std::int64_t>(taken.size()) > maximumCount) {
        taken.resize(static_cast<std::size_t>(maximumCount));
    }
    std::vector<std::int64_t> windows(taken.size(), 1);
    // Each interval already has one window. Every further one goes where the duration per window
    // would remain largest. For 60 s and 20 s with a budget of 4, the shares are 30 against 10,
    // then 20 against 10, which ends at 3 and 1 windows. The strict comparison gives ties to the
    // earlier entry.
    for (auto remaining = maximumCount - static_cast<std::int64_t>(taken.size());
         remaining > 0 && !taken.empty(); --remaining) {
        std::size_t best = 0;
        double bestShare = -1;
        for (std::size_t i = 0; i < taken.size(); ++i) {
            const double share = taken[i].durationSeconds / static_cast<double>(windows[i] + 1);
            if (share > bestShare) {
                bestShare = share;
                best = i;
            }
        }
        ++windows[best];
    }
    const std::int64_t windowFrames = framesOf(durationSeconds);
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto& interval = taken[i];
        const std::int64_t frames = framesOf(interval.durationSeconds);
        const std::int64_t count = windows[i];
        // No room for a full window plus the 49600 frames of a fit, so a short window is put at
        // the very end. For a 3.2 s interval it is 0.1 s long at offset 3.1 s, which leaves
        // exactly 49600 frames in front of it.
        if (frames < windowFrames + 49600) {
            const double m = std::min(interval.durationSeconds - 3.0, 0.1);
            for (std::int64_t w = 0; w < count; ++w) {
                candidates.push_back({interval, interval.durationSeconds - m, m});
            }
            continue;
        }
        const double length = std::min(interval.durationSeconds, durationSeconds);
        const double span = static_cast<double>(frames - windowFrames) / kSampleRate;
        for (std::int64_t w = 0; w < count; ++w) {
            // A single window goes to the end, leaving all earlier audio for the fit, and this
            // case also avoids a division by zero. Several are spread evenly from the start to the
            // last possible position: a span of 30 s with four windows gives 0, 10, 20 and 30 s.
            const double offset =
                count == 1 ? span : static_cast<double>(w) * span / static_cast<double>(count - 1);
            candidates.push_back({interval, offset, length});
        }
    }
    // Positions are compared as whole frames, so floating-point noise below a frame does not
    // decide the order. Windows on the same frame put the longer interval first.
    std::ranges::stable_sort(candidates, [](const auto& a, const auto& b) {
        const auto fa = framesOf(a.interval.systemOffsetSeconds + a.offsetSeconds);
        const auto fb = framesOf(b.interval.systemOffsetSeconds + b.offsetSeconds);
        if (fa != fb) return fa < fb;
        return a.interval.durationSeconds > b.interval.durationSeconds;
    });
    return candidates;
}

// Chooses the audio for the FIR fit from the longer side of the probe window, directly next to it
// and never overlapping it. Returns nothing when neither side is long enough.
std::optional<AcousticEchoCancellationCandidate> AcousticEchoCancellationRenderer::fullFitCandidate(
    const AcousticEchoCancellationCandidate& candidate) {
    // 49600 frames are 3.1 s, which is also the shortest signal selectModels accepts for a fit;
    // 608000 frames are 38 s.
    constexpr std::int64_t kMargin = 49600;
    constexpr std::int64_t kLongest = 608000;
    const std::int64_t total = framesOf(candidate.interval.durationSeconds);
    const std::int64_t before = framesOf(candidate.offsetSeconds);
    const std::int64_t length = framesOf(candidate.durationSeconds);
    const std::int64_t after = total - before - length;
    // A tie goes to the side before the window, and the fit ends where the window starts. In a 60
    // s interval with a 10 s window at 45 s, there are 45 s before and 5 s after, so the fit
    // covers 7 to 45 s.
    if (before >= kMargin && before >= std::max<std::int64_t>(after, 0)) {
        const std::int64_t fit = std::min(kLongest, before);
        return AcousticEchoCancellationCandidate{candidate.interval,
                                                 static_cast<double>(before - fit) / kSampleRate,
                                                 static_cast<double>(fit) / kSampleRate};
    }
    // Also reached when the earlier side was long enough but shorter than this one. The fit starts
    // right at the window's end.
    if (after >= kMargin) {
        const std::int64_t fit = std::min(kLongest, after);
        return AcousticEchoCancellationCandidate{candidate.interval,
                                                 static_cast<double>(before + length) / kSampleRate,
                                                 static_cast<double>(fit) / kSampleRate};
    }
    return std::nullopt;
}

// Whole frames make the key exact: windows whose bounds land on the same frames compare equal in
// selectModels even if their seconds differ slightly.
std::pair<std::int64_t, std::int64_t> AcousticEchoCancellationRenderer::fitWindowIdentity(
    double startSeconds, double endSeconds) {
    return {framesOf(startSeconds), framesOf(endSeconds)};
}

// Opens two decoders for this one call. selectModels uses the other overload instead, to reuse its
// decoders across windows.
AcousticEchoCancellationRenderer::Result<AcousticEchoCancellationRenderer::SignalPair>
AcousticEchoCancellationRenderer::decodePair(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack, const media::MediaTime& systemTrackStart,
    const std::shared_ptr<media::AssetTrack>& microphoneTrack,
    const media::MediaTime& microphoneTrackStart,
    const AcousticEchoCancellationCandidate& candidate, std::int64_t maximumFrames,
    const std::optional<AcousticEchoClockModel>& clockAlignment, std::int64_t deadlineMs,
    const Task& task) {
    TrackDecoder system(asset, systemTrack);
    TrackDecoder microphone(asset, microphoneTrack);
    return decodePair(system, systemTrackStart, microphone, microphoneTrackStart, candidate,
                      maximumFrames, clockAlignment, deadlineMs, task);
}

// Reads the same stretch from both tracks and returns it frame by frame aligned, with the
// reference resampled when a clock model is given. An empty pair means that nothing usable was
// there, which is not an error; selectModels then counts zero frames and records too little
// aligned audio.
AcousticEchoCancellationRenderer::Result<AcousticEchoCancellationRenderer::SignalPair>
AcousticEchoCancellationRenderer::decodePair(
    TrackDecoder& systemDecoder, const media::MediaTime& systemTrackStart,
    TrackDecoder& microphoneDecoder, const media::MediaTime& microphoneTrackStart,
    const AcousticEchoCancellationCandidate& candidate, std::int64_t maximumFrames,
    const std::optional<AcousticEchoClockModel>& clockAlignment, std::int64_t deadlineMs,
    const Task& task) {
    const double rate = clockAlignment ? 1.0 - clockAlignment->driftPPM / 1e6 : 1.0;
    if (!std::isfinite(rate) || !(rate > 0))
        return rendererFailure(RendererError::sampleBufferFailed);
    const std::int64_t limit = std::min(framesOf(candidate.durationSeconds), maximumFrames);
    std::int64_t microphoneSpan = limit;
    std::int64_t systemSpan = limit;
    double systemOffset = candidate.offsetSeconds;
    // Microphone time t within the interval corresponds to reference time rate * t, so both the
    // start and the length of the reference read must be scaled. The remaining reference is
    // counted from that scaled start to the interval's end.
    if (clockAlignment) {
        const double available = std::floor(
            (candidate.interval.durationSeconds - rate * candidate.offsetSeconds) * kSampleRate);
        if (!std::isfinite(available) || !(available > 0) || !(available < kTwoPow63)) {
            return SignalPair{};
        }
        const std::int64_t count = std::min(
            affineReferenceSafeOutputFrameCount(static_cast<std::int64_t>(available), rate), limit);
        if (count <= 0) return SignalPair{};
        microphoneSpan = count;
        // The last output frame reads at rate * (count - 1), and the frame above it is needed as
        // well. At rate 0.9999 and count 16000 that is position 15997.4, so frames 0 to 15998 are
        // read, 15999 in all.
        systemSpan =
            static_cast<std::int64_t>(std::ceil(rate * static_cast<double>(count - 1))) + 1;
        systemOffset = rate * candidate.offsetSeconds;
    }
    if (microphoneSpan <= 0 || systemSpan <= 0) return SignalPair{};
    // Interval offsets count from the track's start, so that start is added back. The cap of
    // 976000 frames is 61 s, above the 960000 that selectModels allows for a fit: negative drift
    // needs more reference frames than microphone frames.
    auto system = decodeRange(
        systemDecoder,
        media::MediaTimeRange{
            systemTrackStart + secondsTime(candidate.interval.systemOffsetSeconds + systemOffset),
            framesTime(systemSpan)},
        std::min<std::int64_t>(systemSpan, 976000), deadlineMs, task);
    if (!system) return std::unexpected(system.error());
    auto microphone = decodeRange(
        microphoneDecoder,
        media::MediaTimeRange{
            microphoneTrackStart +
                secondsTime(candidate.interval.microphoneOffsetSeconds + candidate.offsetSeconds),
            framesTime(microphoneSpan)},
        maximumFrames, deadlineMs, task);
    if (!microphone) return std::unexpected(microphone.error());
    if (microphone->empty()) return SignalPair{};
    if (!clockAlignment) {
        // Either decode may come back shorter than asked, so both are cut to the shortest length
        // to keep equal indices aligned.
        const auto n = std::min(
            {static_cast<std::size_t>(microphoneSpan), microphone->size(), system->size()});
        system->resize(n);
        microphone->resize(n);
        return SignalPair{std::move(*system), std::move(*microphone)};
    }
    // The microphone sets the output length. The phase is 0 because the scaled offset already went
    // into the start of the decoded range.
    const auto n = std::min(static_cast<std::size_t>(microphoneSpan), microphone->size());
    if (!AcousticEchoClockAlignment::resampleReferenceInPlace(*system, static_cast<std::int64_t>(n),
                                                              rate, 0.0)) {
        return rendererFailure(RendererError::sampleBufferFailed);
    }
    microphone->resize(n);
    return SignalPair{std::move(*system), std::move(*microphone)};
}

// Builds an adaptive model from a single delay estimate when no linear model can be used. It
// returns nothing if the delay is too doubtful to align by, and the caller then records the
// rejection.
std::optional<AcousticEchoCancellationEpochModel>
AcousticEchoCancellationRenderer::fallbackAdaptiveModel(
    const EchoCancellationEpoch& epoch, const AcousticEchoCancellationEstimate& estimate,
    Reason trigger) {
    // In these two cases a delay was found but the linear filter was unusable. Other reasons give
    // no ground for an adaptive model.
    if (trigger != Reason::gainAboveSafeMaximum && trigger != Reason::heldOutValidationFailed) {
        return std::nullopt;
    }
    // A correlation this weak, of either sign, does not support the delay. The finite check is
    // needed because NaN would pass the comparison.
    if (!std::isfinite(estimate.correlation) || std::fabs(estimate.correlation) < 0.12f) {
        return std::nullopt;
    }
    // Lag in seconds, limited to 2 s either way. A base delay of 1472 gives 1600 / 16000 = 0.1 s.
    const double h = static_cast<double>(estimate.baseDelaySamples + 128) / kSampleRate;
    if (!std::isfinite(h) || std::fabs(h) > 2.0) return std::nullopt;
    // The clock is anchored at the epoch's start with a constant lag and no drift, since one fit
    // cannot show how the lag changes over time.
    return Model{
        epoch, epoch, estimate,
        AcousticEchoClockModel{static_cast<double>(epoch.startMs) / 1000.0, h, 0.0, 0.0, 0},
        Mode::adaptiveNeural};
}

// The higher rank wins. Within a rank the smaller raw value wins, so the result does not depend on
// the order in which rejections arrive.
AcousticEchoCancellationRejectionReason AcousticEchoCancellationRenderer::preferredReason(
    Reason a, Reason b) {
    const int pa = reasonPriority(a);
    const int pb = reasonPriority(b);
    if (pa != pb) return pa > pb ? a : b;
    return rawValue(a) <= rawValue(b) ? a : b;
}

// Works in four stages: probe short windows, model the clock of each epoch from the measured lags,
// rank the probes, then fit the best ones. A decoding error or a missed deadline ends the call
// with an error, while an unsuitable window only updates the reported reason.
AcousticEchoCancellationRenderer::Result<AcousticEchoCancellationRenderer::Selection>
AcousticEchoCancellationRenderer::selectModels(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack, const media::MediaTimeRange& systemRange,
    const std::shared_ptr<media::AssetTrack>& microphoneTrack,
    const media::MediaTimeRange& microphoneRange, double systemDestinationStartSeconds,
    double microphoneDestinationStartSeconds, const std::vector<EchoCancellationEpoch>& epochs,
    const Logger& logger, std::int64_t deadlineMs, const Task& task) {
    Selection selection;
    const auto intervals =
        analysisIntervals(epochs, systemDestinationStartSeconds, systemRange.duration.seconds(),
                          microphoneDestinationStartSeconds, microphoneRange.duration.seconds());
    // Returning before hadIntervals is set lets the caller tell that nothing was eligible from a
    // search that found no model.
    if (intervals.empty()) return selection;
    selection.hadIntervals = true;
    Reason& best = selection.bestReason;
    auto& models = selection.models;

    const std::int64_t selectorStart = task.nowMs();
    // Both decoders are shared by probing, clock refinement and fitting.
    TrackDecoder systemDecoder(asset, systemTrack);
    TrackDecoder microphoneDecoder(asset, microphoneTrack);
    const auto candidates = probeCandidates(intervals, maximumProbeWindows, probeWindowSeconds);
    const std::size_t probed = std::min<std::size_t>(candidates.size(), maximumProbeWindows);

    using Probed = std::pair<AcousticEchoCancellationCandidate, AcousticEchoCancellationProbe>;
    using Observed = std::pair<AcousticEchoCancellationCandidate, AcousticEchoClockObservation>;
    std::vector<Probed> probes;
    std::vector<Observed> observations;

    for (std::size_t i = 0; i < probed; ++i) {
        const auto& candidate = candidates[i];
        if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
        const double window = candidate.durationSeconds;
        const std::int64_t cap = static_cast<std::int64_t>(std::ceil(window * kSampleRate));
        const std::int64_t frames = std::min(framesOf(window), cap);
        std::vector<float> system;
        std::vector<float> microphone;
        if (frames > 0) {
            auto s = decodeRange(
                systemDecoder,
                {systemRange.start +
                     secondsTime(candidate.interval.systemOffsetSeconds + candidate.offsetSeconds),
                 framesTime(frames)},
                std::min<std::int64_t>(frames, 976000), deadlineMs, task);
            if (!s) return std::unexpected(s.error());
            auto m = decodeRange(
                microphoneDecoder,
                {microphoneRange.start + secondsTime(candidate.interval.microphoneOffsetSeconds +
                                                     candidate.offsetSeconds),
                 framesTime(frames)},
                cap, deadlineMs, task);
            if (!m) return std::unexpected(m.error());
            // Without microphone audio both signals stay empty but still go to the probe, so that
            // its error is counted as a reason.
            if (!m->empty()) {
                const auto n = std::min({static_cast<std::size_t>(frames), s->size(), m->size()});
                s->resize(n);
                m->resize(n);
                system = std::move(*s);
                microphone = std::move(*m);
            }
        }
        // Only full-length windows are used to measure lag and correlation. The short tail windows
        // get a power check, yet remain available as starting points for a fit.
        const bool longWindow = window >= probeWindowSeconds;
        if (longWindow) {
            if (const auto lag =
                    AcousticEchoClockAlignment::measureLag(system, microphone, sampleRate)) {
                // The lag is dated to the middle of its window on the timeline. An epoch starting
                // at 30000 ms, an offset of 20 s and a window of 8 s give 30 + 20 + 4 = 54 s.
                observations.push_back(
                    {candidate,
                     {static_cast<double>(candidate.interval.epoch.startMs) / 1000.0 +
                          candidate.offsetSeconds + window / 2.0,
                      lag->lagSeconds, lag->correlation, lag->referenceMeanSquare}});
            }
        }
        const auto probe =
            longWindow ? AcousticEchoCancellation::probe(system, microphone, sampleRate)
                       : AcousticEchoCancellation::powerOnlyProbe(system, microphone, sampleRate);
        if (probe) {
            probes.push_back({candidate, *probe});
        } else {
            best = preferredReason(best, probe.error());
        }
    }

    // Clock models per interval, then one refinement pass each.
    std::vector<std::pair<EchoCancellationEpoch, AcousticEchoClockModel>> clocks;
    // Observations are grouped by epoch because each clock model describes one epoch. An epoch for
    // which no estimate comes back gets no entry and later takes the linear path.
    for (const auto& interval : intervals) {
        std::vector<AcousticEchoClockObservation> own;
        for (const auto& [candidate, observation] : observations) {
            if (candidate.interval.epoch == interval.epoch) own.push_back(observation);
        }
        if (const auto model = AcousticEchoClockAlignment::estimate(
                own, static_cast<double>(interval.epoch.startMs) / 1000.0)) {
            clocks.push_back({interval.epoch, *model});
        }
    }
    // The windows are decoded again with the first model applied, so the lags measured now are
    // what that model left over. If no second estimate or combination results, the first model
    // stays as it is.
    for (auto& [epoch, model] : clocks) {
        if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
        std::vector<AcousticEchoClockObservation> refined;
        for (const auto& [candidate, observation] : observations) {
            if (candidate.interval.epoch != epoch) continue;
            if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
            auto pair = decodePair(
                systemDecoder, systemRange.start, microphoneDecoder, microphoneRange.start,
                candidate,
                static_cast<std::int64_t>(std::ceil(candidate.durationSeconds * kSampleRate)),
                model, deadlineMs, task);
            if (!pair) return std::unexpected(pair.error());
            if (const auto lag = AcousticEchoClockAlignment::measureLag(
                    pair->system, pair->microphone, sampleRate)) {
                // Keeps the first observation's time, so the remaining lag is set against the same
                // point on the timeline.
                refined.push_back({observation.timelineSeconds, lag->lagSeconds, lag->correlation,
                                   lag->referenceMeanSquare});
            }
        }
        if (const auto again =
                AcousticEchoClockAlignment::estimate(refined, model.epochStartSeconds)) {
            if (const auto combined = AcousticEchoClockAlignment::refining(model, *again)) {
                model = *combined;
            }
        }
    }
    // An empty result means that the epoch has no clock model, which later selects the linear
    // backend.
    auto clockOf =
        [&](const EchoCancellationEpoch& epoch) -> std::optional<AcousticEchoClockModel> {
        for (const auto& [e, model] : clocks) {
            if (e == epoch) return model;
        }
        return std::nullopt;
    };
    // A window may fail the probe although its lag was measured. If its epoch has a clock model,
    // it is brought back with the observation's values so that it can still lead to a fit.
    for (const auto& [candidate, observation] : observations) {
        if (!clockOf(candidate.interval.epoch)) continue;
        const bool present =
            std::ranges::any_of(probes, [&](const Probed& p) { return p.first == candidate; });
        if (!present) {
            probes.push_back(
                {candidate, {observation.correlation, observation.referenceMeanSquare}});
        }
    }
    // The order decides which windows use up the few fits: longer windows first, with lengths
    // within 1 ms treated as equal, then stronger correlation of either sign, then a louder
    // reference, then the smaller offset.
    std::ranges::stable_sort(probes, [](const Probed& a, const Probed& b) {
        const double la = a.first.durationSeconds;
        const double lb = b.first.durationSeconds;
        if (std::fabs(la - lb) > 0.001) return la > lb;
        const float ca = std::fabs(a.second.correlation);
        const float cb = std::fabs(b.second.correlation);
        if (ca != cb) return ca > cb;
        if (a.second.referenceMeanSquare != b.second.referenceMeanSquare) {
            return a.second.referenceMeanSquare > b.second.referenceMeanSquare;
        }
        return a.first.offsetSeconds < b.first.offsetSeconds;
    });
    const auto selectorTime = since(task, selectorStart);

    std::chrono::duration<double, std::milli> modelTime{0};
    std::chrono::duration<double, std::milli> validationTime{0};
    std::int64_t fits = 0;
    std::vector<std::tuple<EchoCancellationEpoch, std::int64_t, std::int64_t>> tried;
    for (const auto& [candidate, probe] : probes) {
        // Limits the costly part. The count rises before decoding, so a failed fit uses up the
        // budget too, while windows skipped earlier do not.
        if (fits >= 2) break;
        if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
        const auto fit = fullFitCandidate(candidate);
        if (!fit) {
            best = preferredReason(best, Reason::insufficientAlignedDuration);
            continue;
        }
        const auto& interval = candidate.interval;
        // Middle of the fit audio in timeline milliseconds. An epoch starting at 10000 ms with a
        // fit from 7 s over 38 s gives 10000 + 26000 = 36000. If an accepted model already covers
        // that point, another fit would gain nothing.
        const std::int64_t midpoint =
            interval.epoch.startMs +
            static_cast<std::int64_t>(
                roundHalfAway((fit->offsetSeconds + fit->durationSeconds / 2.0) * 1000.0));
        const bool covered = std::ranges::any_of(models, [&](const Model& m) {
            return m.epoch.startMs <= midpoint && midpoint < m.epoch.endMs;
        });
        if (covered) continue;
        const auto [startFrame, endFrame] =
            fitWindowIdentity(fit->offsetSeconds, fit->offsetSeconds + fit->durationSeconds);
        // Different probe windows can lead to the same fit audio. Remembering the frames prevents
        // a repeat that would spend a fit on an identical result.
        const auto identity = std::make_tuple(interval.epoch, startFrame, endFrame);
        if (std::ranges::find(tried, identity) != tried.end()) continue;
        tried.push_back(identity);
        ++fits;
        const auto clock = clockOf(interval.epoch);

        const std::int64_t decodeStart = task.nowMs();
        // The limit of 960000 frames is 60 s. It does not shorten these fits, which
        // fullFitCandidate keeps to 38 s.
        auto pair = decodePair(systemDecoder, systemRange.start, microphoneDecoder,
                               microphoneRange.start, *fit, 960000, clock, deadlineMs, task);
        modelTime += since(task, decodeStart);
        if (!pair) return std::unexpected(pair.error());
        const std::int64_t n =
            static_cast<std::int64_t>(std::min(pair->system.size(), pair->microphone.size()));
        std::int64_t heldOut = 0;
        // The end of the signal is held back for validation, and each branch leaves at least 48000
        // frames, or 3 s, for the fit. From 9 s on, 6 s are held back; from 3.2 s on, 0.2 s; below
        // that, whatever exceeds 3 s, so 50000 frames hold back 2000.
        if (n >= 144000) {
            heldOut = 96000;
        } else if (n >= 51200) {
            heldOut = 3200;
        } else if (n >= 49600) {
            heldOut = n - 48000;
        } else {
            best = preferredReason(best, Reason::insufficientAlignedDuration);
            continue;
        }
        const auto fitCount = static_cast<std::size_t>(n - heldOut);
        // The estimator sees only the part before the held-out frames. Letting it see more would
        // make the later test meaningless.
        const std::span<const float> fitSystem(pair->system.data(), fitCount);
        const std::span<const float> fitMicrophone(pair->microphone.data(), fitCount);
        const std::int64_t estimateStart = task.nowMs();
        const auto estimate = estimateResultForBackend(fitSystem, fitMicrophone, clock);
        modelTime += since(task, estimateStart);
        if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());

        // With a clock model the epoch goes straight to the adaptive backend. There are no FIR
        // taps to test, so the held-out check is skipped.
        if (estimate && clock) {
            if (isAdaptiveDuplicate(models, interval.epoch)) continue;
            models.push_back(
                {interval.epoch, interval.epoch, *estimate, clock, Mode::adaptiveNeural});
            logger("echo-cancel: model backend=adaptive-neural correlationBucket=" +
                   correlationBucket(estimate->correlation) +
                   " delayMs=" + delayText(estimate->baseDelaySamples) +
                   " driftPpmBucket=" + driftText(clock->driftPPM) +
                   " clockWindows=" + std::to_string(clock->observationCount));
            continue;
        }
        if (estimate) {
            const std::int64_t validationStart = task.nowMs();
            const std::span<const float> allSystem(pair->system.data(),
                                                   static_cast<std::size_t>(n));
            const std::span<const float> allMicrophone(pair->microphone.data(),
                                                       static_cast<std::size_t>(n));
            // Receives the full signals and the index where the held-out part starts, so the
            // filter has the preceding reference as history.
            const bool passed = AcousticEchoCancellation::validatesHeldOutPath(
                allSystem, allMicrophone, n - heldOut, *estimate);
            validationTime += since(task, validationStart);
            if (passed) {
                // The model applies to the whole interval, not just to the stretch it was fitted
                // on.
                const double start = static_cast<double>(interval.epoch.startMs) / 1000.0;
                const auto epoch = clippedEpoch(start, start + interval.durationSeconds);
                if (!epoch) {
                    best = preferredReason(best, Reason::heldOutValidationFailed);
                    continue;
                }
                // No clock model is stored, so renderInvertedReference reads the reference at rate
                // 1.
                models.push_back(
                    {*epoch, interval.epoch, *estimate, std::nullopt, Mode::linearFIR});
                const double intervalStart = static_cast<double>(interval.epoch.startMs) / 1000.0;
                const double intervalEnd = static_cast<double>(interval.epoch.endMs) / 1000.0;
                logger("echo-cancel: model correlationBucket=" +
                       correlationBucket(estimate->correlation) +
                       " referencePowerBucket=" + powerBucket(probe.referenceMeanSquare) +
                       " gainBucket=" + gainBucket(estimate->echoGainDb) +
                       " delayMs=" + delayText(estimate->baseDelaySamples) +
                       " driftPpmBucket=none clockWindows=0 distributedValidation=0of0" +
                       " applicationStartBucket=" + positionBucket(intervalStart) +
                       " applicationEndBucket=" + positionBucket(intervalEnd) +
                       " selectedOffsetBucket=" +
                       positionBucket(interval.systemOffsetSeconds + candidate.offsetSeconds) +
                       " selectedDurationBucket=" + lengthBucket(fit->durationSeconds));
                continue;
            }
            // The taps failed on unseen audio, but the delay may still hold, so the epoch can go
            // to the adaptive backend if the correlation is strong enough.
            const auto fallback =
                fallbackAdaptiveModel(interval.epoch, *estimate, Reason::heldOutValidationFailed);
            if (!fallback) {
                best = preferredReason(best, Reason::heldOutValidationFailed);
                continue;
            }
            if (isAdaptiveDuplicate(models, interval.epoch)) continue;
            models.push_back(*fallback);
            logger(
                "echo-cancel: model backend=adaptive-neural alignment=single-fit-zero-drift "
                "trigger=held-out-validation-failed correlationBucket=" +
                correlationBucket(estimate->correlation) +
                " delayMs=" + delayText(estimate->baseDelaySamples) + " clockWindows=0");
            continue;
        }
        // A rejected gain returns only a reason, without the delay, so the correlation is run
        // again on the same fit audio to get it back. The taps stay empty.
        if (estimate.error() == Reason::gainAboveSafeMaximum) {
            const auto seed = AcousticEchoCancellation::correlationSeedResult(
                fitSystem, fitMicrophone, sampleRate, std::nullopt);
            std::optional<Model> fallback;
            if (seed) {
                fallback = fallbackAdaptiveModel(
                    interval.epoch,
                    AcousticEchoCancellationEstimate{seed->baseDelay, {}, seed->correlation, 0.0f},
                    Reason::gainAboveSafeMaximum);
            }
            // A fallback exists only if the seed succeeded, so the seed can be read in the log
            // line below.
            if (!fallback) {
                best = preferredReason(best, Reason::gainAboveSafeMaximum);
                continue;
            }
            if (isAdaptiveDuplicate(models, interval.epoch)) continue;
            models.push_back(*fallback);
            logger(
                "echo-cancel: model backend=adaptive-neural alignment=single-fit-zero-drift "
                "trigger=gain-above-safe-maximum correlationBucket=" +
                correlationBucket(seed->correlation) + " delayMs=" + delayText(seed->baseDelay) +
                " clockWindows=0");
            continue;
        }
        // Any other failure only updates the reason, and the next ranked probe gets its turn.
        best = preferredReason(best, estimate.error());
    }

    // Logged even when no model was found. Times go out as buckets, and fits counts attempts
    // rather than accepted models.
    logger("echo-cancel: selection eligibleEpochs=" + std::to_string(intervals.size()) +
           " probes=" + std::to_string(probed) + " fits=" + std::to_string(fits) +
           " selectorMsBucket=" + std::string(durationBucket(selectorTime)) +
           " modelMsBucket=" + std::string(durationBucket(modelTime)) +
           " validationMsBucket=" + std::string(durationBucket(validationTime)));
    return selection;
}

}  // namespace zelvar::audio
