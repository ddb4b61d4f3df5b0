// EncoderBackpressureGate: counts buffers dropped because an AAC encoder input was not ready and
// says when a run of such drops has gone on for too long. A plain value used on the engine's
// state queue (the engine keeps three, each tolerating 50 consecutive drops).
#pragma once

#include <cstdint>

namespace zelvar::audio {

class EncoderBackpressureGate {
public:
    // Values below 1 tolerate one drop.
    explicit EncoderBackpressureGate(std::int64_t maximumConsecutiveDrops);

    // Counts one drop; true while the run is still tolerated, false once it is exhausted.
    bool noteNotReady();
    // An accepted buffer ends the run (the total is kept).
    void noteAccepted() { consecutiveDrops_ = 0; }

    std::int64_t maximumConsecutiveDrops() const { return maximumConsecutiveDrops_; }
    std::int64_t consecutiveDrops() const { return consecutiveDrops_; }
    std::int64_t totalDrops() const { return totalDrops_; }

    bool operator==(const EncoderBackpressureGate&) const = default;

private:
    std::int64_t maximumConsecutiveDrops_;
    std::int64_t consecutiveDrops_ = 0;
    std::int64_t totalDrops_ = 0;
};

}  // namespace zelvar::audio
