/*
 * Limits how much audio can wait for the lag analysis and keeps the latest result ready to read. A
 * chunk takes a slot in reserve, travels through submit to the serial queue, is analysed there and
 * gives its slot back through complete, which cancel also uses. Callers and queued work meet in
 * Shared, whose mutex is held for short bookkeeping and not during an analysis. A generation check
 * before the analysis and another before publishing keep results of an earlier route out of the
 * snapshot.
 */
#include "ZelvarAudioSupport/PairedSourceSyncEvidenceAdapter.h"

#include <limits>
#include <mutex>
#include <utility>

namespace zelvar::audio {

// Everything the queue's work shares with the callers. `lock` guards every field but
// `analysis`, which only work on the queue touches.
struct PairedSourceSyncEvidenceAdapter::Shared {
    std::mutex lock;
    std::uint64_t nextSequence = 0;
    // Each entry holds the sequence of the reservation that occupies the slot; 0 marks a free
    // slot, which works because sequences start at 1.
    std::vector<std::uint64_t> inFlight =
        std::vector<std::uint64_t>(static_cast<std::size_t>(maximumPendingFrames), 0);
    std::int64_t pending = 0;
    std::int64_t maximumObservedPending = 0;
    std::int64_t dropped = 0;
    std::int64_t routeGeneration = 1;
    bool isStopped = false;
    PairedSourceSyncEvidenceSnapshot latestSnapshot =
        PairedSourceSyncEvidenceSnapshot::routeReset(1, 0, 0, 0);

    PairedSourceLagAnalysis analysis{1};

    // The caller must hold the lock. The fields above are the real counters; the snapshot gets
    // copies because publish replaces it as a whole.
    void refreshCountersLocked() {
        latestSnapshot.pendingFrames = pending;
        latestSnapshot.maximumObservedPendingFrames = maximumObservedPending;
        latestSnapshot.droppedFrames = dropped;
    }

    void complete(const PairedSourceSyncReservation& reservation) {
        std::lock_guard guard(lock);
        if (reservation.slot < 0 || reservation.slot >= maximumPendingFrames) return;
        auto& slot = inFlight[static_cast<std::size_t>(reservation.slot)];
        // If sequence 5 released slot 0 and sequence 9 then took it, a second release with 5 finds
        // 9 here and returns, so pending is not lowered twice.
        if (slot != reservation.sequence) return;
        slot = 0;
        --pending;
        refreshCountersLocked();
    }

    // True when work of `generation` may still change the analysis.
    bool isCurrent(std::int64_t generation) {
        std::lock_guard guard(lock);
        return routeGeneration == generation && !isStopped;
    }

