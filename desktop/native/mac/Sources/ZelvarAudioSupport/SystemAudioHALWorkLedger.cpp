/*
 * Limits concurrent work with a set of in-flight generations and a single waiting request. A
 * request returned by complete already holds its slot, so the caller starts it without submitting
 * it again.
 */
#include "ZelvarAudioSupport/SystemAudioHALWorkLedger.h"

#include <algorithm>
#include <utility>

#include "ZelvarAudioSupport/ProgrammingError.h"

namespace zelvar::audio {

SystemAudioHALWorkLedger::SystemAudioHALWorkLedger(std::int64_t maxConcurrent)
    : maxConcurrent_(maxConcurrent) {
    requireThat(maxConcurrent >= 1, "system-audio HAL work ledger needs at least one slot");
}

SystemAudioHALWorkSubmission SystemAudioHALWorkLedger::submit(
    const SystemAudioReplacementRequest& request) {
    if (inFlightCount() < maxConcurrent_) {
        admit(request.generation);
        return SystemAudioHALWorkSubmission::start(request);
    }
    // With all slots busy, submitting C to an empty pending slot returns no replaced request;
    // submitting D next parks D and returns C.
    auto replaced = std::exchange(pending_, request);
    return SystemAudioHALWorkSubmission::coalesced(replaced);
}

std::optional<SystemAudioReplacementRequest> SystemAudioHALWorkLedger::complete(
    SystemAudioTapGeneration generation) {
    const bool wasInFlight = inFlight_.erase(generation) > 0;
    // A repeated completion erases nothing and so cannot hand out the pending request against a
    // slot it did not free.
    if (!wasInFlight || !pending_ || inFlightCount() >= maxConcurrent_) return std::nullopt;
    auto next = std::exchange(pending_, std::nullopt);
    admit(next->generation);
    return next;
}

void SystemAudioHALWorkLedger::cancel(SystemAudioTapGeneration generation) {
    if (pending_ && pending_->generation == generation) pending_.reset();
}

void SystemAudioHALWorkLedger::releaseUnstarted(SystemAudioTapGeneration generation) {
    inFlight_.erase(generation);
}

void SystemAudioHALWorkLedger::admit(SystemAudioTapGeneration generation) {
    inFlight_.insert(generation);
    // The set grows only here, so sampling after the insertion catches every peak. Inserting a
    // generation already in flight leaves the count unchanged.
    maximumObservedInFlightCount_ = std::max(maximumObservedInFlightCount_, inFlightCount());
}

}  // namespace zelvar::audio
