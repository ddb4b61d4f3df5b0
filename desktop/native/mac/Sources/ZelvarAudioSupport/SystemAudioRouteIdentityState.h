// Which output device the active system-audio tap is bound to, and which default output device
// was observed last, so that the same new default output reported twice (by the listener and by
// the heartbeat's poll) opens one recovery episode, not two. A plain value kept by the engine and
// used only on its state queue.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace zelvar::audio {

class SystemAudioRouteIdentityState {
public:
    SystemAudioRouteIdentityState() = default;
    explicit SystemAudioRouteIdentityState(std::optional<std::string> activeBoundUID)
        : activeBoundUID_(activeBoundUID), lastObservedUID_(std::move(activeBoundUID)) {}

    // True when `defaultOutputUID` differs from the last observed one, which it then becomes.
    bool observe(const std::string& defaultOutputUID);
    // The active tap is now bound to `boundOutputUID`; both identifiers become it.
    void promote(std::optional<std::string> boundOutputUID);
    // After a resume the next observation is compared against the active tap's device.
    void restoreActiveBaselineAfterResume() { lastObservedUID_ = activeBoundUID_; }

    const std::optional<std::string>& activeBoundUID() const { return activeBoundUID_; }
    const std::optional<std::string>& lastObservedUID() const { return lastObservedUID_; }

    bool operator==(const SystemAudioRouteIdentityState&) const = default;

private:
    std::optional<std::string> activeBoundUID_;
    std::optional<std::string> lastObservedUID_;
};

}  // namespace zelvar::audio
