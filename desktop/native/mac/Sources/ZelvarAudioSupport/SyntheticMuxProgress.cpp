/*
 * Decides when a track that receives no real audio may be advanced with synthetic silence, and
 * keeps the positions and total length of that silence. The two policies are stateless tests over
 * counters and flags passed in by the caller, while the state structs remember where the next
 * chunk starts. On the microphone side, the duration accepted by the state can be fed back to the
 * policy, which subtracts it from the observed gap.
 */
#include "ZelvarAudioSupport/SyntheticMuxProgress.h"

#include <cmath>
#include <limits>

namespace zelvar::audio {

void SyntheticMuxDuration::add(std::int64_t frames, double sampleRate) {
    if (frames <= 0 || !std::isfinite(sampleRate) || sampleRate <= 0) return;
    // Summing seconds rather than frames lets calls with different rates share one total: 480
    // frames at 48000 and 441 frames at 44100 each add 0.01.
    seconds += static_cast<double>(frames) / sampleRate;
}

std::int64_t SyntheticMuxDuration::milliseconds() const {
    // Rounding applies to the whole sum, not to each addition, so a total of one frame at 48000 Hz
    // (about 0.02 ms) reports 1.
    const double ms = std::ceil(seconds * 1000.0);
    // 2^63 and above (and NaN) cannot be converted to a signed 64-bit value.
    if (!(ms < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

bool SystemMuxProgressPolicy::shouldAdvance(std::int64_t systemAcceptedSampleFrames,
                                            std::int64_t micAcceptedSampleFrames, bool hasMicCursor,
                                            bool writerIsWriting, bool isFrozenForRealSource) {
    return systemAcceptedSampleFrames == 0 && micAcceptedSampleFrames > 0 && hasMicCursor &&
           writerIsWriting && !isFrozenForRealSource;
}

void SystemMuxProgressState::observeRealSourceProgress(const MediaTime& endPTS, std::int64_t atMs) {
    if (atMs < 0 || !endPTS.isNumeric()) return;
    // A buffer that ends no later than the latest one seen does not renew the freeze, so repeated
    // or late buffers cannot prolong it.
    if (latestObservedRealEndPTS && !(endPTS > *latestObservedRealEndPTS)) return;
    latestObservedRealEndPTS = endPTS;
    realSourceFreezeRenewedAtMs = atMs;
}

bool SystemMuxProgressState::holdsSyntheticProgress(std::int64_t atMs, std::int64_t timeoutMs) {
    if (timeoutMs > 0 && atMs >= 0 && realSourceFreezeRenewedAtMs) {
        const std::int64_t renewed = *realSourceFreezeRenewedAtMs;
        // A time before the renewal still counts as frozen. With a renewal at 1000 and a timeout
        // of 500, 1499 holds and 1500 does not.
        if (atMs < renewed || atMs - renewed < timeoutMs) return true;
    }
    // Also reached with a negative time or a timeout of zero or less, which therefore end a
    // running freeze. latestObservedRealEndPTS survives, so observeRealSourceProgress needs a
    // later end to start a new one.
    realSourceFreezeRenewedAtMs.reset();
    return false;
}

void SystemMuxProgressState::reset() { *this = SystemMuxProgressState(); }

bool MicMuxProgressPolicy::shouldAdvance(
    AudioTrackState microphoneState, bool microphoneRecoveryEpisodeIsActive,
    bool microphoneRecoveryEpisodeIsRouteRearm, bool microphoneInputRetainedForPhysicalRouteRearm,
    bool microphoneSourceTransactionPending, std::int64_t microphoneAcceptedSampleFrames,
    AudioTrackState systemState, std::int64_t systemAcceptedSampleFrames, bool hasMicrophoneCursor,
    bool writerIsWriting, bool writerHasError) {
    if (microphoneAcceptedSampleFrames <= 0) return false;
    bool qualifies = false;
    switch (microphoneState) {
        case AudioTrackState::healthy:
            qualifies = true;
            break;
        case AudioTrackState::recovering:
            // A pending source transaction is enough by itself. Otherwise an episode must be
            // active, and one that is a route rearm also needs the retained input.
            qualifies = microphoneSourceTransactionPending ||
                        (microphoneRecoveryEpisodeIsActive &&
                         (!microphoneRecoveryEpisodeIsRouteRearm ||
                          microphoneInputRetainedForPhysicalRouteRearm));
            break;
        case AudioTrackState::unavailable:
            qualifies = microphoneInputRetainedForPhysicalRouteRearm;
            break;
        case AudioTrackState::disabled:
        case AudioTrackState::starting:
            qualifies = false;
            break;
    }
    return qualifies && systemState == AudioTrackState::healthy && systemAcceptedSampleFrames > 0 &&
           hasMicrophoneCursor && writerIsWriting && !writerHasError;
}

std::optional<double> MicMuxProgressPolicy::unpacedObservedGapSeconds(
    std::optional<double> observedGapSeconds,
    const std::optional<MediaTime>& acceptedSyntheticDuration) {
    if (!observedGapSeconds) return std::nullopt;
    if (!acceptedSyntheticDuration) return observedGapSeconds;
    const double s = acceptedSyntheticDuration->seconds();
    // No value means the remainder is unknown, unlike the 0.0 below, which means the gap is
    // covered. A gap of 5.0 with 3 seconds accepted leaves 2.0; with 6 seconds accepted it leaves
    // 0.0.
    if (!std::isfinite(s) || s < 0) return std::nullopt;
    const double rest = *observedGapSeconds - s;
    if (std::isnan(rest) || rest < 0) return 0.0;
    return rest;
}

std::optional<MediaTime> MicMuxProgressPolicy::nextChunkDuration(const MediaTime& remaining) {
    // With 2.5 seconds remaining the result is one second; with 0.5 there is none, so a shorter
    // tail gets no chunk.
    if (!remaining.isNumeric() || remaining < chunkDuration()) return std::nullopt;
    return chunkDuration();
}

std::optional<MediaTime> MicMuxProgressState::acceptedDuration() const {
    if (!startPTS || !nextPTS) return std::nullopt;
    return *nextPTS - *startPTS;
}

bool MicMuxProgressState::recordAccepted(const MediaTime& chunkStartPTS,
                                         const MediaTime& chunkEndPTS) {
    if (!chunkStartPTS.isNumeric() || !chunkEndPTS.isNumeric()) return false;
    if (!(chunkEndPTS > chunkStartPTS)) return false;
    // The match is exact, without tolerance: after a chunk from 10 to 11 the next must start at
    // 11. This makes nextPTS minus startPTS equal the sum of the chunks, as acceptedDuration
    // relies on. The checks precede the writes, so a refused chunk changes nothing.
    if (nextPTS && !(chunkStartPTS == *nextPTS)) return false;
    if (!startPTS) startPTS = chunkStartPTS;
    nextPTS = chunkEndPTS;
    return true;
}

void MicMuxProgressState::reset() { *this = MicMuxProgressState(); }

}  // namespace zelvar::audio
