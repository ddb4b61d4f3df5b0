/*
 * Hands out a bounded number of numbered permits to capture callbacks and takes them back once
 * their buffers are processed. A source is made admissible through `activate`, or through
 * `activateCandidate` followed by `promoteCandidate`; `admit` then fills a slot in two parallel
 * tables and `complete` empties it. Retiring a generation stops new admissions but leaves its
 * slots occupied until they are completed. Shutdown runs `close` first and `waitUntilDrained`
 * after it, because the drain is signalled only once the gate is closed.
 */
#include "ZelvarAudioSupport/TypedAudioIngress.h"

#include <algorithm>
#include <limits>

#include "ZelvarAudioSupport/ProgrammingError.h"

namespace zelvar::audio {

std::optional<AudioIngressDomain> audioIngressDomainFromRawValue(std::uint8_t rawValue) {
    // Relies on `systemTap` being the largest enumerator and on there being no gaps below it: 3
    // converts, 4 is refused.
    if (rawValue > static_cast<std::uint8_t>(AudioIngressDomain::systemTap)) return std::nullopt;
    return static_cast<AudioIngressDomain>(rawValue);
}

AudioIngressGeneration::AudioIngressGeneration(AudioIngressDomain domain,
                                               std::int64_t sourceGeneration,
                                               std::int64_t routeGeneration)
    : domain(domain), sourceGeneration(sourceGeneration), routeGeneration(routeGeneration) {
    requireThat(sourceGeneration >= 0 && routeGeneration >= 0,
                "audio ingress generations must not be negative");
}

// The tables are sized from `capacity_`, which works because it is declared before them and so is
// initialized first. A capacity of 0 or -5 becomes 1. Sequence 0 marks a free slot.
TypedAudioIngress::TypedAudioIngress(std::int64_t capacity, platform::Dispatcher& dispatcher)
    : capacity_(std::max<std::int64_t>(capacity, 1)),
      dispatcher_(dispatcher),
      inFlightSequences_(static_cast<std::size_t>(capacity_), 0),
      inFlightGenerations_(static_cast<std::size_t>(capacity_)) {}

bool TypedAudioIngress::activate(const AudioIngressGeneration& generation) {
    std::lock_guard guard(lock_);
    if (permanentlyClosed_) return false;
    activeGeneration_ = generation;
    return true;
}

bool TypedAudioIngress::activateCandidate(const AudioIngressGeneration& generation) {
    std::lock_guard guard(lock_);
    // Refusing the active generation keeps a hand-over between two different sources; an earlier
    // candidate is simply replaced.
    if (permanentlyClosed_ || activeGeneration_ == generation) return false;
    candidateGeneration_ = generation;
    return true;
}

bool TypedAudioIngress::promoteCandidate(const AudioIngressGeneration& generation) {
    std::lock_guard guard(lock_);
    if (permanentlyClosed_ || candidateGeneration_ != generation) return false;
    // The previous active generation is refused from here on, while its permits already in flight
    // still count as pending.
    activeGeneration_ = generation;
    candidateGeneration_.reset();
    return true;
}

void TypedAudioIngress::invalidate(const AudioIngressGeneration& generation) {
    std::lock_guard guard(lock_);
    if (activeGeneration_ == generation) activeGeneration_.reset();
    if (candidateGeneration_ == generation) candidateGeneration_.reset();
}

std::optional<std::int64_t> TypedAudioIngress::suspendActive(
    const AudioIngressGeneration& generation) {
    std::lock_guard guard(lock_);
    if (permanentlyClosed_ || activeGeneration_ != generation) return std::nullopt;
    activeGeneration_.reset();
    // Cleared and counted under one hold of the lock, so no admission slips in between; the count
    // can then only fall unless the generation is made admissible again.
    return pendingOfLocked(generation);
}

std::int64_t TypedAudioIngress::pendingCount(const AudioIngressGeneration& generation) {
    std::lock_guard guard(lock_);
    return pendingOfLocked(generation);
}

void TypedAudioIngress::invalidate() {
    std::lock_guard guard(lock_);
    activeGeneration_.reset();
    candidateGeneration_.reset();
}

void TypedAudioIngress::close() {
    std::lock_guard guard(lock_);
    closeLocked();
    // With permits outstanding, the signal is left to the `complete` that returns the last one.
    if (pending_ != 0) return;
    ++drainSignals_;
    // Notified under the gate so that a waiter that wakes may destroy the gate at once.
    drainCondition_.notify_all();
}

AudioIngressDecision TypedAudioIngress::admit(const AudioIngressGeneration& generation) {
    std::lock_guard guard(lock_);
    // Counted before any test, and each path below adds to exactly one outcome counter, so
    // `callbacksSeen_` equals accepted, stale, backpressured and closed added together.
    ++callbacksSeen_;
    // Tested before the generations: closing clears both, so a closed gate would otherwise report
    // its refusals as stale.
    if (permanentlyClosed_) {
        ++closed_;
        return AudioIngressDecision::closed();
    }
    // An empty optional differs from every generation, so a gate with neither set refuses all
    // callbacks as stale.
    if (activeGeneration_ != generation && candidateGeneration_ != generation) {
        ++staleGeneration_;
        return AudioIngressDecision::staleGeneration();
    }
    if (pending_ >= capacity_) {
        ++backpressured_;
        return AudioIngressDecision::backpressured();
    }
    // `pending_` tracks the number of occupied slots, so the search succeeds whenever the capacity
    // test has passed.
    const auto freeSlot = std::find(inFlightSequences_.begin(), inFlightSequences_.end(), 0u);
    if (freeSlot == inFlightSequences_.end()) {
        ++backpressured_;
        return AudioIngressDecision::backpressured();
    }
    if (nextSequence_ == std::numeric_limits<std::uint64_t>::max()) {
        // The sequence space is used up: no permit could be told apart from an earlier one.
        closeLocked();
        ++closed_;
        return AudioIngressDecision::closed();
    }
    // Incremented before use, so the first permit is 1 and 0 stays reserved for free slots.
    ++nextSequence_;
    const auto slot = static_cast<std::size_t>(freeSlot - inFlightSequences_.begin());
    inFlightSequences_[slot] = nextSequence_;
    inFlightGenerations_[slot] = generation;
    ++pending_;
    ++accepted_;
    maximumObservedPending_ = std::max(maximumObservedPending_, pending_);
    return AudioIngressDecision::accepted(
        AudioIngressPermit{nextSequence_, generation, static_cast<std::int64_t>(slot)});
}

AudioIngressDecision TypedAudioIngress::observeStaleGeneration() {
    std::lock_guard guard(lock_);
    ++callbacksSeen_;
    if (permanentlyClosed_) {
        ++closed_;
        return AudioIngressDecision::closed();
    }
    ++staleGeneration_;
    return AudioIngressDecision::staleGeneration();
}

void TypedAudioIngress::complete(const AudioIngressPermit& permit) {
    std::lock_guard guard(lock_);
    // The slot range is checked before it is used as an index. The sequence exposes a permit
    // returned twice: if permit 5 held slot 0 and permit 9 has since taken it, a second completion
    // of 5 finds 9 and changes nothing but the invalid count.
    const bool matches =
        pending_ > 0 && permit.slot >= 0 && permit.slot < capacity_ &&
        inFlightSequences_[static_cast<std::size_t>(permit.slot)] == permit.sequence;
    if (!matches) {
        ++invalidCompletions_;
        return;
    }
    const auto slot = static_cast<std::size_t>(permit.slot);
    inFlightSequences_[slot] = 0;
    inFlightGenerations_[slot].reset();
    --pending_;
    // An open gate passes through zero pending in normal running, so only a closed one signals.
    if (pending_ == 0 && permanentlyClosed_) {
        ++drainSignals_;
        drainCondition_.notify_all();
    }
}

bool TypedAudioIngress::waitUntilDrained(platform::AwakeTime deadline) {
    std::unique_lock lock(lock_);
    if (pending_ == 0) return true;
    // The predicate reads a count rather than relying on the notification, so a wake-up without a
    // signal does not end the wait.
    const bool signalled = dispatcher_.waitUntil(
        lock, drainCondition_, [this] { return drainSignals_ > 0; }, deadline);
    if (!signalled) return false;
    // Each signal is consumed by one waiter; later calls return early through the `pending_` test.
    --drainSignals_;
    return pending_ == 0;
}

// Copied under one hold of the lock, so the counters and generations all belong to the same
// moment.
AudioIngressSnapshot TypedAudioIngress::snapshot() {
    std::lock_guard guard(lock_);
    AudioIngressSnapshot s;
    s.pending = pending_;
    s.maximumObservedPending = maximumObservedPending_;
    s.callbacksSeen = callbacksSeen_;
    s.accepted = accepted_;
    s.staleGeneration = staleGeneration_;
    s.backpressured = backpressured_;
    s.closed = closed_;
    s.invalidCompletions = invalidCompletions_;
    s.activeGeneration = activeGeneration_;
    s.candidateGeneration = candidateGeneration_;
    s.isClosed = permanentlyClosed_;
    return s;
}

// Setting the maximum makes the next otherwise admissible callback close the gate; one less allows
// a single further permit.
void TypedAudioIngress::setLastSequenceForTesting(std::uint64_t sequence) {
    std::lock_guard guard(lock_);
    nextSequence_ = sequence;
}

// Free slots hold an empty optional and so are never counted. The caller must hold `lock_`.
std::int64_t TypedAudioIngress::pendingOfLocked(const AudioIngressGeneration& generation) const {
    return std::count(inFlightGenerations_.begin(), inFlightGenerations_.end(),
                      std::optional<AudioIngressGeneration>(generation));
}

void TypedAudioIngress::closeLocked() {
    permanentlyClosed_ = true;
    activeGeneration_.reset();
    candidateGeneration_.reset();
}

}  // namespace zelvar::audio
