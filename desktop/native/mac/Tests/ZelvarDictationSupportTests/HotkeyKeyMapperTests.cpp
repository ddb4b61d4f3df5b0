/*
 * Feeds sequences of keyboard, mouse and flag events to a key mapper and checks after each one
 * which hotkey input, if any, comes out. The mapper remembers whether the hotkey is held, so the
 * order of steps within a sequence matters and each sequence gets a new mapper. Two entry points
 * share that state: map handles single events, and resync compares the held state with the current
 * flags.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ZelvarDictationSupport/HotkeyKeyMapper.h"

namespace zelvar::dictation {
namespace {

using Type = HotkeyKeyMapper::EventType;
using F = HotkeyKeyMapper::Flag;
// Because the flag cannot tell the sides apart, the key code has to: 61 acts as the right option
// key in these sequences and 58 does not.
constexpr std::uint64_t kLeftOption = F::alternate;  // the flag is the same for both sides

// One call on the mapper and the input it must return. A resync step uses only flags; its type and
// keyCode are fillers.
struct Step {
    enum class Op { map, resync } op;
    Type type = Type::flagsChanged;
    std::int64_t keyCode = 0;
    std::uint64_t flags = 0;
    std::optional<HotkeyInput> expected;
};

Step ev(Type type, std::int64_t keyCode, std::uint64_t flags, std::optional<HotkeyInput> out) {
    return {Step::Op::map, type, keyCode, flags, out};
}
Step resync(std::uint64_t flags, std::optional<HotkeyInput> out) {
    return {Step::Op::resync, Type::flagsChanged, 0, flags, out};
}

constexpr auto down = HotkeyInput::hotkeyDown;
constexpr auto up = HotkeyInput::hotkeyUp;
constexpr auto other = HotkeyInput::otherKeyDown;
// Stands for a call that reports nothing, which is the right answer for repeats and unrelated
// keys.
constexpr auto none = std::nullopt;

struct Case {
    const char* name;
    HotkeyKind kind;
    std::vector<Step> steps;
};

// A press is reported once and a release once, however often the same flags arrive. Escape and
// other key presses are reported whether or not the hotkey is held, but a mouse press only while
// it is held.
TEST(HotkeyKeyMapper, EventSequences) {
    // In the right option sequence, letting go of key 61 while 58 is down leaves the flag set, so
    // map reports nothing. The later event for 58 has the wrong key code, and only resync(0)
    // yields the release. For controlOption, map wants control and option without shift or
    // command: adding shift gives up, removing it gives down again. Resync is looser and keeps the
    // hold as long as both flags remain.
    const std::vector<Case> cases = {
        {"fn press, repeated press, release",
         HotkeyKind::fn,
         {ev(Type::flagsChanged, 63, F::secondaryFn, down),
          ev(Type::flagsChanged, 63, F::secondaryFn, none), ev(Type::flagsChanged, 63, 0, up),
          ev(Type::flagsChanged, 63, 0, none)}},
        {"fn ignores other modifier keys",
         HotkeyKind::fn,
         {ev(Type::flagsChanged, 56, F::shift | F::secondaryFn, none),
          ev(Type::flagsChanged, 61, F::alternate, none)}},
        {"keys whatever the state",
         HotkeyKind::fn,
         {ev(Type::keyDown, 0, 0, other), ev(Type::keyDown, 53, 0, HotkeyInput::escape),
          ev(Type::keyUp, 53, 0, none), ev(Type::keyUp, 0, 0, none)}},
        {"mouse counts only while held",
         HotkeyKind::rightCommand,
         {ev(Type::mouseDown, 0, 0, none), ev(Type::flagsChanged, 54, F::command, down),
          ev(Type::mouseDown, 0, F::command, other), ev(Type::flagsChanged, 54, 0, up),
          ev(Type::mouseDown, 0, 0, none)}},
        {"left command is not the hotkey",
         HotkeyKind::rightCommand,
         {ev(Type::flagsChanged, 55, F::command, none),
          ev(Type::flagsChanged, 54, F::command, down)}},
        {"right option released while left option is held",
         HotkeyKind::rightOption,
         {ev(Type::flagsChanged, 58, kLeftOption, none),
          ev(Type::flagsChanged, 61, F::alternate, down),
          ev(Type::flagsChanged, 61, F::alternate, none),  // right up, left still sets the flag
          resync(F::alternate, none), ev(Type::flagsChanged, 58, 0, none),  // left up: not 61
          resync(0, up), resync(0, none)}},
        {"control then option, shift added",
         HotkeyKind::controlOption,
         {ev(Type::flagsChanged, 59, F::control, none),
          ev(Type::flagsChanged, 58, F::control | F::alternate, down),
          ev(Type::flagsChanged, 56, F::control | F::alternate | F::shift, up),
          ev(Type::flagsChanged, 56, F::control | F::alternate, down)}},
        {"control and option with command from the start",
         HotkeyKind::controlOption,
         {ev(Type::flagsChanged, 62, F::control | F::command, none),
          ev(Type::flagsChanged, 61, F::control | F::alternate | F::command, none),
          ev(Type::flagsChanged, 55, F::control | F::alternate, down)}},
        {"releasing either key of control and option",
         HotkeyKind::controlOption,
         {ev(Type::flagsChanged, 58, F::alternate, none),
          ev(Type::flagsChanged, 59, F::control | F::alternate, down),
          ev(Type::flagsChanged, 59, F::alternate, up), ev(Type::flagsChanged, 58, 0, none)}},
        {"resync never reports a press",
         HotkeyKind::fn,
         {resync(F::secondaryFn, none), ev(Type::flagsChanged, 63, F::secondaryFn, down),
          resync(F::secondaryFn | F::shift, none), resync(F::shift, up),
          ev(Type::flagsChanged, 63, 0, none)}},
        {"resync of control and option ignores shift and command",
         HotkeyKind::controlOption,
         {ev(Type::flagsChanged, 58, F::control | F::alternate, down),
          resync(F::control | F::alternate | F::shift | F::command, none), resync(F::control, up)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new mapper for each sequence starts with the hotkey not held, so no state leaks from
        // one row to the next.
        HotkeyKeyMapper mapper(c.kind);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            auto out = s.op == Step::Op::map ? mapper.map(s.type, s.keyCode, s.flags)
                                             : mapper.resync(s.flags);
            // EXPECT lets the sequence run on after a mismatch, so one wrong state may show up as
            // several failed steps.
            EXPECT_EQ(out, s.expected);
        }
    }
}

// The round trip alone would still pass if a text changed in both directions at once, so one text
// is also compared literally.
TEST(HotkeyKind, RawValues) {
    for (auto kind : {HotkeyKind::fn, HotkeyKind::rightOption, HotkeyKind::rightCommand,
                      HotkeyKind::controlOption}) {
        EXPECT_EQ(hotkeyKindFromRaw(rawValue(kind)), kind);
    }
    EXPECT_EQ(rawValue(HotkeyKind::controlOption), "controlOption");
    // Matching is case-sensitive, and text that names no kind gives nullopt instead of a default.
    EXPECT_EQ(hotkeyKindFromRaw("Fn"), std::nullopt);
    EXPECT_EQ(hotkeyKindFromRaw(""), std::nullopt);
}

}  // namespace
}  // namespace zelvar::dictation
