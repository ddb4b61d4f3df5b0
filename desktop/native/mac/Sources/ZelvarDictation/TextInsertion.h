// Delivery of dictated text into the application in front (`TextInserter`), and the tracking of
// that application (`FrontmostAppTracker`). Everything here runs on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ZelvarDictationSupport/InsertionPolicy.h"
#include "zelvar/platform/desktop/desktop.h"
#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/workspace/workspace.h"

namespace zelvar::dictation {

// Seconds since an arbitrary origin on the awake clock of `dispatcher`: the program's uptime.
double systemUptime(const platform::Dispatcher& dispatcher);

class TextInserter : public std::enable_shared_from_this<TextInserter> {
public:
    static constexpr double kActivationWait = 0.15;
    static constexpr double kProbeRetry = 0.1;
    static constexpr double kTreeWindow = 3.0;
    static constexpr double kMessagingTimeout = 0.25;

    static std::shared_ptr<TextInserter> make(platform::workspace::Workspace& workspace,
                                              platform::desktop::Desktop& desktop,
                                              platform::Dispatcher& dispatcher);

    // Activates the target when asked and it runs, probes the focus (waiting while a freshly
    // requested tree is not ready), fills the pasteboard and posts Command-V unless the plan is
    // copy-only, then calls `done` once with the plan carried out.
    void deliver(const std::string& text, const std::optional<std::string>& targetBundleId,
                 bool activate, std::function<void(InsertionPlan)> done);
    // Requests the accessibility tree of the target's running application, if any.
    void prepare(const std::optional<std::string>& targetBundleId);

    std::optional<FocusProbe> probeFocus(std::optional<std::int32_t> pid);
    void requestTree(std::int32_t pid);
    void probeWhenReady(std::optional<std::int32_t> pid, std::function<void(FocusProbe)> done);
    void perform(const std::string& text, InsertionPlan plan);
    std::optional<platform::workspace::RunningApplication> runningApp(
        const std::optional<std::string>& bundleId) const;
    void postCommandV();

    // Process id → uptime of its first successful tree request; only grows.
    const std::map<std::int32_t, double>& treeRequestedAt() const { return treeRequestedAt_; }

private:
    TextInserter(platform::workspace::Workspace& workspace, platform::desktop::Desktop& desktop,
                 platform::Dispatcher& dispatcher)
        : workspace_(workspace), desktop_(desktop), dispatcher_(dispatcher) {}
    void finish(const std::string& text, const std::optional<std::string>& targetBundleId,
                std::optional<std::int32_t> pid, std::function<void(InsertionPlan)> done);

    platform::workspace::Workspace& workspace_;
    platform::desktop::Desktop& desktop_;
    platform::Dispatcher& dispatcher_;
    std::map<std::int32_t, double> treeRequestedAt_;
};

struct AppInfo {
    std::optional<std::string> bundleId;
    std::optional<std::string> name;
    std::optional<std::string> iconPngBase64;
    bool operator==(const AppInfo&) const = default;
};

// Follows the application in front. The workspace here answers reads only, so activations are
// noticed by looking at it every `kPollInterval` on the main queue; each change calls `onChange`
// once.
class FrontmostAppTracker {
public:
    static constexpr double kPollInterval = 0.1;

    FrontmostAppTracker(platform::workspace::Workspace& workspace,
                        platform::desktop::Desktop& desktop, platform::Dispatcher& dispatcher);
    ~FrontmostAppTracker();
    FrontmostAppTracker(const FrontmostAppTracker&) = delete;
    FrontmostAppTracker& operator=(const FrontmostAppTracker&) = delete;

    const std::optional<AppInfo>& current() const { return current_; }
    std::function<void(const std::optional<AppInfo>&)> onChange;
    // Whether the focused window of the application in front is in full screen.
    bool isFullScreen();
    // An activation: nothing when both are absent or equal; else `current` then `onChange`.
    void update(const std::optional<AppInfo>& info);

    static std::optional<AppInfo> info(
        const std::optional<platform::workspace::RunningApplication>& application);

private:
    platform::workspace::Workspace& workspace_;
    platform::desktop::Desktop& desktop_;
    std::optional<AppInfo> current_;
    std::unique_ptr<platform::TimerSource> observer_;
};

}  // namespace zelvar::dictation
