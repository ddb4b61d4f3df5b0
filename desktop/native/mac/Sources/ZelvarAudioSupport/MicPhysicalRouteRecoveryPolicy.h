// The physical input route of the microphone: numbers its changes, gives each change 750 ms to
// settle before a start is admitted, and allows at most one re-arm of an exhausted recovery
// episode per exhausted route generation, and only once the route has moved past it.
//
// A plain value without a lock or a thread, kept in the engine's core state. Times are signed
// 64-bit milliseconds of the host's monotonic clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelvar::audio {

class MicPhysicalRouteObservation {
public:
    enum class Kind { unchanged, changed, unavailable };

    static MicPhysicalRouteObservation unchanged(std::int64_t generation) {
        return {Kind::unchanged, generation, std::nullopt, false};
    }
    static MicPhysicalRouteObservation changed(std::int64_t generation, std::int64_t stableAtMs,
                                               bool shouldRearm) {
        return {Kind::changed, generation, stableAtMs, shouldRearm};
    }
    static MicPhysicalRouteObservation unavailable() {
        return {Kind::unavailable, std::nullopt, std::nullopt, false};
    }

    Kind kind() const { return kind_; }
    // The route generation of `unchanged` and `changed`.
    std::optional<std::int64_t> generation() const { return generation_; }
    // When a `changed` route counts as settled.
    std::optional<std::int64_t> stableAtMs() const { return stableAtMs_; }
    // A `changed` route grants the re-arm of an episode exhausted on an earlier route.
    bool shouldRearm() const { return shouldRearm_; }

    bool operator==(const MicPhysicalRouteObservation&) const = default;

private:
    MicPhysicalRouteObservation(Kind kind, std::optional<std::int64_t> generation,
                                std::optional<std::int64_t> stableAtMs, bool shouldRearm)
        : kind_(kind),
          generation_(generation),
          stableAtMs_(stableAtMs),
          shouldRearm_(shouldRearm) {}
    Kind kind_;
    std::optional<std::int64_t> generation_;
    std::optional<std::int64_t> stableAtMs_;
    bool shouldRearm_;
};

class MicPhysicalRouteRecoveryPolicy {
public:
    static constexpr std::int64_t settleMs = 750;

    // The route's identity at `atMs`. The first identity seen is not a change; an empty or
    // missing identity, or a negative time, is `unavailable` and changes nothing.
    MicPhysicalRouteObservation observe(const std::optional<std::string>& identity,
                                        std::int64_t atMs);
    // Notes that a recovery episode was exhausted on route generation `at`; true unless a re-arm
    // was already granted for exactly that generation. False, with no change, for a negative one.
    bool noteEpisodeExhausted(std::int64_t at);
    // Grants the re-arm for the episode exhausted at generation `beyond` once the route moved past
    // it, at most once; true when granted.
    bool consumeRearmAfterAdvancedGeneration(std::int64_t beyond);
    // Forgets the exhausted generation and any re-arm granted for it.
    void noteEpisodeRecovered();
    // The earliest time a start requested at `requestedAtMs` may be admitted: not before the
    // latest route change has settled.
    std::int64_t stableAdmissionDeadline(std::int64_t requestedAtMs) const;

    // Number of physical route changes seen.
    std::int64_t generation() const { return generation_; }
    std::optional<std::int64_t> lastChangedAtMs() const { return lastChangedAtMs_; }

    bool operator==(const MicPhysicalRouteRecoveryPolicy&) const = default;

private:
    std::int64_t generation_ = 0;
    std::optional<std::int64_t> lastChangedAtMs_;
    std::optional<std::string> currentIdentity_;
    std::optional<std::int64_t> exhaustedAtGeneration_;
    std::optional<std::int64_t> rearmedExhaustedGeneration_;
};

}  // namespace zelvar::audio
