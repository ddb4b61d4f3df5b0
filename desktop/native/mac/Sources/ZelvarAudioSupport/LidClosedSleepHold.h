// LidClosedSleepHold: whether the lid's state means the computer is, or is about to be, asleep,
// so that liveness checks do not treat the resulting silence as a failure. A plain value the
// engine updates on its state queue whenever the lid monitor reports a change.
#pragma once

namespace zelvar::audio {

class LidClosedSleepHold {
public:
    enum class Transition { engaged, released, unchanged };

    LidClosedSleepHold() = default;

    // Lid closed and closing sleeps the computer: active. Lid closed without sleep on closing:
    // active exactly when no external display is online. Lid open: inactive.
    Transition observe(bool lidClosed, bool lidClosingCausesSleep, bool externalDisplayOnline);

    bool isActive() const { return isActive_; }

    bool operator==(const LidClosedSleepHold&) const = default;

private:
    bool isActive_ = false;
};

}  // namespace zelvar::audio
