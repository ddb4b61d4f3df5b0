/*
 * Estimates how far the microphone stream lags the system stream and tracks how steady that
 * estimate is. Incoming chunks are stored per source, old ones are trimmed, and once enough frames
 * have passed a window common to both sources is cut out and checked for overlap, coverage,
 * activity and correlation. An evaluated window ends in either acceptance or rejection, and those
 * two steps update the run counters and the last reliable lag from which phase, stationarity and
 * drift follow. Chunks of one source must arrive in frame order, because the last one stored is
 * taken as that source's end.
 */
#include "ZelvarAudioSupport/PairedSourceLagAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

namespace {

using detail::roundedSaturating;
using detail::saturatingAdd;

using Confidence = PairedSourceSyncConfidence;
using Activity = PairedSourceSyncActivity;
using Reason = PairedSourceSyncRejectionReason;

// Lower bound for the energy product under the square root; without it, two silent blocks would
// divide zero by zero.
constexpr float kCorrelationFloor = 1e-12f;
// A magnitude below 0.08 is low and gets the window rejected, 0.08 up to 0.2 is medium, and 0.2 or
// more is high.
constexpr float kLowCorrelation = 0.08f;
constexpr float kHighCorrelation = 0.2f;
// Limits on the mean square, not the amplitude: 1e-7 matches an RMS of about 0.0003 and 1e-5 one
// of about 0.003.
constexpr float kSilentMeanSquare = 1e-7f;
constexpr float kLowMeanSquare = 1e-5f;
constexpr double kStableDriftPpm = 1000;
constexpr double kModerateDriftPpm = 5000;

// Counters stop at the largest 64-bit value instead of overflowing.
void bump(std::int64_t& counter) { counter = saturatingAdd(counter, 1); }

// An empty source counts as ending at 0, so it cannot push the latest frame ahead of the other
// source.
std::int64_t lastEnd(const std::vector<PairedSourceLagAnalysis::TimedChunk>& chunks) {
    return chunks.empty() ? 0 : chunks.back().endFrame();
}

// Milliseconds of a frame count at 16000 per second, rounded half away from zero.
std::int64_t framesToMs(std::int64_t frames) {
    return roundedSaturating(static_cast<double>(frames) * 1000.0 /
                             static_cast<double>(PairedSourceLagAnalysis::sampleRate));
}

}  // namespace

// The end is exclusive: 160 samples starting at frame 1600 end at 1760, where the next chunk may
// begin.
std::int64_t PairedSourceLagAnalysis::TimedChunk::endFrame() const {
    return saturatingAdd(startFrame, static_cast<std::int64_t>(samples.size()));
}

PairedSourceLagAnalysis::PairedSourceLagAnalysis(std::int64_t routeGeneration)
    : routeGeneration_(routeGeneration) {}

std::optional<PairedSourceSyncEvidenceSnapshot> PairedSourceLagAnalysis::consume(
    RecorderSourceKind source, std::int64_t routeGeneration, std::int64_t writerStartFrame,
    std::vector<float> samples) {
    // Chunks of another route are dropped before they are stored, so a lag is never measured
    // across two routes.
    if (routeGeneration != routeGeneration_) return std::nullopt;
    auto& list = source == RecorderSourceKind::microphone ? microphone_ : system_;
    list.push_back(TimedChunk{writerStartFrame, std::move(samples)});

    // The later end of both sources drives trimming and pacing, so a source that has stopped still
    // loses its old chunks while the other goes on.
    const std::int64_t latestFrame = std::max(lastEnd(microphone_), lastEnd(system_));
    trim(latestFrame);

    // The chunk is already stored at this point; only the analysis is put off. The first accepted
    // call has no earlier analysis to wait for and goes straight on.
    if (lastAnalysisAtFrame_ && latestFrame - *lastAnalysisAtFrame_ < analysisIntervalFrames) {
        return std::nullopt;
    }
    // Set before the outcome is known, so a rejected window also waits a full interval before the
    // next try.
    lastAnalysisAtFrame_ = latestFrame;
    return analyze();
}

// Removes a chunk only when all of it lies at or before the cutoff. With a cutoff of 1000, a chunk
// covering 900 to 1000 goes, while one covering 900 to 1001 stays whole, so somewhat more than the
// retention span may be held.
void PairedSourceLagAnalysis::trim(std::int64_t latestFrame) {
    const std::int64_t cutoff = std::max<std::int64_t>(0, latestFrame - retentionFrames);
    const auto expired = [cutoff](const TimedChunk& chunk) { return chunk.endFrame() <= cutoff; };
    std::erase_if(microphone_, expired);
    std::erase_if(system_, expired);
}

