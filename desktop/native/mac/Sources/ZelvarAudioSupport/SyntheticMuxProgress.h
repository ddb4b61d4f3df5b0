// Synthetic silence that keeps both tracks of the recording moving together when one source
// delivers nothing: the system track is advanced behind the microphone track in a recording that
// so far has only microphone audio, and the microphone track behind the system track during a
// microphone outage. The engine owns one of each state and uses them on its state queue.
#pragma once

#include <cstdint>
#include <optional>

#include "ZelvarAudioSupport/MicInputPolicy.h"
#include "zelvar/platform/media/media_time.h"

namespace zelvar::audio {

using platform::media::MediaTime;

// Total synthetic silence given to the system track ("systemSyntheticMuxDurationMs").
struct SyntheticMuxDuration {
    double seconds = 0;

    // Adds frames / sampleRate seconds; nothing unless frames > 0 and the rate is finite and
    // positive.
    void add(std::int64_t frames, double sampleRate);
    // seconds x 1000 rounded up, or the largest signed 64-bit value when that does not fit.
    std::int64_t milliseconds() const;
};

struct SystemMuxProgressPolicy {
    static constexpr std::int64_t liveLagMs = 250;
    static constexpr double maximumChunkSeconds = 1.0;
    static constexpr int maximumLiveChunksPerInvocation = 4;
    static constexpr int maximumStopChunksPerInvocation = 6;

    static bool shouldAdvance(std::int64_t systemAcceptedSampleFrames,
                              std::int64_t micAcceptedSampleFrames, bool hasMicCursor,
                              bool writerIsWriting, bool isFrozenForRealSource);
};

struct SystemMuxProgressState {
    std::optional<MediaTime> nextPTS;
    std::optional<MediaTime> latestObservedRealEndPTS;
    std::optional<std::int64_t> realSourceFreezeRenewedAtMs;

    explicit SystemMuxProgressState(std::optional<MediaTime> nextPTS = std::nullopt)
        : nextPTS(nextPTS) {}

    void recordAccepted(const MediaTime& endPTS) { nextPTS = endPTS; }
    // Real system audio reached `endPTS` at `atMs`: renews the freeze of synthetic progress.
    void observeRealSourceProgress(const MediaTime& endPTS, std::int64_t atMs);
    // True while real progress was seen less than `timeoutMs` ago; the first test after that
    // ends the freeze for good.
    bool holdsSyntheticProgress(std::int64_t atMs, std::int64_t timeoutMs);
    void reset();
};

struct MicMuxProgressPolicy {
    static constexpr std::int64_t liveLagMs = 3000;
    static constexpr double maximumChunkSeconds = 1.0;
    static constexpr int maximumRecoveryTailChunksPerInvocation = 4;
    static MediaTime chunkDuration() { return MediaTime::make(1, 1); }

    static bool shouldAdvance(AudioTrackState microphoneState,
                              bool microphoneRecoveryEpisodeIsActive,
                              bool microphoneRecoveryEpisodeIsRouteRearm,
                              bool microphoneInputRetainedForPhysicalRouteRearm,
                              bool microphoneSourceTransactionPending,
                              std::int64_t microphoneAcceptedSampleFrames,
                              AudioTrackState systemState, std::int64_t systemAcceptedSampleFrames,
                              bool hasMicrophoneCursor, bool writerIsWriting, bool writerHasError);
    // The part of an observed microphone gap that synthetic chunks have not covered yet.
    static std::optional<double> unpacedObservedGapSeconds(
        std::optional<double> observedGapSeconds,
        const std::optional<MediaTime>& acceptedSyntheticDuration);
    // One second when at least one second remains, else none.
    static std::optional<MediaTime> nextChunkDuration(const MediaTime& remaining);
};

struct MicMuxProgressState {
    std::optional<MediaTime> startPTS;
    std::optional<MediaTime> nextPTS;

    std::optional<MediaTime> acceptedDuration() const;
    // Records a synthetic chunk; chunks must follow one another without gap or overlap.
    bool recordAccepted(const MediaTime& chunkStartPTS, const MediaTime& chunkEndPTS);
    void reset();
};

}  // namespace zelvar::audio
