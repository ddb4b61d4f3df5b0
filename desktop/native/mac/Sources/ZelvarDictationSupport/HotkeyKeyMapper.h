// The configured dictation hotkey and whether it is held: turns one raw keyboard or mouse event
// into at most one hotkey input. A pure value; the event tap owns one per installation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ZelvarDictationSupport/HotkeyTypes.h"

namespace zelvar::dictation {

enum class HotkeyKind {
    fn,             // the Fn (Globe) key, key code 63
    rightOption,    // key code 61
    rightCommand,   // key code 54
    controlOption,  // Control and Option held together, either side
};

std::string_view rawValue(HotkeyKind kind);
std::optional<HotkeyKind> hotkeyKindFromRaw(std::string_view raw);

struct HotkeyKeyMapper {
    enum class EventType { flagsChanged, keyDown, keyUp, mouseDown };

    // The modifier bits of an event's flag word.
    struct Flag {
        static constexpr std::uint64_t shift = 0x20000;
        static constexpr std::uint64_t control = 0x40000;
        static constexpr std::uint64_t alternate = 0x80000;
        static constexpr std::uint64_t command = 0x100000;
        static constexpr std::uint64_t secondaryFn = 0x800000;
    };
    static constexpr std::int64_t escapeKeyCode = 53;

    explicit HotkeyKeyMapper(HotkeyKind kind) : kind(kind) {}

    // The input one event gives, if any; may change `isDown`.
    std::optional<HotkeyInput> map(EventType type, std::int64_t keyCode, std::uint64_t flags);
    // Reports a release that was missed (the flags no longer show the hotkey while it is
    // believed held); never a press.
    std::optional<HotkeyInput> resync(std::uint64_t flags);
    // Whether the flag word shows the hotkey held (Shift and Command do not matter here).
    static bool isHeld(HotkeyKind kind, std::uint64_t flags);

    HotkeyKind kind;
    bool isDown = false;
};

}  // namespace zelvar::dictation