// Counts stored samples rather than distinct frames, so overlapping chunks count more than once.
std::int64_t PairedSourceLagAnalysis::retainedSampleCount() const {
    std::int64_t count = 0;
    for (const auto* list : {&microphone_, &system_}) {
        for (const auto& chunk : *list) {
            count = saturatingAdd(count, static_cast<std::int64_t>(chunk.samples.size()));
        }
    }
    return count;
}

PairedSourceSyncEvidenceSnapshot PairedSourceLagAnalysis::analyze() {
    bump(windowsEvaluated_);
    // These exits come before any activity is measured, so `silent` here is a placeholder and not
    // a finding.
    const auto overlapMissing = [this] {
        return reject(Reason::insufficientOverlap, Confidence::none, Activity::silent,
                      Activity::silent);
    };

    // Must come first, since back() on an empty vector is undefined.
    if (microphone_.empty() || system_.empty()) return overlapMissing();

    const std::int64_t micEnd = microphone_.back().endFrame();
    const std::int64_t sysEnd = system_.back().endFrame();
    // Both ends are at least 0 (positions are never negative), so the difference fits.
    if (std::llabs(micEnd - sysEnd) > maximumEndDifferenceFrames) return overlapMissing();

    // The window ends where the shorter source ends, so that both can fill it: ends of 48000 and
    // 47000 give 47000. Early in a recording the start is held at 0 and the window may be shorter
    // than windowFrames.
    const std::int64_t end = std::min(micEnd, sysEnd);
    const std::int64_t start = std::max<std::int64_t>(0, end - windowFrames);
    if (end - start < shortestWindowFrames) return overlapMissing();

    const Materialized mic = materialize(microphone_, start, end);
    const Materialized sys = materialize(system_, start, end);
    // Coverage is judged against the actual window length, so a short early window needs
    // proportionally fewer real frames.
    const auto required =
        static_cast<std::int64_t>(static_cast<double>(end - start) * requiredCoverage);
    if (mic.covered < required || sys.covered < required) return overlapMissing();

    const Activity referenceActivity = activity(sys.samples);
    const Activity microphoneActivity = activity(mic.samples);
    // Only a silent system signal, the reference, rejects here. A quiet microphone goes on and is
    // left to the correlation to judge.
    if (referenceActivity == Activity::silent) {
        return reject(Reason::referenceInactive, Confidence::none, referenceActivity,
                      microphoneActivity);
    }

    const CoarseLag lag = coarseLag(sys.samples, mic.samples);
    // Relies on the confidence values being declared in rising order; medium is enough to be
    // accepted.
    if (lag.confidence < Confidence::medium) {
        return reject(Reason::confidenceLow, lag.confidence, referenceActivity,
                      microphoneActivity);
    }
    return accept(start, end, lag, referenceActivity, microphoneActivity);
}

PairedSourceSyncEvidenceSnapshot PairedSourceLagAnalysis::accept(std::int64_t start,
                                                                 std::int64_t end,
                                                                 const CoarseLag& lag,
                                                                 Activity referenceActivity,
                                                                 Activity microphoneActivity) {
    // Copied before the member is overwritten below; stationarity and drift both compare against
    // the old lag.
    const std::optional<std::int64_t> previousLag = lastReliableLagMs_;
    auto stationarity = PairedSourceSyncStationarity::unknown;
    bool moved = false;
    // The previous lag survives rejections, so after a gap the comparison is still with the last
    // accepted window. Without one, stationarity stays unknown but the window still counts towards
    // the run.
    if (!previousLag) {
        bump(consecutiveReliable_);
    } else if (std::llabs(lag.lagMs - *previousLag) <= stableLagToleranceMs) {
        stationarity = PairedSourceSyncStationarity::stable;
        bump(consecutiveReliable_);
    } else {
        stationarity = PairedSourceSyncStationarity::moving;
        // The jump itself is the first window of a new run, at the new lag.
        consecutiveReliable_ = 1;
        moved = true;
    }
    consecutiveRejected_ = 0;
    everReliable_ = true;
    lastReliableLagMs_ = lag.lagMs;

    auto drift = PairedSourceSyncDrift::unknown;
    // The window end must have moved forward, otherwise the elapsed time below would be zero or
    // negative; drift then stays unknown.
    if (previousLag && lastReliableEndFrame_ && *lastReliableEndFrame_ < end) {
        const double elapsedMs = static_cast<double>(end - *lastReliableEndFrame_) * 1000.0 /
                                 static_cast<double>(sampleRate);
        // Lag change over elapsed time in parts per million: 10 ms over 5000 ms is 2000, which is
        // moderate, while 1 ms over the same time is 200, which is stable.
        const double ppm =
            static_cast<double>(std::llabs(lag.lagMs - *previousLag)) / elapsedMs * 1000000.0;
        if (ppm < kStableDriftPpm) {
            drift = PairedSourceSyncDrift::stable;
        } else if (ppm < kModerateDriftPpm) {
            drift = PairedSourceSyncDrift::moderate;
        } else {
            drift = PairedSourceSyncDrift::high;
        }
    }
    lastReliableEndFrame_ = end;

    auto phase = PairedSourceSyncPhase::searching;
    // A window whose lag has just moved cannot lock, whatever the length of the run. The counter
    // grows with each locked window, not just on entering the locked phase.
    if (!moved && consecutiveReliable_ >= runToLock) {
        bump(lockedWindows_);
        phase = PairedSourceSyncPhase::locked;
    }

    // Taken after the counters are updated, so the snapshot already includes this window.
    auto snapshot = baseSnapshot(phase);
    snapshot.lagBucketMs = lagBucketMs(lag.lagMs);
    snapshot.confidence = lag.confidence;
    snapshot.referenceActivity = referenceActivity;
    snapshot.microphoneActivity = microphoneActivity;
    snapshot.stationarity = stationarity;
    snapshot.drift = drift;
    snapshot.lastRealEvidenceRange = PairedSourceSyncMediaRange{framesToMs(start), framesToMs(end)};
    return snapshot;
}

