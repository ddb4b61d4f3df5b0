// The global tap that watches the keyboard and mouse for the dictation hotkey.
//
// The tap sees every key press, modifier change and mouse-button press of the login session on
// the main queue, passes each to its mapper and queues the resulting input to `onInput` on the
// main queue, so the input is handled after the callback returned, in order. Only Escape can be
// dropped: when `shouldSwallowEscape` (asked at once) says so, the application in front never
// sees it. When the system switches the tap off, it switches itself on again and asks the
// mapper to `resync` with the session's modifier flags, which reports a missed release.
//
// Lives on the main queue: construct, start, stop and destroy it there.
#pragma once

#include <functional>
#include <memory>

#include "ZelvarDictationSupport/HotkeyKeyMapper.h"
#include "zelvar/platform/events/event_tap.h"

namespace zelvar::dictation {

class HotkeyTap {
public:
    // Left, right and other mouse down, key down and flags changed.
    static constexpr platform::events::EventMask kEventMask = 0x0200140A;

    HotkeyTap(platform::events::EventSession& session, HotkeyKeyMapper mapper,
              std::function<void(HotkeyInput)> onInput, std::function<bool()> shouldSwallowEscape);
    ~HotkeyTap();
    HotkeyTap(const HotkeyTap&) = delete;
    HotkeyTap& operator=(const HotkeyTap&) = delete;

    // True when the tap runs (also when it already ran); false when the session refuses it.
    bool start();
    // Removes the tap; nothing when none runs.
    void stop();
    bool isRunning() const { return tap != nullptr; }

    // The mapper, for the service's tick (`resync` while the hotkey is believed held).
    HotkeyKeyMapper& keyMapper() { return mapper; }

private:
    std::optional<platform::events::Event> callback(platform::events::EventType type,
                                                    const platform::events::Event& event);
    void queue(HotkeyInput input);

    platform::events::EventSession& session_;
    HotkeyKeyMapper mapper;
    std::shared_ptr<std::function<void(HotkeyInput)>> onInput;
    std::function<bool()> shouldSwallowEscape;
    std::shared_ptr<platform::events::EventTap> tap;
};

}  // namespace zelvar::dictation
