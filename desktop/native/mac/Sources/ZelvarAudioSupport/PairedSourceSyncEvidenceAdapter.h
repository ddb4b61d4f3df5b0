// PairedSourceSyncEvidenceAdapter: takes copies of both sources' audio from the recorder engine,
// runs the lag analysis (PairedSourceLagAnalysis) on a private serial queue, and publishes the
// latest result as a PairedSourceSyncEvidenceSnapshot for the status file. The estimate decides
// nothing for the recording.
//
// Audio enters through bounded reservations: `reserve` takes one of 64 in-flight slots for one
// chunk (a buffer the writer accepted, as mono float at 16000 per second) or refuses it, and the
// reservation ends in exactly one `submit` or `cancel`. A refused chunk is counted as dropped and
// nothing waits. Each `reset` opens a new route generation with fresh analysis state and a fresh
// snapshot; chunks of an earlier generation are refused or completed without analysis. `stop`
// ends the adapter for good.
//
// Usage (the engine, on its state queue):
//   if (auto reservation = adapter.reserve(RecorderSourceKind::microphone, routeGeneration))
//       adapter.submit(*reservation, writerStartFrame, std::move(samples));
//
// Threads: every operation may be called from any thread. Two protections, never nested: one
// mutex guards the slot table, the counters, the route generation, the stop flag and the latest
// snapshot; the serial queue owns the analysis state. Work on the queue reads the generation and
// stop flag under the mutex, releases it, analyses, and takes it again only to publish, so no
// caller ever waits for an analysis. The state shared with the queue is reference-counted:
// analysis work still queued when the adapter is destroyed runs against that state and touches
// nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/PairedSourceLagAnalysis.h"
#include "ZelvarAudioSupport/PairedSourceSyncEvidenceSnapshot.h"
#include "ZelvarAudioSupport/SourceSyncEvidence.h"
#include "zelvar/platform/dispatch.h"

namespace zelvar::audio {

// The right to hand one chunk to the adapter.
struct PairedSourceSyncReservation {
    std::uint64_t sequence = 0;  // unique, increasing, never 0
    RecorderSourceKind source = RecorderSourceKind::microphone;
    std::int64_t routeGeneration = 0;
    std::int64_t slot = 0;  // the in-flight slot the reservation holds

    bool operator==(const PairedSourceSyncReservation&) const = default;
};

class PairedSourceSyncEvidenceAdapter {
public:
    // The label the recorder gives the analysis queue.
    static constexpr const char* recorderQueueLabel = "zelvarapp.audio.paired-sync-evidence";

    static constexpr std::int64_t analysisSampleRate = 16000;
    static constexpr std::int64_t maximumPendingFrames = 64;
    static constexpr std::int64_t maximumRetainedSeconds = 8;
    static constexpr std::int64_t analysisWindowSeconds = 3;
    static constexpr std::int64_t analysisIntervalSeconds = 1;

    // Creates the serial analysis queue with `label` on `dispatcher`; route generation 1.
    PairedSourceSyncEvidenceAdapter(platform::Dispatcher& dispatcher, std::string label);
    PairedSourceSyncEvidenceAdapter(const PairedSourceSyncEvidenceAdapter&) = delete;
    PairedSourceSyncEvidenceAdapter& operator=(const PairedSourceSyncEvidenceAdapter&) = delete;

    // A slot for one chunk, or none when the chunk must be dropped: the adapter is stopped,
    // `routeGeneration` is not the current one, or all 64 slots are in flight.
    std::optional<PairedSourceSyncReservation> reserve(RecorderSourceKind source,
                                                       std::int64_t routeGeneration);
    // Hands over the chunk the reservation was taken for and returns at once. An empty chunk or
    // a negative position releases the reservation without analysis.
    void submit(const PairedSourceSyncReservation& reservation, std::int64_t writerStartFrame,
                std::vector<float> samples);
    // Gives a reservation back without a chunk. Releasing one twice changes nothing.
    void cancel(const PairedSourceSyncReservation& reservation);
    // Starts over for a new audio route. Ignored below 1, below the current generation and
    // after the stop; the current generation itself starts over.
    void reset(std::int64_t routeGeneration);
    // Ends the adapter for good: reservations are refused, queued chunks are not analysed and
    // results are not published. Reserved chunks still complete.
    void stop();
    PairedSourceSyncEvidenceSnapshot snapshot();

    // The queue the analysis runs on (for tests that wait for it).
    platform::DispatchQueue& queueForTesting() { return *queue_; }

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace zelvar::audio
