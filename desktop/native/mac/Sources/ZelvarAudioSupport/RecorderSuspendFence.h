// A generation-tagged flag the engine raises at a suspend boundary announced by the host and
// lowers at the next wake boundary (`lift`) or when its hold time runs out (`expire` with the
// generation that `engage` returned). An expiry armed for an earlier engagement never lowers a
// later one. A plain value; the engine keeps it on its state queue.
#pragma once

#include <cstdint>

namespace zelvar::audio {

class RecorderSuspendFence {
public:
    // How long the fence holds without a wake boundary.
    static constexpr std::int64_t maximumAwakeHoldMs = 60000;

    RecorderSuspendFence() = default;

    bool isActive() const { return isActive_; }
    std::int64_t generation() const { return generation_; }

    // Raises the fence under the next generation (wrapping past the largest value) and
    // returns it.
    std::int64_t engage();
    // Whether the fence was raised; it is lowered either way.
    bool lift();
    // Lowers the fence when it is raised under `generation`; false and no change otherwise.
    bool expire(std::int64_t generation);

    bool operator==(const RecorderSuspendFence&) const = default;

private:
    bool isActive_ = false;
    std::int64_t generation_ = 0;
};

}  // namespace zelvar::audio
