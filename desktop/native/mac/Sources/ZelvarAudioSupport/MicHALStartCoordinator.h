// MicHALStartCoordinator: the decisions about microphone HAL starts. It hands out start
// generations, keeps at most one start in flight and at most one active start, keeps the
// deadline of the in-flight start, and remembers as tombstones the generations that timed out or
// were abandoned in flight, so that a late return, a configuration callback of an old generation
// or frames of a retired unit are recognised and discarded.
//
// A plain value without a lock: the engine keeps one (built with 1200 ms) and touches it only on
// its state queue. Calling order for one start: `begin`, a deadline timer for the returned
// `deadlineMs`, the HAL work; `physicalStartBegan` re-arms the deadline when the physical start
// begins; `completed` when it returns; `deadlineFired` from the timer; `stop` at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ZelvarAudioSupport/MicInputPolicy.h"
#include "ZelvarAudioSupport/RawValue.h"

namespace zelvar::audio {

struct MicHALStartRequest {
    std::int64_t generation = 0;
    std::string pinnedDeviceUID;
    std::int64_t routeGeneration = 0;
    std::int64_t attempt = 0;
    std::int64_t startedAtMs = 0;
    std::int64_t deadlineMs = 0;

    bool operator==(const MicHALStartRequest&) const = default;
};

enum class MicHALStartResult { started, threw };

enum class MicRouteIdentityRelationship { same, different };
std::string_view rawValue(MicRouteIdentityRelationship value);
template <>
std::optional<MicRouteIdentityRelationship> fromRaw<MicRouteIdentityRelationship>(
    std::string_view raw);

// The time budget of one microphone HAL start for the selected device's transport.
struct MicHALStartBudgetPolicy {
    static constexpr std::int64_t builtInMs = 1200;
    static constexpr std::int64_t bluetoothMs = 8000;

    static std::int64_t timeoutMs(AudioInputTransport transport);
};

class MicHALStartDeadlineDisposition {
public:
    enum class Kind { timedOut, ignored };

    static MicHALStartDeadlineDisposition timedOut(MicHALStartRequest request) {
        return {Kind::timedOut, std::move(request)};
    }
    static MicHALStartDeadlineDisposition ignored() { return {Kind::ignored, std::nullopt}; }

    Kind kind() const { return kind_; }
    const std::optional<MicHALStartRequest>& request() const { return request_; }
    bool operator==(const MicHALStartDeadlineDisposition&) const = default;

private:
    MicHALStartDeadlineDisposition(Kind kind, std::optional<MicHALStartRequest> request)
        : kind_(kind), request_(std::move(request)) {}
    Kind kind_;
    std::optional<MicHALStartRequest> request_;
};

class MicHALStartCompletionDisposition {
public:
    enum class Kind { activate, failed, discardDifferentIdentity, discardLateReturn, ignored };

    static MicHALStartCompletionDisposition activate(MicHALStartRequest request,
                                                     MicRouteIdentityRelationship identity) {
        return {Kind::activate, std::move(request), identity};
    }
    static MicHALStartCompletionDisposition failed(MicHALStartRequest request) {
        return {Kind::failed, std::move(request), std::nullopt};
    }
    static MicHALStartCompletionDisposition discardDifferentIdentity(MicHALStartRequest request) {
        return {Kind::discardDifferentIdentity, std::move(request), std::nullopt};
    }
    static MicHALStartCompletionDisposition discardLateReturn(MicHALStartRequest request) {
        return {Kind::discardLateReturn, std::move(request), std::nullopt};
    }
    static MicHALStartCompletionDisposition ignored() {
        return {Kind::ignored, std::nullopt, std::nullopt};
    }