// Ends the reliable run but keeps the last reliable lag, which a later accepted window is compared
// with. Stationarity, drift and the evidence range are left at the snapshot's defaults.
PairedSourceSyncEvidenceSnapshot PairedSourceLagAnalysis::reject(Reason reason,
                                                                 Confidence confidence,
                                                                 Activity referenceActivity,
                                                                 Activity microphoneActivity) {
    bump(rejectedWindows_);
    bump(consecutiveRejected_);
    consecutiveReliable_ = 0;

    auto phase = PairedSourceSyncPhase::searching;
    // Tested first, so a long series of rejections is unreliable even if a lag was once found;
    // holdover covers only the shorter gaps after a reliable window.
    if (consecutiveRejected_ >= rejectionsToUnreliable) {
        phase = PairedSourceSyncPhase::unreliable;
    } else if (everReliable_) {
        phase = PairedSourceSyncPhase::holdover;
    }

    auto snapshot = baseSnapshot(phase);
    // Reports the last accepted lag; the estimate from the rejected window is not passed on.
    if (lastReliableLagMs_) snapshot.lagBucketMs = lagBucketMs(*lastReliableLagMs_);
    snapshot.confidence = confidence;
    snapshot.referenceActivity = referenceActivity;
    snapshot.microphoneActivity = microphoneActivity;
    snapshot.lastRejectionReason = reason;
    return snapshot;
}

PairedSourceSyncEvidenceSnapshot PairedSourceLagAnalysis::baseSnapshot(
    PairedSourceSyncPhase phase) const {
    PairedSourceSyncEvidenceSnapshot snapshot;
    snapshot.phase = phase;
    snapshot.routeGeneration = routeGeneration_;
    snapshot.windowsEvaluated = windowsEvaluated_;
    snapshot.lockedWindows = lockedWindows_;
    snapshot.rejectedWindows = rejectedWindows_;
    snapshot.consecutiveReliableWindows = consecutiveReliable_;
    snapshot.consecutiveRejectedWindows = consecutiveRejected_;
    snapshot.retainedSampleCount = retainedSampleCount();
    return snapshot;
}

// Lays the chunks out on one continuous window and leaves gaps as zeros. For a window of 100 to
// 200, a chunk covering 150 to 250 fills the second half and gives 50 covered frames.
PairedSourceLagAnalysis::Materialized PairedSourceLagAnalysis::materialize(
    const std::vector<TimedChunk>& chunks, std::int64_t start, std::int64_t end) {
    Materialized result;
    if (end <= start) return result;
    const auto length = static_cast<std::size_t>(end - start);
    result.samples.assign(length, 0.0f);
    // Marks frames instead of adding up lengths, so overlapping chunks cannot inflate the
    // coverage. Where chunks overlap, the one stored later wins.
    std::vector<bool> marked(length, false);
    for (const auto& chunk : chunks) {
        const std::int64_t from = std::max(chunk.startFrame, start);
        const std::int64_t to = std::min(chunk.endFrame(), end);
        // Skips chunks outside the window and empty ones; the copy below needs a positive length.
        if (from >= to) continue;
        const auto source = chunk.samples.begin() + (from - chunk.startFrame);
        std::copy(source, source + (to - from), result.samples.begin() + (from - start));
        std::fill(marked.begin() + (from - start), marked.begin() + (to - start), true);
    }
    result.covered = std::count(marked.begin(), marked.end(), true);
    return result;
}

