// After a microphone recovery episode was exhausted: how long to wait before the next try. Within
// one outage the delays are 2000, 4000, 8000, 15000 and then 30000 ms, at most 12 re-arms in all;
// any progress of accepted microphone audio between two answers ends the outage and starts the
// schedule again.
//
// A plain value without a lock or a thread, kept in the engine's core state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace zelvar::audio {

class MicRecoveryRearmPolicy {
public:
    static constexpr std::array<std::int64_t, 5> delaysMs = {2000, 4000, 8000, 15000, 30000};
    static constexpr std::int64_t maximumRearms = 12;

    // The delay of the next re-arm, or none once the outage's re-arms are used up.
    // `acceptedSampleFrames` is the microphone's accepted sample-frame count now.
    std::optional<std::int64_t> nextDelayMs(std::int64_t acceptedSampleFrames);

    // Re-arms used in the current outage.
    std::int64_t rearmsInOutage() const { return rearmsInOutage_; }
    bool isExhausted() const { return rearmsInOutage_ >= maximumRearms; }

    bool operator==(const MicRecoveryRearmPolicy&) const = default;

private:
    std::int64_t rearmsInOutage_ = 0;
    // The accepted sample-frame count when the policy last answered.
    std::optional<std::int64_t> acceptedFramesAtOutage_;
};

}  // namespace zelvar::audio