    void publish(PairedSourceSyncEvidenceSnapshot result) {
        std::lock_guard guard(lock);
        // The route may have changed or the adapter stopped while the analysis ran unlocked, so
        // both are checked again.
        if (isStopped || result.routeGeneration != routeGeneration) return;
        latestSnapshot = std::move(result);
        // The analysis does not know the slots, so its result gets the current counters here. The
        // chunk just analysed still counts as pending.
        refreshCountersLocked();
    }
};

PairedSourceSyncEvidenceAdapter::PairedSourceSyncEvidenceAdapter(platform::Dispatcher& dispatcher,
                                                                 std::string label)
    : shared_(std::make_shared<Shared>()), queue_(dispatcher.makeSerialQueue(std::move(label))) {}

std::optional<PairedSourceSyncReservation> PairedSourceSyncEvidenceAdapter::reserve(
    RecorderSourceKind source, std::int64_t routeGeneration) {
    auto& s = *shared_;
    std::lock_guard guard(s.lock);
    std::optional<std::size_t> freeSlot;
    // The sequence limit keeps the increment below from wrapping to 0, the mark of a free slot.
    if (!s.isStopped && routeGeneration == s.routeGeneration &&
        s.nextSequence < std::numeric_limits<std::uint64_t>::max()) {
        for (std::size_t i = 0; i < s.inFlight.size(); ++i) {
            if (s.inFlight[i] == 0) {
                freeSlot = i;
                break;
            }
        }
    }
    if (!freeSlot) {
        ++s.dropped;
        s.latestSnapshot.lastRejectionReason = s.isStopped
                                                   ? PairedSourceSyncRejectionReason::stopped
                                                   : PairedSourceSyncRejectionReason::queuePressure;
        s.refreshCountersLocked();
        return std::nullopt;
    }
    ++s.nextSequence;
    s.inFlight[*freeSlot] = s.nextSequence;
    ++s.pending;
    if (s.pending > s.maximumObservedPending) s.maximumObservedPending = s.pending;
    s.refreshCountersLocked();
    return PairedSourceSyncReservation{s.nextSequence, source, routeGeneration,
                                       static_cast<std::int64_t>(*freeSlot)};
}

void PairedSourceSyncEvidenceAdapter::submit(const PairedSourceSyncReservation& reservation,
                                             std::int64_t writerStartFrame,
                                             std::vector<float> samples) {
    if (writerStartFrame < 0 || samples.empty()) {
        shared_->complete(reservation);
        return;
    }
    // The work holds its own reference to Shared and a copy of the reservation, so it depends on
    // neither the adapter nor the caller's object. The lambda is mutable so that the samples can
    // be moved on into consume.
    const bool queued = queue_->async(
        [shared = shared_, reservation, writerStartFrame, samples = std::move(samples)]() mutable {
            if (shared->isCurrent(reservation.routeGeneration)) {
                auto result =
                    shared->analysis.consume(reservation.source, reservation.routeGeneration,
                                             writerStartFrame, std::move(samples));
                if (result) shared->publish(std::move(*result));
            }
            // Runs for skipped chunks too, so work made stale by a reset or a stop still frees its
            // slot.
            shared->complete(reservation);
        });
    // A dispatcher that has shut down drops the work; the slot must not stay taken.
    if (!queued) shared_->complete(reservation);
}

void PairedSourceSyncEvidenceAdapter::cancel(const PairedSourceSyncReservation& reservation) {
    shared_->complete(reservation);
}

void PairedSourceSyncEvidenceAdapter::reset(std::int64_t routeGeneration) {
    if (routeGeneration < 1) return;
    {
        auto& s = *shared_;
        std::lock_guard guard(s.lock);
        if (s.isStopped || routeGeneration < s.routeGeneration) return;
        s.routeGeneration = routeGeneration;
        // Reservations already handed out survive the reset, so the counters carry over instead of
        // starting at 0.
        s.latestSnapshot = PairedSourceSyncEvidenceSnapshot::routeReset(
            routeGeneration, s.pending, s.maximumObservedPending, s.dropped);
    }
    // Runs after every chunk queued before the reset and before every chunk queued after it.
    queue_->async([shared = shared_, routeGeneration] {
        if (shared->isCurrent(routeGeneration)) {
            shared->analysis = PairedSourceLagAnalysis(routeGeneration);
        }
    });
}

void PairedSourceSyncEvidenceAdapter::stop() {
    auto& s = *shared_;
    std::lock_guard guard(s.lock);
    s.isStopped = true;
    // The stopped phase stays, because publish and reset return early once isStopped is set. Later
    // calls of complete can still lower the pending count.
    s.latestSnapshot.phase = PairedSourceSyncPhase::stopped;
    s.latestSnapshot.lastRejectionReason = PairedSourceSyncRejectionReason::stopped;
    s.latestSnapshot.pendingFrames = s.pending;
}

PairedSourceSyncEvidenceSnapshot PairedSourceSyncEvidenceAdapter::snapshot() {
    std::lock_guard guard(shared_->lock);
    return shared_->latestSnapshot;
}

}  // namespace zelvar::audio
