/*
 * Connects a session event tap to the key mapper: `start` creates the tap, `callback` decides
 * whether each event goes on, and `queue` defers the resulting input. The mapper's held state
 * survives `stop` and a later `start`.
 */
#include "ZelvarDictationSupport/HotkeyTap.h"

namespace zelvar::dictation {

using platform::events::Event;
using platform::events::EventType;

HotkeyTap::HotkeyTap(platform::events::EventSession& session, HotkeyKeyMapper mapper,
                     std::function<void(HotkeyInput)> onInput,
                     std::function<bool()> shouldSwallowEscape)
    : session_(session),
      mapper(mapper),
      onInput(std::make_shared<std::function<void(HotkeyInput)>>(std::move(onInput))),
      shouldSwallowEscape(std::move(shouldSwallowEscape)) {}

HotkeyTap::~HotkeyTap() { stop(); }

bool HotkeyTap::start() {
    if (tap) return true;
    // The callback captures `this`, so the tap must be gone before the object is; the destructor
    // sees to that through `stop`.
    auto created = session_.createTap(
        kEventMask, [this](EventType type, const Event& event) { return callback(type, event); });
    if (!created) return false;
    created->setEnabled(true);
    tap = std::move(created);
    return true;
}

void HotkeyTap::stop() {
    if (!tap) return;
    tap->setEnabled(false);
    tap->invalidate();
    tap.reset();
}

void HotkeyTap::queue(HotkeyInput input) {
    // The block holds its own share of the handler and not `this`, so it can still run after this
    // object is destroyed.
    session_.mainQueue().async([onInput = onInput, input] {
        if (*onInput) (*onInput)(input);
    });
}

std::optional<Event> HotkeyTap::callback(EventType type, const Event& event) {
    if (type == EventType::tapDisabledByTimeout || type == EventType::tapDisabledByUserInput) {
        if (tap) tap->setEnabled(true);
        // A release while the tap was off never reached `map`, so the current flags are checked
        // against the believed hold.
        if (auto input = mapper.resync(session_.flagsState())) queue(*input);
        return event;
    }
    HotkeyKeyMapper::EventType mapped;
    switch (type) {
        case EventType::leftMouseDown:
        case EventType::rightMouseDown:
        case EventType::otherMouseDown:
            mapped = HotkeyKeyMapper::EventType::mouseDown;
            break;
        case EventType::keyDown:
            mapped = HotkeyKeyMapper::EventType::keyDown;
            break;
        case EventType::keyUp:
            mapped = HotkeyKeyMapper::EventType::keyUp;
            break;
        case EventType::flagsChanged:
            mapped = HotkeyKeyMapper::EventType::flagsChanged;
            break;
        default:
            return event;
    }
    auto input = mapper.map(mapped, event.keyCode, event.flags);
    if (!input) return event;
    // The answer is needed now because the return value decides the event's fate; the input is
    // queued even when Escape is dropped.
    bool swallow = *input == HotkeyInput::escape && shouldSwallowEscape && shouldSwallowEscape();
    queue(*input);
    if (swallow) return std::nullopt;
    return event;
}

}  // namespace zelvar::dictation
