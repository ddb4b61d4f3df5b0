// The inputs and actions of the dictation hotkey.
#pragma once

#include <string>
#include <string_view>

namespace zelvar::dictation {

enum class HotkeyInput {
    hotkeyDown,
    hotkeyUp,
    otherKeyDown,  // any other key, or a mouse button
    escape,
    startHandsFree,  // the host's command
    tick,            // the service's timer
    transcriptionFinished,
    deviceLost,  // the microphone went away
    abort,       // the service cancels whatever runs
};

std::string_view rawValue(HotkeyInput input);

enum class CancelReason { tap, chord, escape };
std::string_view rawValue(CancelReason reason);

struct HotkeyAction {
    enum class Kind { cancel, openMic, closeMic, beginListening, finish };

    Kind kind;
    CancelReason reason = CancelReason::tap;  // for `cancel` only

    static HotkeyAction cancel(CancelReason reason) { return {Kind::cancel, reason}; }
    static HotkeyAction openMic() { return {Kind::openMic}; }
    static HotkeyAction closeMic() { return {Kind::closeMic}; }
    static HotkeyAction beginListening() { return {Kind::beginListening}; }
    static HotkeyAction finish() { return {Kind::finish}; }

    bool operator==(const HotkeyAction& other) const {
        return kind == other.kind && (kind != Kind::cancel || reason == other.reason);
    }
};

// "openMic", "cancel(escape)", ...
std::string describe(const HotkeyAction& action);

}  // namespace zelvar::dictation
