// SystemAudioHALWorkLedger admits the Core Audio hardware work (prepare and start) of replacement
// system-audio taps: at most `maxConcurrent` jobs in flight at once. A request that finds every
// slot taken waits in the one pending slot; a newer request pushes the waiting one out, and the
// pushed-out request is never started (the caller drops it). A completion hands the pending
// request out when it frees a slot.
//
// A plain value without a lock: the engine keeps one (built with 2) and touches it only on its
// state queue, submitting when the recovery policy asks for a replacement and completing or
// releasing a generation when its hardware work ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

#include "ZelvarAudioSupport/SystemAudioTapGeneration.h"

namespace zelvar::audio {

class SystemAudioHALWorkSubmission {
public:
    enum class Kind {
        start,      // admitted: start its work now
        coalesced,  // waits in the pending slot
    };

    static SystemAudioHALWorkSubmission start(SystemAudioReplacementRequest request) {
        return {Kind::start, request, std::nullopt};
    }
    // `replaced` is the request pushed out of the pending slot, absent when it was empty.
    static SystemAudioHALWorkSubmission coalesced(
        std::optional<SystemAudioReplacementRequest> replaced) {
        return {Kind::coalesced, std::nullopt, replaced};
    }

    Kind kind() const { return kind_; }
    // The admitted request; present for `start` only.
    const std::optional<SystemAudioReplacementRequest>& started() const { return started_; }
    // The request pushed out of the pending slot; only ever present for `coalesced`.
    const std::optional<SystemAudioReplacementRequest>& replaced() const { return replaced_; }

    bool operator==(const SystemAudioHALWorkSubmission&) const = default;

private:
    SystemAudioHALWorkSubmission(Kind kind, std::optional<SystemAudioReplacementRequest> started,
                                 std::optional<SystemAudioReplacementRequest> replaced)
        : kind_(kind), started_(started), replaced_(replaced) {}
    Kind kind_;
    std::optional<SystemAudioReplacementRequest> started_;
    std::optional<SystemAudioReplacementRequest> replaced_;
};

class SystemAudioHALWorkLedger {
public:
    // `maxConcurrent` below 1 is a programming error and stops the process.
    explicit SystemAudioHALWorkLedger(std::int64_t maxConcurrent);

    SystemAudioHALWorkSubmission submit(const SystemAudioReplacementRequest& request);
    // Ends the work of `generation`. Returns the pending request when it now takes the freed
    // slot (the caller starts its work); a generation that was not in flight leaves the pending
    // request waiting.
    std::optional<SystemAudioReplacementRequest> complete(SystemAudioTapGeneration generation);
    // Empties the pending slot when it holds `generation`; nothing else changes.
    void cancel(SystemAudioTapGeneration generation);
    // Frees the slot of `generation` without handing out the pending request.
    void releaseUnstarted(SystemAudioTapGeneration generation);

    std::int64_t maxConcurrent() const { return maxConcurrent_; }
    const std::set<SystemAudioTapGeneration>& inFlight() const { return inFlight_; }
    const std::optional<SystemAudioReplacementRequest>& pending() const { return pending_; }
    std::int64_t maximumObservedInFlightCount() const { return maximumObservedInFlightCount_; }
    std::int64_t inFlightCount() const { return static_cast<std::int64_t>(inFlight_.size()); }

    bool operator==(const SystemAudioHALWorkLedger&) const = default;

private:
    void admit(SystemAudioTapGeneration generation);

    std::int64_t maxConcurrent_;
    std::set<SystemAudioTapGeneration> inFlight_;
    std::optional<SystemAudioReplacementRequest> pending_;
    std::int64_t maximumObservedInFlightCount_ = 0;
};

}  // namespace zelvar::audio
