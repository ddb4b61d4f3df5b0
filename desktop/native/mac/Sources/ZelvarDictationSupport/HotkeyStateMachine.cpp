/*
 * Moves through idle, armed, handsFree and busy, one input at a time, and returns what the caller
 * must carry out. An input that the current phase does not name changes nothing and returns no
 * actions.
 */
#include "ZelvarDictationSupport/HotkeyStateMachine.h"

namespace zelvar::dictation {

std::vector<HotkeyAction> HotkeyStateMachine::handle(HotkeyInput input, double now) {
    using Kind = Phase::Kind;
    switch (phase.kind) {
        case Kind::idle:
            if (input == HotkeyInput::hotkeyDown) {
                phase = Phase::armed();
                startedFromPill = false;
            } else if (input == HotkeyInput::startHandsFree) {
                // No key is held for this start, so it skips armed and listens at once.
                phase = Phase::handsFree(now);
                startedFromPill = true;
                return {HotkeyAction::openMic(), HotkeyAction::beginListening()};
            }
            return {};
        case Kind::armed:
            switch (input) {
                case HotkeyInput::hotkeyUp:
                    phase = Phase::handsFree(now);
                    return {HotkeyAction::openMic(), HotkeyAction::beginListening()};
                case HotkeyInput::otherKeyDown:
                case HotkeyInput::escape:
                case HotkeyInput::abort:
                    // The microphone is opened only on the release, so an abandoned press has
                    // nothing to close.
                    phase = Phase::idle();
                    return {};
                default:
                    return {};
            }
        case Kind::handsFree:
            switch (input) {
                case HotkeyInput::hotkeyDown:
                case HotkeyInput::startHandsFree:
                case HotkeyInput::deviceLost:
                    phase = Phase::busy();
                    return {HotkeyAction::finish()};
                case HotkeyInput::tick:
                    // With listening begun at 100 and a limit of 600, a tick at 699 does nothing
                    // and one at 700 finishes.
                    if (now - phase.since >= timing.maxHandsFree) {
                        phase = Phase::busy();
                        return {HotkeyAction::finish()};
                    }
                    return {};
                case HotkeyInput::escape:
                    phase = Phase::idle();
                    return {HotkeyAction::cancel(CancelReason::escape), HotkeyAction::closeMic()};
                case HotkeyInput::abort:
                    phase = Phase::idle();
                    return {HotkeyAction::closeMic()};
                default:
                    return {};
            }
        case Kind::busy:
            // Even abort is ignored here, so the caller must send `transcriptionFinished` after
            // every finish, or no later press is taken.
            if (input == HotkeyInput::transcriptionFinished) phase = Phase::idle();
            return {};
    }
    return {};
}

}  // namespace zelvar::dictation
