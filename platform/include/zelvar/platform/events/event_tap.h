// The login session's input events and the taps that watch them: key presses, modifier changes
// and mouse presses as the desktop platform numbers and flags them, and event taps that see each
// event before the application in front does and may drop it.
//
// Threads: an `EventSession` lives on one queue, the main queue it is given. Every member is
// called on that queue, and tap callbacks run there, one event at a time. Scenario events are
// hopped onto it by `attach`.
//
// Taps: `createTap` inserts a tap at the head of the session's list, so the newest tap sees each
// event first. A tap sees the event types of its mask while it is valid and enabled; its callback
// returns the event to pass on (possibly changed) or nothing to drop it, and a dropped event goes
// no further: later taps and the application never see it. When the system switches a tap off
// (`disableTaps`) the tap's callback receives one of the two pseudo event types, whatever its
// mask, and the tap stays off until it is enabled again; events in between pass it by.
//
// Simulated world. The session is built from the scenario's "input" section:
//   "input": { "tapsAllowed": true }   // false: the process may not tap events (creation fails)
// Timeline events (each carried out on the main queue):
//   {"atMs":..,"type":"key-down","keyCode":N}   a key goes down; modifier keys (Shift 56/60,
//       Control 59/62, Option 58/61, Command 55/54, Fn 63) change the session's modifier flags
//       and arrive as a flags-changed event, other keys as a key-down event;
//   {"atMs":..,"type":"key-up","keyCode":N[,"unseen":true]}   the key comes up; with "unseen"
//       the flags change but no tap sees the event (as when a tap was off at that moment);
//   {"atMs":..,"type":"mouse-down","button":"left"|"right"|"other"}   a mouse button press;
//   {"atMs":..,"type":"event-tap-disabled","reason":"timeout"|"userInput"}   the system switches
//       every enabled tap off.
//   {"atMs":..,"type":"event-tap-permission","allowed":bool}   from now on taps may (not) be made.
// Journal lines (ZELVAR_SIM_JOURNAL):
//   "input-event": each event after the taps: "event" (keyDown, keyUp, flagsChanged, mouseDown),
//       "keyCode", "flags", "delivered" (false when a tap dropped it) and "unseen";
//   "event-tap-disabled": "reason" and "taps", the number of taps switched off.
// An event with a missing or wrong member is journaled as "scenario-invalid" and not played.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/error.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/sim/world.h"

namespace zelvar::platform::events {

// Event types, numbered as the platform numbers them; a type's mask bit is 1 << its number.
enum class EventType : std::uint32_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    otherMouseDown = 25,
    otherMouseUp = 26,
    // Pseudo events: the system switched the tap off.
    tapDisabledByTimeout = 0xFFFFFFFE,
    tapDisabledByUserInput = 0xFFFFFFFF,
};

using EventMask = std::uint64_t;
constexpr EventMask eventMaskBit(EventType type) {
    auto number = static_cast<std::uint32_t>(type);
    return number < 64 ? EventMask{1} << number : 0;
}

// The modifier bits of an event's flag word.
using EventFlags = std::uint64_t;
namespace EventFlag {
inline constexpr EventFlags shift = 0x20000;
inline constexpr EventFlags control = 0x40000;
inline constexpr EventFlags alternate = 0x80000;
inline constexpr EventFlags command = 0x100000;
inline constexpr EventFlags secondaryFn = 0x800000;
}  // namespace EventFlag

// Virtual key codes of the modifier keys and of Escape.
namespace KeyCode {
inline constexpr std::int64_t escape = 53;
inline constexpr std::int64_t rightCommand = 54;
inline constexpr std::int64_t command = 55;
inline constexpr std::int64_t shift = 56;
inline constexpr std::int64_t option = 58;
inline constexpr std::int64_t control = 59;
inline constexpr std::int64_t rightShift = 60;
inline constexpr std::int64_t rightOption = 61;
inline constexpr std::int64_t rightControl = 62;
inline constexpr std::int64_t function = 63;
}  // namespace KeyCode

// The flag a modifier key sets while it is held, or nothing for other keys.
std::optional<EventFlags> modifierFlagOfKey(std::int64_t keyCode);

struct Event {
    EventType type = EventType::keyDown;
    std::int64_t keyCode = 0;
    EventFlags flags = 0;

    bool operator==(const Event&) const = default;
};

std::string_view eventTypeName(EventType type);

// Returns the event to pass on, or nothing to drop it. For the pseudo types the result is
// ignored.
using TapCallback = std::function<std::optional<Event>(EventType type, const Event& event)>;

class EventSession;

// A tap made by `EventSession::createTap`. Owned by the caller; the session holds it weakly, so
// a released tap sees nothing more.
class EventTap {
public:
    EventTap(EventMask mask, TapCallback callback);
    EventTap(const EventTap&) = delete;
    EventTap& operator=(const EventTap&) = delete;

    EventMask mask() const { return mask_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled && valid_; }
    bool isValid() const { return valid_; }
    // Ends the tap for good: it is off and cannot be enabled again.
    void invalidate() {
        valid_ = false;
        enabled_ = false;
    }

private:
    friend class EventSession;
    const EventMask mask_;
    TapCallback callback_;
    bool enabled_ = true;
    bool valid_ = true;
};

struct EventSessionOptions {
    bool tapsAllowed = true;

    // Reads the scenario's "input" section (null: the defaults).
    static std::expected<EventSessionOptions, PlatformError> fromScenario(
        const json::Value& section);
};

class EventSession {
public:
    enum class MouseButton { left, right, other };
    enum class DisableReason { timeout, userInput };

    EventSession(DispatchQueue& mainQueue, sim::Journal& journal, EventSessionOptions options = {});
    ~EventSession();
    EventSession(const EventSession&) = delete;
    EventSession& operator=(const EventSession&) = delete;

    DispatchQueue& mainQueue() const { return mainQueue_; }

    // A new tap at the head of the list, enabled; null when the process may not tap events.
    std::shared_ptr<EventTap> createTap(EventMask mask, TapCallback callback);
    void setTapsAllowed(bool allowed) { options_.tapsAllowed = allowed; }
    bool tapsAllowed() const { return options_.tapsAllowed; }

    // The session's modifier flags now (the keys held, whatever the taps saw).
    EventFlags flagsState() const;

    // Input as a person makes it; each runs the taps at once and journals the outcome. Returns
    // whether the event reached the application.
    bool pressKey(std::int64_t keyCode);
    bool releaseKey(std::int64_t keyCode, bool unseen = false);
    bool pressMouse(MouseButton button);
    // Switches every enabled tap off, telling each through its callback.
    void disableTaps(DisableReason reason);

    // Registers the timeline events above; each is carried out on the main queue.
    void attach(sim::ScenarioPlayer& player);

private:
    bool post(const Event& event, bool unseen);
    std::vector<std::shared_ptr<EventTap>> liveTaps();

    DispatchQueue& mainQueue_;
    sim::Journal& journal_;
    EventSessionOptions options_;
    std::set<std::int64_t> heldKeys_;            // modifier keys held now
    std::vector<std::weak_ptr<EventTap>> taps_;  // head first
    // Work posted for the session checks this first, so the session may go away before its queue.
    std::shared_ptr<bool> alive_;
};

}  // namespace zelvar::platform::events
