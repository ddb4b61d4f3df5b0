// The generation of the running microphone engine: callbacks of an engine that was replaced or
// torn down carry an older generation and are not accepted. A plain value kept in the engine's
// core state.
#pragma once

#include <cstdint>

#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

class MicEngineGeneration {
public:
    // A new engine runs; returns its generation.
    std::int64_t activate() {
        current_ = detail::saturatingAdd(current_, 1);
        return current_;
    }
    // No callback of the current generation is accepted any more.
    void invalidate() { current_ = detail::saturatingAdd(current_, 1); }
    bool accepts(std::int64_t generation) const { return generation == current_; }

    std::int64_t current() const { return current_; }

    bool operator==(const MicEngineGeneration&) const = default;

private:
    std::int64_t current_ = 0;
};

}  // namespace zelvar::audio
