// When the target microphone device's configuration counts as stable: 750 ms after its latest
// change, or from a later instant absorbed from elsewhere. Each change advances a generation so
// that work admitted for an earlier configuration can be told apart.
//
// A plain value without a lock or a thread, kept in the engine's core state. Times are signed
// 64-bit milliseconds of the host's monotonic clock.
#pragma once

#include <cstdint>

namespace zelvar::audio {

class MicTargetConfigurationStability {
public:
    static constexpr std::int64_t settleMs = 750;

    // A change at `atMs`: a new generation, stable 750 ms later. A negative time changes nothing.
    // Returns the generation.
    std::int64_t observeChange(std::int64_t atMs);
    // Moves the stable instant to `stableAfterMs` when that is later than the current one (and
    // not negative), with a new generation. Returns the generation.
    std::int64_t absorbStableAfterMs(std::int64_t stableAfterMs);
    // The earliest time a start requested at `requestedAtMs` may be admitted.
    std::int64_t admissionDeadline(std::int64_t requestedAtMs) const;
    bool isStable(std::int64_t atMs) const { return atMs >= stableAfterMs_; }

    std::int64_t generation() const { return generation_; }
    std::int64_t stableAfterMs() const { return stableAfterMs_; }

    bool operator==(const MicTargetConfigurationStability&) const = default;

private:
    std::int64_t generation_ = 0;
    std::int64_t stableAfterMs_ = 0;
};

}  // namespace zelvar::audio
