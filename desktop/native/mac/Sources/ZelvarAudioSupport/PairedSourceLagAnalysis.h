// The lag analysis that the paired-source sync evidence adapter runs on its private serial
// queue: how far the microphone trails the system audio.
//
// Both sources arrive as mono 32-bit float chunks at 16000 samples per second, each placed on
// the writer timeline by the frame of its first sample. The analysis keeps the last 8 s of each
// source, and about once per second of writer time takes the most recent common 3 s window,
// checks that both sources cover at least 90 % of it and that the system audio is not silent,
// and finds the lag by normalized cross-correlation of 4 ms block means (64 samples) over
// ±2 s (±500 blocks, at least 125 overlapping blocks per lag). The system audio is the
// reference: a loudspeaker signal reaching the microphone shows up there later, so a positive
// lag means the microphone trails.
//
// Numerics: block means, correlations and activity levels are summed in 32-bit float, in
// sample order, so results are bit-for-bit reproducible (the build never relaxes float rules).
//
// Each analysis grades its window (reliable, or rejected with a reason), follows the lag from
// window to window (stationarity within 40 ms, drift in parts per million between reliable
// windows), and returns a snapshot for the adapter to publish; the adapter fills in its own
// reservation counters.
//
// Threads: one instance belongs to the adapter's queue; nothing else reads or writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ZelvarAudioSupport/PairedSourceSyncEvidenceSnapshot.h"
#include "ZelvarAudioSupport/SourceSyncEvidence.h"

namespace zelvar::audio {

class PairedSourceLagAnalysis {
public:
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t retentionFrames = 8 * sampleRate;
    static constexpr std::int64_t analysisIntervalFrames = 1 * sampleRate;
    static constexpr std::int64_t windowFrames = 3 * sampleRate;
    static constexpr std::int64_t shortestWindowFrames = 1 * sampleRate;
    static constexpr std::int64_t maximumEndDifferenceFrames = 2 * sampleRate;
    static constexpr double requiredCoverage = 0.9;
    static constexpr std::int64_t blockLength = 64;
    static constexpr std::int64_t blocksPerSecond = sampleRate / blockLength;
    static constexpr std::int64_t maximumLagBlocks = 500;
    static constexpr std::int64_t minimumOverlapBlocks = 125;
    static constexpr std::int64_t stableLagToleranceMs = 40;
    static constexpr std::int64_t runToLock = 3;
    static constexpr std::int64_t rejectionsToUnreliable = 3;

    // One chunk of one source: the writer-timeline frame of its first sample and its samples.
    struct TimedChunk {
        std::int64_t startFrame = 0;
        std::vector<float> samples;

        // startFrame + number of samples, saturating.
        std::int64_t endFrame() const;

        bool operator==(const TimedChunk&) const = default;
    };

    struct Materialized {
        std::vector<float> samples;  // end − start values, 0 where no chunk covers
        std::int64_t covered = 0;    // positions covered by some chunk
    };

    struct CoarseLag {
        std::int64_t lagMs = 0;
        PairedSourceSyncConfidence confidence = PairedSourceSyncConfidence::low;
        float correlation = 0;  // r of the chosen lag

        bool operator==(const CoarseLag&) const = default;
    };

    // A fresh state for `routeGeneration`: nothing retained, every count 0.
    explicit PairedSourceLagAnalysis(std::int64_t routeGeneration = 1);

    std::int64_t routeGeneration() const { return routeGeneration_; }

    // Takes one chunk. A chunk of another route generation is ignored. Returns the snapshot of
    // the analysis it triggered: the first chunk after construction always triggers one, later
    // chunks once the latest frame moved 16000 frames past the previous analysis.
    std::optional<PairedSourceSyncEvidenceSnapshot> consume(RecorderSourceKind source,
                                                            std::int64_t routeGeneration,
                                                            std::int64_t writerStartFrame,
                                                            std::vector<float> samples);
    // Drops the chunks of both sources that end at or before latestFrame − 128000.
    void trim(std::int64_t latestFrame);
    std::int64_t retainedSampleCount() const;
    // One analysis of the retained audio of both sources.
    PairedSourceSyncEvidenceSnapshot analyze();

    // The chunks laid over [start, end): later chunks overwrite earlier ones, gaps stay 0.
    static Materialized materialize(const std::vector<TimedChunk>& chunks, std::int64_t start,
                                    std::int64_t end);
    // Means of `factor` consecutive samples; samples after the last whole block are dropped.
    static std::vector<float> blockAverage(std::span<const float> samples, std::int64_t factor);
    // The lag of `microphone` behind `system` with the largest |r|; ties keep the more
    // negative lag. `none` is never returned.
    static CoarseLag coarseLag(std::span<const float> system, std::span<const float> microphone);
    // Mean square: silent below 1e-7 (or no samples), low below 1e-5, otherwise active.
    static PairedSourceSyncActivity activity(std::span<const float> samples);
    // `lagMs` rounded half away from zero to a multiple of 10.
    static std::int64_t lagBucketMs(std::int64_t lagMs);

private:
    PairedSourceSyncEvidenceSnapshot reject(PairedSourceSyncRejectionReason reason,
                                            PairedSourceSyncConfidence confidence,
                                            PairedSourceSyncActivity referenceActivity,
                                            PairedSourceSyncActivity microphoneActivity);
    PairedSourceSyncEvidenceSnapshot accept(std::int64_t start, std::int64_t end,
                                            const CoarseLag& lag,
                                            PairedSourceSyncActivity referenceActivity,
                                            PairedSourceSyncActivity microphoneActivity);
    PairedSourceSyncEvidenceSnapshot baseSnapshot(PairedSourceSyncPhase phase) const;

    std::int64_t routeGeneration_;
    std::vector<TimedChunk> microphone_;
    std::vector<TimedChunk> system_;
    std::optional<std::int64_t> lastAnalysisAtFrame_;
    std::optional<std::int64_t> lastReliableLagMs_;
    std::optional<std::int64_t> lastReliableEndFrame_;
    std::int64_t consecutiveReliable_ = 0;
    std::int64_t consecutiveRejected_ = 0;
    std::int64_t windowsEvaluated_ = 0;
    std::int64_t lockedWindows_ = 0;
    std::int64_t rejectedWindows_ = 0;
    bool everReliable_ = false;
};

}  // namespace zelvar::audio
