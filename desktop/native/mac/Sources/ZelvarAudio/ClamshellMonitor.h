// Whether the laptop lid is closed, whether closing it puts the computer to sleep, and whether
// an external display is connected. The monitor listens to the root power domain's interest
// notifications and re-reads the state on each; `onChange` hears only changes.
//
// Everything runs on `queue`: `start` must be called there, notifications arrive there, and so
// `onChange` does. The monitor must outlive its registration (until `stop` or destruction).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zelvar/platform/audio/power.h"
#include "zelvar/platform/dispatch.h"

namespace zelvar::audio {

class ClamshellMonitor {
public:
    struct State {
        bool lidClosed = false;
        bool lidClosingCausesSleep = true;
        bool externalDisplayOnline = false;
        bool operator==(const State&) const = default;
    };

    ClamshellMonitor(platform::audio::PowerRegistry& registry,
                     std::shared_ptr<platform::DispatchQueue> queue,
                     std::function<void(State)> onChange);
    ~ClamshellMonitor();
    ClamshellMonitor(const ClamshellMonitor&) = delete;
    ClamshellMonitor& operator=(const ClamshellMonitor&) = delete;

    // True when the monitor runs (also when it already ran); false when it cannot start.
    bool start();
    // Releases the registration, the port and the service; idempotent.
    void stop();

    std::optional<State> lastState() const { return lastState_; }

private:
    static void interestCallback(void* refCon, platform::audio::IOObject service,
                                 std::uint32_t messageType, void* argument);
    void refresh();
    std::optional<bool> boolProperty(const std::string& name);
    bool externalDisplayOnline();

    platform::audio::PowerRegistry& registry_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::function<void(State)> onChange_;
    platform::audio::IOObject rootDomain_ = 0;
    platform::audio::IONotificationPort notifyPort_ = 0;
    platform::audio::IOObject notification_ = 0;
    std::optional<State> lastState_;
};

}  // namespace zelvar::audio
