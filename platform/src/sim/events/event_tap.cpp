/*
 * Simulates a session of keyboard and mouse input in which each event passes through a chain of
 * taps that may alter or swallow it, and is then journaled with its outcome. Scenario handlers
 * check an event when it arrives and queue the work to the main queue, where posting must happen.
 * Modifier flags are derived from the set of held modifier keys, so presses and releases have to
 * go through the session to keep them right. Taps are held weakly and live only as long as their
 * owner keeps them.
 */
#include "zelvar/platform/events/event_tap.h"

#include <algorithm>

namespace zelvar::platform::events {
namespace {

constexpr const char* kEventsDomain = "zelvar.events";

// A missing, non-integer or out-of-range code all give nullopt: 65535 passes, 65536 does not.
std::optional<std::int64_t> keyCodeMember(const json::Value& body) {
    auto it = body.find("keyCode");
    if (it == body.end() || !it->is_number_integer()) return std::nullopt;
    auto value = it->get<std::int64_t>();
    if (value < 0 || value > 0xFFFF) return std::nullopt;
    return value;
}

}  // namespace

// Left and right keys share one flag. nullopt marks an ordinary key, which is how pressKey and
// releaseKey choose between flagsChanged and the plain key events.
std::optional<EventFlags> modifierFlagOfKey(std::int64_t keyCode) {
    switch (keyCode) {
        case KeyCode::shift:
        case KeyCode::rightShift:
            return EventFlag::shift;
        case KeyCode::control:
        case KeyCode::rightControl:
            return EventFlag::control;
        case KeyCode::option:
        case KeyCode::rightOption:
            return EventFlag::alternate;
        case KeyCode::command:
        case KeyCode::rightCommand:
            return EventFlag::command;
        case KeyCode::function:
            return EventFlag::secondaryFn;
        default:
            return std::nullopt;
    }
}

// Mouse buttons share one name, so the journal shows that a button went down but not which one.
std::string_view eventTypeName(EventType type) {
    switch (type) {
        case EventType::leftMouseDown:
        case EventType::rightMouseDown:
        case EventType::otherMouseDown:
            return "mouseDown";
        case EventType::leftMouseUp:
        case EventType::rightMouseUp:
        case EventType::otherMouseUp:
            return "mouseUp";
        case EventType::keyDown:
            return "keyDown";
        case EventType::keyUp:
            return "keyUp";
        case EventType::flagsChanged:
            return "flagsChanged";
        case EventType::tapDisabledByTimeout:
            return "tapDisabledByTimeout";
        case EventType::tapDisabledByUserInput:
            return "tapDisabledByUserInput";
    }
    return "unknown";
}

EventTap::EventTap(EventMask mask, TapCallback callback)
    : mask_(mask), callback_(std::move(callback)) {}

std::expected<EventSessionOptions, PlatformError> EventSessionOptions::fromScenario(
    const json::Value& section) {
    EventSessionOptions options;
    if (section.is_null()) return options;
    if (!section.is_object()) {
        return std::unexpected(PlatformError(kEventsDomain, 1, "\"input\" is not an object"));
    }
    if (auto it = section.find("tapsAllowed"); it != section.end()) {
        if (!it->is_boolean()) {
            return std::unexpected(
                PlatformError(kEventsDomain, 1, "\"input\".\"tapsAllowed\" is not a boolean"));
        }
        options.tapsAllowed = it->get<bool>();
    }
    return options;
}

EventSession::EventSession(DispatchQueue& mainQueue, sim::Journal& journal,
                           EventSessionOptions options)
    : mainQueue_(mainQueue),
      journal_(journal),
      options_(options),
      alive_(std::make_shared<bool>(true)) {}

EventSession::~EventSession() = default;

// Returns null when taps are not allowed or the callback is empty. Permission is checked only at
// creation; post does not ask again. The caller must keep the result, since the session holds just
// a weak reference.
std::shared_ptr<EventTap> EventSession::createTap(EventMask mask, TapCallback callback) {
    dispatchPreconditionOnQueue(mainQueue_);
    if (!options_.tapsAllowed || !callback) return nullptr;
    auto tap = std::make_shared<EventTap>(mask, std::move(callback));
    // Drops entries whose taps have been destroyed, so the list does not keep growing.
    std::erase_if(taps_, [](const std::weak_ptr<EventTap>& weak) { return weak.expired(); });
    // The newest tap goes first: after creating A and then B, B sees an event before A and can
    // keep it from A.
    taps_.insert(taps_.begin(), tap);
    return tap;
}

EventFlags EventSession::flagsState() const {
    EventFlags flags = 0;
    // Recomputed from the held keys each time, so with both shift keys down, releasing one leaves
    // the shift flag set.
    for (auto key : heldKeys_) flags |= modifierFlagOfKey(key).value_or(0);
    return flags;
}

std::vector<std::shared_ptr<EventTap>> EventSession::liveTaps() {
    std::vector<std::shared_ptr<EventTap>> live;
    for (auto& weak : taps_) {
        // The strong references keep each tap alive for the whole loop of the caller, even if a
        // callback drops its owner's reference.
        if (auto tap = weak.lock(); tap && tap->isValid()) live.push_back(std::move(tap));
    }
    return live;
}

// Returns whether the event got past all taps. An unseen event skips them, so it always counts as
// delivered, but it is still journaled.
bool EventSession::post(const Event& original, bool unseen) {
    dispatchPreconditionOnQueue(mainQueue_);
    Event event = original;
    bool delivered = true;
    if (!unseen) {
        // A callback may make or end taps; the list is taken before the first one runs.
        for (auto& tap : liveTaps()) {
            // Tested when the tap's turn comes, so one disabled by an earlier callback is skipped,
            // and the mask is matched against the event as earlier taps left it.
            if (!tap->isEnabled() || (tap->mask() & eventMaskBit(event.type)) == 0) continue;
            // The copy keeps the function alive while it runs, even if the tap's own callback is
            // replaced meanwhile.
            TapCallback callback = tap->callback_;
            auto passed = callback(event.type, event);
            if (!passed) {
                delivered = false;
                break;
            }
            event = *passed;
        }
    }
    json::OrderedValue fields = json::OrderedValue::object();
    // Records the event as the last tap left it, or as the swallowing tap received it.
    fields["event"] = eventTypeName(event.type);
    fields["keyCode"] = event.keyCode;
    fields["flags"] = event.flags;
    fields["delivered"] = delivered;
    fields["unseen"] = unseen;
    journal_.append("input-event", fields);
    return delivered;
}

bool EventSession::pressKey(std::int64_t keyCode) {
    if (modifierFlagOfKey(keyCode)) {
        // Inserted before the flags are read, so the event for pressing shift already carries the
        // shift flag.
        heldKeys_.insert(keyCode);
        return post({EventType::flagsChanged, keyCode, flagsState()}, false);
    }
    return post({EventType::keyDown, keyCode, flagsState()}, false);
}

bool EventSession::releaseKey(std::int64_t keyCode, bool unseen) {
    if (modifierFlagOfKey(keyCode)) {
        // Erased before the flags are read, and also for an unseen release, so later events carry
        // correct flags although no tap saw the key go up.
        heldKeys_.erase(keyCode);
        return post({EventType::flagsChanged, keyCode, flagsState()}, unseen);
    }
    return post({EventType::keyUp, keyCode, flagsState()}, unseen);
}

bool EventSession::pressMouse(MouseButton button) {
    EventType type = button == MouseButton::left    ? EventType::leftMouseDown
                     : button == MouseButton::right ? EventType::rightMouseDown
                                                    : EventType::otherMouseDown;
    return post({type, 0, flagsState()}, false);
}

// Tells every enabled tap, whatever its mask, and ignores what the callback returns.
void EventSession::disableTaps(DisableReason reason) {
    dispatchPreconditionOnQueue(mainQueue_);
    EventType type = reason == DisableReason::timeout ? EventType::tapDisabledByTimeout
                                                      : EventType::tapDisabledByUserInput;
    int count = 0;
    for (auto& tap : liveTaps()) {
        if (!tap->isEnabled()) continue;
        // Disabled before the callback runs, so a callback that enables its tap again has the last
        // word. Such a tap is still counted.
        tap->setEnabled(false);
        ++count;
        TapCallback callback = tap->callback_;
        callback(type, Event{type, 0, flagsState()});
    }
    journal_.append(
        "event-tap-disabled",
        {{"reason", reason == DisableReason::timeout ? "timeout" : "userInput"}, {"taps", count}});
}

void EventSession::attach(sim::ScenarioPlayer& player) {
    // Shared ownership keeps the queue alive for as long as the handlers are. It requires the
    // queue to be managed by a shared_ptr.
    std::shared_ptr<DispatchQueue> queue = mainQueue_.shared_from_this();
    // Expires with the session, so work still queued at that point is dropped. The handlers
    // themselves use this directly and must not be called once the session is gone.
    std::weak_ptr<bool> alive = alive_;
    auto invalid = [this](const sim::ScenarioEvent& event, const char* reason) {
        journal_.append("scenario-invalid", {{"type", event.type}, {"reason", reason}});
    };
    auto later = [this, queue, alive](std::function<void()> work) {
        queue->async([alive, work = std::move(work)] {
            if (alive.lock()) work();
        });
    };
    player.on("key-down", [this, invalid, later](const sim::ScenarioEvent& event) {
        auto keyCode = keyCodeMember(event.body);
        if (!keyCode) return invalid(event, "\"keyCode\" is a key code from 0 to 65535");
        // The code is captured by value because the work may run after the handler, and the event
        // passed to it, are finished.
        later([this, code = *keyCode] { pressKey(code); });
    });
    player.on("key-up", [this, invalid, later](const sim::ScenarioEvent& event) {
        auto keyCode = keyCodeMember(event.body);
        if (!keyCode) return invalid(event, "\"keyCode\" is a key code from 0 to 65535");
        // Leaving "unseen" out means false, but a value of the wrong type rejects the event.
        bool unseen = false;
        if (auto it = event.body.find("unseen"); it != event.body.end()) {
            if (!it->is_boolean()) return invalid(event, "\"unseen\" is a boolean");
            unseen = it->get<bool>();
        }
        later([this, code = *keyCode, unseen] { releaseKey(code, unseen); });
    });
    player.on("mouse-down", [this, invalid, later](const sim::ScenarioEvent& event) {
        auto it = event.body.find("button");
        std::string name = it != event.body.end() && it->is_string() ? it->get<std::string>() : "";
        std::optional<MouseButton> button;
        if (name == "left") button = MouseButton::left;
        if (name == "right") button = MouseButton::right;
        if (name == "other") button = MouseButton::other;
        if (!button) return invalid(event, "\"button\" is \"left\", \"right\" or \"other\"");
        later([this, b = *button] { pressMouse(b); });
    });
    player.on("event-tap-disabled", [this, invalid, later](const sim::ScenarioEvent& event) {
        auto it = event.body.find("reason");
        std::string name = it != event.body.end() && it->is_string() ? it->get<std::string>() : "";
        if (name != "timeout" && name != "userInput") {
            return invalid(event, "\"reason\" is \"timeout\" or \"userInput\"");
        }
        auto reason = name == "timeout" ? DisableReason::timeout : DisableReason::userInput;
        later([this, reason] { disableTaps(reason); });
    });
    player.on("event-tap-permission", [this, invalid, later](const sim::ScenarioEvent& event) {
        auto it = event.body.find("allowed");
        if (it == event.body.end() || !it->is_boolean()) {
            return invalid(event, "\"allowed\" is a boolean");
        }
        // Queued like the input events, not applied at once in the handler.
        later([this, allowed = it->get<bool>()] { setTapsAllowed(allowed); });
    });
}

}  // namespace zelvar::platform::events
