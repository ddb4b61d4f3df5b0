// TypedAudioIngress: the admission gate between a real-time capture callback and the recorder's
// serial state queue, one per source (the engine builds both with capacity 8).
//
// A callback calls `admit` with the generation it was created under. The gate admits it only
// when that generation is the active one or the hand-over candidate, bounds the admitted buffers
// that the state queue has not processed yet to `capacity`, and stamps each admitted buffer with
// a permit (slot and sequence) that the state queue hands back through `complete`. Every outcome
// is counted for the status file. At stop the gate is closed for good and `waitUntilDrained`
// waits until every admitted buffer has been completed.
//
// Threads: `admit` runs on real-time callback threads, `complete` on the state queue (or on the
// callback thread when the buffer pool had no free buffer), everything else on the state queue or
// the stop task. One mutex, the gate, guards all state, including the drain signal; no operation
// allocates, logs, dispatches or calls out while holding it. The slot tables are allocated once
// in the constructor, so `admit`, `observeStaleGeneration` and `complete` never allocate and take
// no lock but the gate: the drain signal is a count under the gate plus a condition variable
// notified while the gate is held. The only blocking wait is `waitUntilDrained`, which waits
// through the dispatcher (on virtual time in tests).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "zelvar/platform/dispatch.h"

namespace zelvar::audio {

// Which kind of source instance a generation belongs to.
enum class AudioIngressDomain : std::uint8_t {
    unspecified = 0,
    legacyMicrophone = 1,   // a microphone engine started outside a source transaction
    sourceTransaction = 2,  // a microphone source candidate of a source transaction
    systemTap = 3,
};

// The domain for a raw value; no value above 3.
std::optional<AudioIngressDomain> audioIngressDomainFromRawValue(std::uint8_t rawValue);

// The generation a callback source runs under. Both counters are 0 or more (a negative value
// stops the process). Admission compares all three fields.
struct AudioIngressGeneration {
    AudioIngressDomain domain;
    std::int64_t sourceGeneration;
    std::int64_t routeGeneration;

    AudioIngressGeneration(AudioIngressDomain domain, std::int64_t sourceGeneration,
                           std::int64_t routeGeneration);

    bool operator==(const AudioIngressGeneration&) const = default;
};

// Proof of one admitted buffer; the state queue gives it back with `complete`.
struct AudioIngressPermit {
    std::uint64_t sequence;  // never 0
    AudioIngressGeneration generation;
    std::int64_t slot;

    bool operator==(const AudioIngressPermit&) const = default;
};

class AudioIngressDecision {
public:
    enum class Kind : std::uint8_t { accepted, staleGeneration, backpressured, closed };

    static AudioIngressDecision accepted(AudioIngressPermit permit) {
        return AudioIngressDecision(Kind::accepted, permit);
    }
    static AudioIngressDecision staleGeneration() {
        return AudioIngressDecision(Kind::staleGeneration, std::nullopt);
    }
    static AudioIngressDecision backpressured() {
        return AudioIngressDecision(Kind::backpressured, std::nullopt);
    }
    static AudioIngressDecision closed() {
        return AudioIngressDecision(Kind::closed, std::nullopt);
    }

    Kind kind() const { return kind_; }
    bool isAccepted() const { return kind_ == Kind::accepted; }
    // The permit of an `accepted` decision; absent for the refusals.
    const std::optional<AudioIngressPermit>& permit() const { return permit_; }

    bool operator==(const AudioIngressDecision&) const = default;

private:
    AudioIngressDecision(Kind kind, std::optional<AudioIngressPermit> permit)
        : kind_(kind), permit_(permit) {}

    Kind kind_;
    std::optional<AudioIngressPermit> permit_;
};

struct AudioIngressSnapshot {
    std::int64_t pending = 0;
    std::int64_t maximumObservedPending = 0;
    std::int64_t callbacksSeen = 0;
    std::int64_t accepted = 0;
    std::int64_t staleGeneration = 0;
    std::int64_t backpressured = 0;
    std::int64_t closed = 0;
    std::int64_t invalidCompletions = 0;
    std::optional<AudioIngressGeneration> activeGeneration;
    std::optional<AudioIngressGeneration> candidateGeneration;
    bool isClosed = false;

