// The simulated workspace: running applications, the application in front and the screens. It is
// the backend of `workspace::Workspace` on this platform.
//
// The running applications are what a person sees in the Dock and the application switcher; they
// are apart from the audio world's process objects (sim/audio_world.h), which stand for the
// processes that opened audio. A call application is usually in both, often under different
// process identifiers and bundle identifiers (a helper process captures the microphone while the
// application itself is what runs in the workspace).
//
// Scenario section "workspace" (all keys optional):
//   {
//     "applications": [ {"pid": 501, "bundleId": "com.example.call", "name": "Call",
//                        "activationPolicy": "regular" | "accessory" | "prohibited"} ],
//     "frontmost": 501,
//     "screens": [ {"frame": {"x": 0, "y": 0, "width": 1512, "height": 982},
//                   "auxiliaryTopLeftArea": <rect> | null, "auxiliaryTopRightArea": <rect> | null,
//                   "scaleFactor": 2.0} ]
//   }
//   An application without "bundleId" or "name" has none; "activationPolicy" defaults to
//   "regular". Without "screens" there is one 1440 × 900 point screen at scale 2 with no
//   auxiliary areas; "screens": [] means no screen at all. Rectangles are in points, origin at the
//   bottom-left corner of the first screen.
//
// Timeline events: app-launch {<application>, "frontmost": true to bring it in front};
// app-quit {"pid"}; app-activate {"pid"} (it comes in front); screens {"screens": [...]} (the new
// list, as when a display is connected or its arrangement changes).
//
// Journal kinds: workspace-app-launched {"pid", "bundleId"}, workspace-app-quit {"pid"},
// workspace-app-activated {"pid", "bundleId"}, workspace-screens {"count"}; a malformed event is
// journaled as scenario-invalid and not played.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zelvar/platform/error.h"
#include "zelvar/platform/sim/world.h"
#include "zelvar/platform/workspace/workspace.h"

namespace zelvar::platform::sim {

class WorkspaceWorld final : public workspace::Workspace {
public:
    // Builds the workspace from the scenario's "workspace" section.
    static std::expected<std::unique_ptr<WorkspaceWorld>, PlatformError> make(
        const Scenario& scenario, Journal& journal);
    ~WorkspaceWorld() override;

    // Registers the timeline event types listed above.
    void attach(ScenarioPlayer& player);

    // --- Driving the world (what the timeline events do) ---
    std::expected<void, PlatformError> applyEvent(const ScenarioEvent& event);
    // Adds the application, or replaces the one with the same process identifier.
    void launch(const workspace::RunningApplication& application, bool frontmost = false);
    bool quit(std::int32_t processIdentifier);
    bool activate(std::int32_t processIdentifier);
    void setScreens(std::vector<workspace::Screen> screens);

    // --- workspace::Workspace ---
    std::vector<workspace::RunningApplication> runningApplications() const override;
    std::optional<workspace::RunningApplication> runningApplication(
        std::int32_t processIdentifier) const override;
    std::optional<workspace::RunningApplication> frontmostApplication() const override;
    std::vector<workspace::Screen> screens() const override;

private:
    explicit WorkspaceWorld(Journal& journal);

    Journal& journal_;
    mutable std::mutex mutex_;
    std::vector<workspace::RunningApplication> applications_;
    std::optional<std::int32_t> frontmost_;
    std::vector<workspace::Screen> screens_;
};

}  // namespace zelvar::platform::sim
