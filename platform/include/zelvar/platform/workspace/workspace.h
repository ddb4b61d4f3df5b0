// The workspace layer: the running applications (bundle identifier, localized name, process
// identifier, activation policy), the application in front, and the screens with their geometry.
//
// Shape
//   One `Workspace` interface, passed by reference to the code that needs it. On this platform
//   its only backend is the simulated workspace (sim/workspace_world.h). Every read returns a
//   snapshot of the current state; nothing returned changes afterwards.
//
// Coordinates
//   Screen rectangles are in points, in the global coordinate space whose origin is the
//   bottom-left corner of the main screen (the first one listed), y growing upwards.
//
// Threads
//   Every call may be made from any thread; no call blocks on anything but a short lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvar::platform::workspace {

// How an application takes part in the user interface: `regular` applications have a Dock icon
// and menus; `accessory` ones only windows or a status item; `prohibited` ones nothing (agents).
enum class ActivationPolicy { regular, accessory, prohibited };

struct RunningApplication {
    std::int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
    bool operator==(const RunningApplication&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    // A rectangle without area (width or height not above zero).
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    bool operator==(const Rect&) const = default;
};

struct Screen {
    Rect frame;
    // The areas left and right of the camera housing at the top of a built-in display; absent
    // on screens without one.
    std::optional<Rect> auxiliaryTopLeftArea;
    std::optional<Rect> auxiliaryTopRightArea;
    double backingScaleFactor = 1.0;
    bool operator==(const Screen&) const = default;
};

class Workspace {
public:
    virtual ~Workspace() = default;

    // Every running application, in launch order.
    virtual std::vector<RunningApplication> runningApplications() const = 0;
    // The running application with this process identifier, if any.
    virtual std::optional<RunningApplication> runningApplication(
        std::int32_t processIdentifier) const = 0;
    // The application that receives key events, if any.
    virtual std::optional<RunningApplication> frontmostApplication() const = 0;
    // The screens, the main screen first.
    virtual std::vector<Screen> screens() const = 0;
};

}  // namespace zelvar::platform::workspace
