// How many frames of an incoming system buffer overlap what was already written.
#pragma once

#include <cstdint>
#include <variant>

namespace zelvar::audio {

struct SystemOverlapTrimPolicy {
    // Less than one frame overlaps; nothing is trimmed.
    struct SubFrameResidual {
        double frames = 0;
        bool operator==(const SubFrameResidual&) const = default;
    };
    // Trim `frames` (the exact overlap rounded up to a whole frame).
    struct Trim {
        std::int64_t frames = 0;
        double exactFrames = 0;
        bool operator==(const Trim&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    using Decision = std::variant<SubFrameResidual, Trim, None>;

    static Decision decide(double overlapSeconds, double sampleRate);
};

}  // namespace zelvar::audio
