// The dictation hotkey's state machine: inputs and the time in, actions for the dictation service
// out. A pure value.
//
// A tap of the hotkey (press and release with nothing in between) starts listening on the
// release; the next press, the host's "startHandsFree", the loss of the microphone or a tick at
// least `maxHandsFree` seconds after listening began finishes it; another key or a mouse button
// while the hotkey is held abandons the press silently; Escape while listening cancels. While the
// recording is being transcribed only the end of the transcription counts.
#pragma once

#include <vector>

#include "ZelvarDictationSupport/HotkeyTypes.h"

namespace zelvar::dictation {

struct HotkeyTiming {
    double maxHandsFree = 600;  // seconds of listening before a tick finishes it
};

struct HotkeyStateMachine {
    struct Phase {
        enum class Kind { handsFree, idle, armed, busy };
        Kind kind = Kind::idle;
        double since = 0;  // handsFree: when listening began, in seconds

        static Phase handsFree(double since) { return {Kind::handsFree, since}; }
        static Phase idle() { return {Kind::idle}; }
        static Phase armed() { return {Kind::armed}; }
        static Phase busy() { return {Kind::busy}; }
        bool operator==(const Phase& other) const {
            return kind == other.kind && (kind != Kind::handsFree || since == other.since);
        }
    };

    explicit HotkeyStateMachine(HotkeyTiming timing = {}) : timing(timing) {}

    // Takes one input at `now` (seconds on the awake clock); returns the actions to carry out,
    // in order.
    std::vector<HotkeyAction> handle(HotkeyInput input, double now);
    bool isListening() const { return phase.kind == Phase::Kind::handsFree; }

    Phase phase;
    // The session was started by the host's command rather than the hotkey.
    bool startedFromPill = false;
    HotkeyTiming timing;
};

}  // namespace zelvar::dictation
