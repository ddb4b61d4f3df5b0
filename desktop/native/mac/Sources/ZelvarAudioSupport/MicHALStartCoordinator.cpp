/*
 * Decides the fate of each microphone start by its generation number, with times passed in by the
 * caller. `begin` fills the in-flight slot and `completed` empties it, so a start that timed out
 * or was stopped keeps the slot until its call returns. `deadlineFired` and `stop` mark the
 * generation as a tombstone, which `completed` then turns into a discarded late return. A timely
 * return on the pinned device moves the request to the active slot, the one that lets frames
 * through.
 */
#include "ZelvarAudioSupport/MicHALStartCoordinator.h"

#include <algorithm>
#include <limits>

#include "ZelvarAudioSupport/ProgrammingError.h"

namespace zelvar::audio {
namespace {

// Signed overflow is undefined behaviour in C++, so the sum is checked and an overflow is reported
// as a programming error.
std::int64_t deadlineAfter(std::int64_t nowMs, std::int64_t budgetMs) {
    std::int64_t deadline = 0;
    if (__builtin_add_overflow(nowMs, budgetMs, &deadline)) {
        programmingError("microphone HAL start deadline beyond the 64-bit range");
    }
    return deadline;
}

constexpr detail::RawTable<MicRouteIdentityRelationship, 2> kIdentityRelationships{{
    {MicRouteIdentityRelationship::same, "same"},
    {MicRouteIdentityRelationship::different, "different"},
}};

}  // namespace

std::string_view rawValue(MicRouteIdentityRelationship value) {
    return detail::rawOf(kIdentityRelationships, value);
}

template <>
std::optional<MicRouteIdentityRelationship> fromRaw<MicRouteIdentityRelationship>(
    std::string_view raw) {
    return detail::valueOf(kIdentityRelationships, raw);
}

// USB, wired and unknown devices share the built-in budget; Bluetooth alone gets the longer one.
std::int64_t MicHALStartBudgetPolicy::timeoutMs(AudioInputTransport transport) {
    return transport == AudioInputTransport::bluetooth ? bluetoothMs : builtInMs;
}

MicHALStartCoordinator::MicHALStartCoordinator(std::int64_t timeoutMs) : timeoutMs_(timeoutMs) {
    requireThat(timeoutMs >= 1, "microphone HAL start timeout must be at least 1 ms");
}

std::optional<MicHALStartRequest> MicHALStartCoordinator::begin(
    const std::string& pinnedDeviceUID, std::int64_t routeGeneration, std::int64_t attempt,
    std::int64_t nowMs, std::optional<std::int64_t> budgetMs) {
    // An active start blocks a new one until `retireActive` clears it. A stop is final, because
    // nothing sets `stopped_` back to false.
    if (stopped_ || inFlight_ || active_ || pinnedDeviceUID.empty()) return std::nullopt;
    if (nextGeneration_ == std::numeric_limits<std::int64_t>::max()) {
        programmingError("microphone HAL start generations exhausted");
    }
    // Generations start at 1 and are not reused, which is how a late callback is told apart from
    // the current start.
    ++nextGeneration_;
    // With a `timeoutMs_` of 1200, a budget of 8000 is taken as given, while 500, 0 or none gives
    // 1200.
    const std::int64_t budget =
        budgetMs && *budgetMs > 0 && *budgetMs >= timeoutMs_ ? *budgetMs : timeoutMs_;
    // Kept so that `physicalStartBegan` can re-arm with the same budget.
    attemptBudgetMs_ = budget;
    inFlight_ = MicHALStartRequest{nextGeneration_, pinnedDeviceUID, routeGeneration,
                                   attempt,         nowMs,           deadlineAfter(nowMs, budget)};
    maximumObservedInFlightCount_ = std::max<std::int64_t>(maximumObservedInFlightCount_, 1);
    return inFlight_;
}

std::optional<MicHALStartRequest> MicHALStartCoordinator::physicalStartBegan(
    std::int64_t generation, std::int64_t nowMs) {
    // Exactly at the deadline the start is refused, and `deadlineFired` accepts that same instant,
    // so the two never both claim one moment.
    if (!inFlight_ || inFlight_->generation != generation || nowMs >= inFlight_->deadlineMs ||
        isTombstone(generation) || stopped_) {
        return std::nullopt;
    }
    inFlight_->startedAtMs = nowMs;
    // Begun at 1000 with a budget of 1200, the deadline is 2200; a physical start at 1500 moves it
    // to 2700. A timer still firing at 2200 is then ignored as too early.
    inFlight_->deadlineMs = deadlineAfter(nowMs, attemptBudgetMs_.value_or(timeoutMs_));
    return inFlight_;
}

MicHALStartDeadlineDisposition MicHALStartCoordinator::deadlineFired(std::int64_t generation,
                                                                     std::int64_t nowMs) {
    if (!inFlight_ || inFlight_->generation != generation || nowMs < inFlight_->deadlineMs) {
        return MicHALStartDeadlineDisposition::ignored();
    }
    // A repeated timer, or one that fires after `stop`, gets no second answer.
    if (isTombstone(generation)) return MicHALStartDeadlineDisposition::ignored();
    tombstones_.insert(generation);
    return MicHALStartDeadlineDisposition::timedOut(*inFlight_);
}

MicHALStartCompletionDisposition MicHALStartCoordinator::completed(
    std::int64_t generation, const std::optional<std::string>& observedDeviceUID,
    MicHALStartResult result) {
    if (!inFlight_ || inFlight_->generation != generation) {
        return MicHALStartCompletionDisposition::ignored();
    }
    MicHALStartRequest request = std::move(*inFlight_);
    // A moved-from optional still holds a value, so the reset is what frees the slot.
    inFlight_.reset();
    // The tombstone has done its work once the call returned; erasing it keeps the set from
    // growing.
    const bool wasTombstone = tombstones_.erase(generation) > 0;
    // Tested before the result, so a late start that threw is also reported as a late return.
    if (wasTombstone || stopped_) {
        return MicHALStartCompletionDisposition::discardLateReturn(std::move(request));
    }
    if (result == MicHALStartResult::threw) {
        return MicHALStartCompletionDisposition::failed(std::move(request));
    }
    // A missing observed UID counts as a different device.
    if (!observedDeviceUID || *observedDeviceUID != request.pinnedDeviceUID) {
        return MicHALStartCompletionDisposition::discardDifferentIdentity(std::move(request));
    }
    // Copied, since the request itself is moved into the answer next.
    active_ = request;
    return MicHALStartCompletionDisposition::activate(std::move(request),
                                                      MicRouteIdentityRelationship::same);
}

MicHALConfigurationDisposition MicHALStartCoordinator::configurationDisposition(
    std::int64_t halGeneration, std::int64_t routeGeneration) const {
    const MicHALStartRequest* match = nullptr;
    if (inFlight_ && inFlight_->generation == halGeneration) {
        match = &*inFlight_;
    } else if (active_ && active_->generation == halGeneration) {
        match = &*active_;
    }
    // A generation found in neither slot gets the same answer as a tombstone.
    if (!match || isTombstone(halGeneration) || stopped_) {
        return MicHALConfigurationDisposition::tombstoned;
    }
    if (match->routeGeneration != routeGeneration) {
        return MicHALConfigurationDisposition::staleRouteGeneration;
    }
    return MicHALConfigurationDisposition::current;
}

bool MicHALStartCoordinator::acceptsFrames(std::int64_t halGeneration,
                                           std::int64_t routeGeneration) const {
    return active_ && active_->generation == halGeneration &&
           active_->routeGeneration == routeGeneration && !isTombstone(halGeneration) && !stopped_;
}

MicHALStopDisposition MicHALStartCoordinator::stop() {
    stopped_ = true;
    active_.reset();
    if (!inFlight_) return MicHALStopDisposition::idle();
    // Repeating `stop` while the start is in flight is harmless: the set ignores the duplicate and
    // the same request is returned.
    tombstones_.insert(inFlight_->generation);
    return MicHALStopDisposition::deferCleanup(*inFlight_);
}

}  // namespace zelvar::audio