    Kind kind() const { return kind_; }
    // The request of every case but `ignored`.
    const std::optional<MicHALStartRequest>& request() const { return request_; }
    // The identity of an `activate`.
    std::optional<MicRouteIdentityRelationship> identity() const { return identity_; }
    bool operator==(const MicHALStartCompletionDisposition&) const = default;

private:
    MicHALStartCompletionDisposition(Kind kind, std::optional<MicHALStartRequest> request,
                                     std::optional<MicRouteIdentityRelationship> identity)
        : kind_(kind), request_(std::move(request)), identity_(identity) {}
    Kind kind_;
    std::optional<MicHALStartRequest> request_;
    std::optional<MicRouteIdentityRelationship> identity_;
};

enum class MicHALConfigurationDisposition { current, staleRouteGeneration, tombstoned };

class MicHALStopDisposition {
public:
    enum class Kind { deferCleanup, idle };

    static MicHALStopDisposition deferCleanup(MicHALStartRequest request) {
        return {Kind::deferCleanup, std::move(request)};
    }
    static MicHALStopDisposition idle() { return {Kind::idle, std::nullopt}; }

    Kind kind() const { return kind_; }
    const std::optional<MicHALStartRequest>& request() const { return request_; }
    bool operator==(const MicHALStopDisposition&) const = default;

private:
    MicHALStopDisposition(Kind kind, std::optional<MicHALStartRequest> request)
        : kind_(kind), request_(std::move(request)) {}
    Kind kind_;
    std::optional<MicHALStartRequest> request_;
};

class MicHALStartCoordinator {
public:
    // `timeoutMs` is the minimum budget of one start and must be at least 1.
    explicit MicHALStartCoordinator(std::int64_t timeoutMs);

    // Hands out a new start, or nothing when stopped, when a start is in flight or active, or
    // when the UID is empty. The budget is `budgetMs` when present, positive and not below
    // `timeoutMs`, else `timeoutMs`.
    std::optional<MicHALStartRequest> begin(const std::string& pinnedDeviceUID,
                                            std::int64_t routeGeneration, std::int64_t attempt,
                                            std::int64_t nowMs,
                                            std::optional<std::int64_t> budgetMs);
    // Re-arms the in-flight start's deadline from the moment its physical start begins; nothing
    // when its deadline already passed (it must not begin then), or for another generation.
    std::optional<MicHALStartRequest> physicalStartBegan(std::int64_t generation,
                                                         std::int64_t nowMs);
    MicHALStartDeadlineDisposition deadlineFired(std::int64_t generation, std::int64_t nowMs);
    MicHALStartCompletionDisposition completed(std::int64_t generation,
                                               const std::optional<std::string>& observedDeviceUID,
                                               MicHALStartResult result);
    MicHALConfigurationDisposition configurationDisposition(std::int64_t halGeneration,
                                                            std::int64_t routeGeneration) const;
    bool acceptsFrames(std::int64_t halGeneration, std::int64_t routeGeneration) const;
    MicHALStopDisposition stop();
    void retireActive() { active_.reset(); }

    std::int64_t timeoutMs() const { return timeoutMs_; }
    const std::optional<std::int64_t>& attemptBudgetMs() const { return attemptBudgetMs_; }
    const std::optional<MicHALStartRequest>& inFlight() const { return inFlight_; }
    const std::optional<MicHALStartRequest>& active() const { return active_; }
    std::int64_t maximumObservedInFlightCount() const { return maximumObservedInFlightCount_; }
    bool stopped() const { return stopped_; }

    bool operator==(const MicHALStartCoordinator&) const = default;

private:
    bool isTombstone(std::int64_t generation) const { return tombstones_.contains(generation); }

    std::int64_t timeoutMs_;
    std::optional<std::int64_t> attemptBudgetMs_;
    std::optional<MicHALStartRequest> inFlight_;
    std::optional<MicHALStartRequest> active_;
    std::int64_t maximumObservedInFlightCount_ = 0;
    bool stopped_ = false;
    std::int64_t nextGeneration_ = 0;
    std::set<std::int64_t> tombstones_;
};

}  // namespace zelvar::audio
