// SystemAudioWriterSlotArbiter lets a replacement (candidate) tap take the writer slot from the
// incumbent tap. When a candidate frame is dropped because the incumbent had already written its
// whole span, the engine reports it (`candidateWasFullyOverlapped`); the arbiter then holds back
// the incumbent's next frame once, so that the candidate's next frame reaches the writer first.
// The engine calls `candidateWillAttemptWriter` just before a candidate frame goes to the writer.
//
// States: none -> requested(g) -> open(g) -> none; any mismatch returns to none. A plain value
// without a lock, kept by the engine and used only on its state queue.
#pragma once

#include <optional>

#include "ZelvarAudioSupport/SystemAudioTapGeneration.h"

namespace zelvar::audio {

enum class SystemAudioWriterSlotDecision { appendIncumbent, holdOneIncumbentFrame };

class SystemAudioWriterSlotArbiter {
public:
    struct SlotState {
        enum class Kind { requested, open };
        Kind kind;
        SystemAudioTapGeneration generation;

        bool operator==(const SlotState&) const = default;
    };

    SystemAudioWriterSlotArbiter() = default;

    void candidateWasFullyOverlapped(SystemAudioTapGeneration generation);
    // Asked before each incumbent frame, with the current candidate (if any).
    SystemAudioWriterSlotDecision incumbentDecision(
        std::optional<SystemAudioTapGeneration> candidate);
    void candidateWillAttemptWriter(SystemAudioTapGeneration generation);
    void clearCandidate(SystemAudioTapGeneration generation);
    void reset() { state_.reset(); }

    const std::optional<SlotState>& state() const { return state_; }

    bool operator==(const SystemAudioWriterSlotArbiter&) const = default;

private:
    std::optional<SlotState> state_;
};

}  // namespace zelvar::audio
