/*
 * Translates raw key, modifier and mouse events into hotkey inputs, and gives the hotkey
 * enumerations their text forms. `map` compares what a modifier event shows with `isDown` and
 * reports only changes, so `isDown` must carry over from one event to the next. `resync` repairs
 * that state from a flag word alone when a release went unseen.
 */
#include "ZelvarDictationSupport/HotkeyKeyMapper.h"

#include <string>

namespace zelvar::dictation {

std::string_view rawValue(HotkeyKind kind) {
    switch (kind) {
        case HotkeyKind::fn:
            return "fn";
        case HotkeyKind::rightOption:
            return "rightOption";
        case HotkeyKind::rightCommand:
            return "rightCommand";
        case HotkeyKind::controlOption:
            return "controlOption";
    }
    return "fn";
}

// Searches by `rawValue`, so the spelling lives in one place; a new kind must be added to this
// list too, or its text is not found. The match is exact: "FN" or an empty text gives no kind.
std::optional<HotkeyKind> hotkeyKindFromRaw(std::string_view raw) {
    for (auto kind : {HotkeyKind::fn, HotkeyKind::rightOption, HotkeyKind::rightCommand,
                      HotkeyKind::controlOption}) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

std::string_view rawValue(HotkeyInput input) {
    switch (input) {
        case HotkeyInput::hotkeyDown:
            return "hotkeyDown";
        case HotkeyInput::hotkeyUp:
            return "hotkeyUp";
        case HotkeyInput::otherKeyDown:
            return "otherKeyDown";
        case HotkeyInput::escape:
            return "escape";
        case HotkeyInput::startHandsFree:
            return "startHandsFree";
        case HotkeyInput::tick:
            return "tick";
        case HotkeyInput::transcriptionFinished:
            return "transcriptionFinished";
        case HotkeyInput::deviceLost:
            return "deviceLost";
        case HotkeyInput::abort:
            return "abort";
    }
    return "tick";
}

std::string_view rawValue(CancelReason reason) {
    switch (reason) {
        case CancelReason::tap:
            return "tap";
        case CancelReason::chord:
            return "chord";
        case CancelReason::escape:
            return "escape";
    }
    return "tap";
}

std::string describe(const HotkeyAction& action) {
    switch (action.kind) {
        case HotkeyAction::Kind::cancel:
            return "cancel(" + std::string(rawValue(action.reason)) + ")";
        case HotkeyAction::Kind::openMic:
            return "openMic";
        case HotkeyAction::Kind::closeMic:
            return "closeMic";
        case HotkeyAction::Kind::beginListening:
            return "beginListening";
        case HotkeyAction::Kind::finish:
            return "finish";
    }
    return "?";
}

std::optional<HotkeyInput> HotkeyKeyMapper::map(EventType type, std::int64_t keyCode,
                                                std::uint64_t flags) {
    switch (type) {
        case EventType::keyDown:
            return keyCode == escapeKeyCode ? HotkeyInput::escape : HotkeyInput::otherKeyDown;
        case EventType::keyUp:
            return std::nullopt;
        case EventType::mouseDown:
            // Clicks matter only as an interruption of a held hotkey, whereas a key press is
            // reported whether or not the hotkey is down.
            return isDown ? std::optional(HotkeyInput::otherKeyDown) : std::nullopt;
        case EventType::flagsChanged:
            break;
    }
    bool held = false;
    switch (kind) {
        case HotkeyKind::fn:
            if (keyCode != 63) return std::nullopt;
            held = (flags & Flag::secondaryFn) != 0;
            break;
        case HotkeyKind::rightOption:
            // The key code tells which key changed, the flag whether Option is down. The flag
            // alone would not do, since the left Option key sets the same bit.
            if (keyCode != 61) return std::nullopt;
            held = (flags & Flag::alternate) != 0;
            break;
        case HotkeyKind::rightCommand:
            if (keyCode != 54) return std::nullopt;
            held = (flags & Flag::command) != 0;
            break;
        case HotkeyKind::controlOption: {
            bool both = (flags & Flag::control) != 0 && (flags & Flag::alternate) != 0;
            // Letting go of either modifier ends the hold, whatever else is pressed; without a
            // hold there is nothing to release.
            if (!both) {
                if (!isDown) return std::nullopt;
                isDown = false;
                return HotkeyInput::hotkeyUp;
            }
            // Control with Option is 0xC0000 and counts as held; adding Shift makes 0xE0000, which
            // does not.
            held = (flags & (Flag::shift | Flag::command)) == 0;
            break;
        }
    }
    // A change that leaves the hold as it was gives nothing, so a press is not reported twice in a
    // row.
    if (held == isDown) return std::nullopt;
    isDown = held;
    return held ? HotkeyInput::hotkeyDown : HotkeyInput::hotkeyUp;
}

bool HotkeyKeyMapper::isHeld(HotkeyKind kind, std::uint64_t flags) {
    switch (kind) {
        case HotkeyKind::fn:
            return (flags & Flag::secondaryFn) != 0;
        case HotkeyKind::rightOption:
            return (flags & Flag::alternate) != 0;
        case HotkeyKind::rightCommand:
            return (flags & Flag::command) != 0;
        case HotkeyKind::controlOption:
            return (flags & Flag::control) != 0 && (flags & Flag::alternate) != 0;
    }
    return false;
}

std::optional<HotkeyInput> HotkeyKeyMapper::resync(std::uint64_t flags) {
    if (!isDown || isHeld(kind, flags)) return std::nullopt;
    // Clearing the hold here lets the next press register as a change in `map`.
    isDown = false;
    return HotkeyInput::hotkeyUp;
}

}  // namespace zelvar::dictation