    bool operator==(const AudioIngressSnapshot&) const = default;
};

class TypedAudioIngress {
public:
    // Values below 1 give a gate with one slot. `dispatcher` measures the drain wait's deadline
    // and must outlive the gate.
    TypedAudioIngress(std::int64_t capacity, platform::Dispatcher& dispatcher);

    TypedAudioIngress(const TypedAudioIngress&) = delete;
    TypedAudioIngress& operator=(const TypedAudioIngress&) = delete;

    std::int64_t capacity() const { return capacity_; }

    // Makes the generation the running source; false, and no change, when closed.
    bool activate(const AudioIngressGeneration& generation);
    // Admits the generation beside the active one during a hand-over; false when closed or when
    // it is the active generation.
    bool activateCandidate(const AudioIngressGeneration& generation);
    // The candidate becomes the only admitted generation; false when it is not the candidate or
    // the gate is closed.
    bool promoteCandidate(const AudioIngressGeneration& generation);
    // Clears the active and/or candidate generation where equal to the argument.
    void invalidate(const AudioIngressGeneration& generation);
    // When the generation is active and the gate open: clears it and returns how many permits
    // of it are still pending. Otherwise nothing.
    std::optional<std::int64_t> suspendActive(const AudioIngressGeneration& generation);
    std::int64_t pendingCount(const AudioIngressGeneration& generation);
    // Clears both generations.
    void invalidate();
    // Closes for good; pending permits can still be completed.
    void close();

    // Real-time callback entry: admits or refuses one buffer.
    AudioIngressDecision admit(const AudioIngressGeneration& generation);
    // Counts a callback the caller already knows to be stale: `closed` on a closed gate, else
    // `staleGeneration`.
    AudioIngressDecision observeStaleGeneration();
    // Gives a permit back. A permit completes even after its generation was retired or the gate
    // closed; one that matches no slot is counted as an invalid completion.
    void complete(const AudioIngressPermit& permit);

    // Waits until nothing is pending, but not past `deadline` (an absolute time on the
    // dispatcher's awake clock). Only a closed gate signals the drain, so before `close()` this
    // waits until the deadline whenever something is pending.
    bool waitUntilDrained(platform::AwakeTime deadline);

    AudioIngressSnapshot snapshot();

    // Moves the sequence counter so a test can reach the end of the sequence space.
    void setLastSequenceForTesting(std::uint64_t sequence);

private:
    std::int64_t pendingOfLocked(const AudioIngressGeneration& generation) const;
    void closeLocked();

    const std::int64_t capacity_;
    platform::Dispatcher& dispatcher_;
    std::mutex lock_;
    // The drain signal: signals not yet taken by a waiter, and the waiters' wake-up.
    std::int64_t drainSignals_ = 0;
    std::condition_variable drainCondition_;
    std::optional<AudioIngressGeneration> activeGeneration_;
    std::optional<AudioIngressGeneration> candidateGeneration_;
    bool permanentlyClosed_ = false;
    std::uint64_t nextSequence_ = 0;
    std::vector<std::uint64_t> inFlightSequences_;
    std::vector<std::optional<AudioIngressGeneration>> inFlightGenerations_;
    std::int64_t pending_ = 0;
    std::int64_t maximumObservedPending_ = 0;
    std::int64_t callbacksSeen_ = 0;
    std::int64_t accepted_ = 0;
    std::int64_t staleGeneration_ = 0;
    std::int64_t backpressured_ = 0;
    std::int64_t closed_ = 0;
    std::int64_t invalidCompletions_ = 0;
};

}  // namespace zelvar::audio

template <>
struct std::hash<zelvar::audio::AudioIngressGeneration> {
    std::size_t operator()(const zelvar::audio::AudioIngressGeneration& g) const noexcept {
        std::size_t h = std::hash<std::uint8_t>{}(static_cast<std::uint8_t>(g.domain));
        h = h * 1000003u ^ std::hash<std::int64_t>{}(g.sourceGeneration);
        h = h * 1000003u ^ std::hash<std::int64_t>{}(g.routeGeneration);
        return h;
    }
};