// Shrinks the signal to one mean per block, which makes the lag search cheaper at the cost of
// resolution. An incomplete last block is dropped: 10 samples with a factor of 4 give 2 means.
std::vector<float> PairedSourceLagAnalysis::blockAverage(std::span<const float> samples,
                                                         std::int64_t factor) {
    if (factor <= 0 || static_cast<std::int64_t>(samples.size()) < factor) return {};
    const auto blockSize = static_cast<std::size_t>(factor);
    const std::size_t blocks = samples.size() / blockSize;
    std::vector<float> means(blocks);
    const auto divisor = static_cast<float>(factor);
    for (std::size_t block = 0; block < blocks; ++block) {
        float sum = 0;
        for (std::size_t i = 0; i < blockSize; ++i) sum += samples[block * blockSize + i];
        means[block] = sum / divisor;
    }
    return means;
}

// Slides the two block series against each other and keeps the shift with the strongest normalized
// correlation. A positive shift means the microphone carries the sound later: with 100 blocks and
// j = 3, system blocks 0 to 96 are compared with microphone blocks 3 to 99.
PairedSourceLagAnalysis::CoarseLag PairedSourceLagAnalysis::coarseLag(
    std::span<const float> system, std::span<const float> microphone) {
    const std::vector<float> s = blockAverage(system, blockLength);
    const std::vector<float> m = blockAverage(microphone, blockLength);
    const auto n = static_cast<std::int64_t>(std::min(s.size(), m.size()));

    std::int64_t bestLag = 0;
    float bestR = 0;
    for (std::int64_t j = -maximumLagBlocks; j <= maximumLagBlocks; ++j) {
        const std::int64_t overlap = n - std::llabs(j);
        // Very short overlaps can correlate by chance. If no shift has enough blocks, bestR stays
        // 0 and the confidence comes out low.
        if (overlap < minimumOverlapBlocks) continue;
        const std::int64_t sOffset = std::max<std::int64_t>(-j, 0);
        const std::int64_t mOffset = std::max<std::int64_t>(j, 0);
        float sm = 0;
        float ss = 0;
        float mm = 0;
        for (std::int64_t t = 0; t < overlap; ++t) {
            const float a = s[static_cast<std::size_t>(sOffset + t)];
            const float b = m[static_cast<std::size_t>(mOffset + t)];
            sm += a * b;
            ss += a * a;
            mm += b * b;
        }
        // Dividing by the energies makes the score independent of the level of either source, so a
        // quiet microphone can still match.
        const float r = sm / std::sqrt(std::max(kCorrelationFloor, ss * mm));
        // Strictly larger only: ties keep the earlier, more negative lag.
        if (std::fabs(r) > std::fabs(bestR)) {
            bestR = r;
            bestLag = j;
        }
    }

    CoarseLag result;
    result.lagMs =
        roundedSaturating(static_cast<double>(bestLag) * 1000.0 / static_cast<double>(blocksPerSecond));
    result.correlation = bestR;
    // The sign is ignored, so an inverted signal counts too: a correlation of -0.3 is high
    // confidence.
    const float magnitude = std::fabs(bestR);
    if (magnitude < kLowCorrelation) {
        result.confidence = Confidence::low;
    } else if (magnitude < kHighCorrelation) {
        result.confidence = Confidence::medium;
    } else {
        result.confidence = Confidence::high;
    }
    return result;
}

PairedSourceSyncActivity PairedSourceLagAnalysis::activity(std::span<const float> samples) {
    // Also keeps the division below from having a zero divisor.
    if (samples.empty()) return Activity::silent;
    float sumOfSquares = 0;
    for (const float sample : samples) sumOfSquares += sample * sample;
    const float meanSquare = sumOfSquares / static_cast<float>(samples.size());
    if (meanSquare < kSilentMeanSquare) return Activity::silent;
    if (meanSquare < kLowMeanSquare) return Activity::low;
    return Activity::active;
}

// Nearest multiple of 10 with halves away from zero: 14 gives 10, 15 gives 20 and -15 gives -20.
std::int64_t PairedSourceLagAnalysis::lagBucketMs(std::int64_t lagMs) {
    return roundedSaturating(static_cast<double>(lagMs) / 10.0) * 10;
}

}  // namespace zelvar::audio
