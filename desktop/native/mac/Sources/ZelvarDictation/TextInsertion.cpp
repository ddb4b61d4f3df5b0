/*
 * Pastes text into another application through the pasteboard and a synthetic Command-V, and
 * separately polls which application is in front. A delivery passes through optional activation,
 * then a focus probe that may repeat on a timer, then a plan that is carried out before the caller
 * hears of it. The probing steps share `treeRequestedAt_`, whose times limit how long a probe may
 * repeat. Delayed steps hold the inserter weakly, so destroying it drops a pending delivery
 * without a callback.
 */
#include "ZelvarDictation/TextInsertion.h"

#include <chrono>
#include <set>
#include <utility>

namespace zelvar::dictation {

using platform::desktop::kAXErrorNoValue;
using platform::desktop::kAXErrorSuccess;

namespace {

constexpr std::uint16_t kVirtualKeyV = 9;
constexpr std::uint64_t kCommandFlag = 0x100000;

// Roles accepted as editable without further questions. An element with another role can still
// qualify through the later tests in `probeFocus`.
const std::set<std::string>& editableRoles() {
    static const std::set<std::string> roles{"AXTextField", "AXTextArea", "AXComboBox",
                                             "AXSearchField"};
    return roles;
}

platform::Duration seconds(double s) {
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(s));
}

// Adapts the desktop to the interface `DictationClipboard` writes through. It holds only a
// reference, so the desktop must outlive it; `perform` makes one on the stack for each delivery.
class DesktopPasteboard final : public TextPasteboard {
public:
    explicit DesktopPasteboard(platform::desktop::Desktop& desktop) : desktop_(desktop) {}
    void clearContents() override { desktop_.clearPasteboard(); }
    void setString(const std::string& text) override { desktop_.setPasteboardString(text); }

private:
    platform::desktop::Desktop& desktop_;
};

}  // namespace

double systemUptime(const platform::Dispatcher& dispatcher) {
    return std::chrono::duration<double>(dispatcher.now().time_since_epoch()).count();
}

std::shared_ptr<TextInserter> TextInserter::make(platform::workspace::Workspace& workspace,
                                                 platform::desktop::Desktop& desktop,
                                                 platform::Dispatcher& dispatcher) {
    // The constructor is private, which rules out `make_shared`. A `shared_ptr` has to own the
    // object, or `weak_from_this` would be empty and the delayed steps would do nothing.
    return std::shared_ptr<TextInserter>(new TextInserter(workspace, desktop, dispatcher));
}

void TextInserter::deliver(const std::string& text,
                           const std::optional<std::string>& targetBundleId, bool activate,
                           std::function<void(InsertionPlan)> done) {
    auto app = runningApp(targetBundleId);
    // A target that is not running cannot be activated, so the delivery goes on at once with no
    // process id.
    if (activate && app) {
        (void)desktop_.activateApplication(app->processIdentifier);
        // The focus read is system-wide, so probing right after the activation request could still
        // see the previous application. The text and identifier are captured by value because the
        // caller's references may be gone when the timer fires.
        dispatcher_.mainQueue().asyncAfter(seconds(kActivationWait),
                                           [weak = weak_from_this(), text, targetBundleId,
                                            pid = app->processIdentifier, done = std::move(done)] {
                                               if (auto self = weak.lock())
                                                   self->finish(text, targetBundleId, pid, done);
                                           });
        return;
    }
    std::optional<std::int32_t> pid;
    if (app) pid = app->processIdentifier;
    finish(text, targetBundleId, pid, std::move(done));
}

void TextInserter::finish(const std::string& text, const std::optional<std::string>& targetBundleId,
                          std::optional<std::int32_t> pid,
                          std::function<void(InsertionPlan)> done) {
    probeWhenReady(pid, [weak = weak_from_this(), text, targetBundleId,
                         done = std::move(done)](FocusProbe probe) {
        auto self = weak.lock();
        if (!self) return;
        const InsertionPlan plan = insertionPlan(probe, targetBundleId);
        self->perform(text, plan);
        done(plan);
    });
}

// Calling this early also starts the `kTreeWindow` clock. With a first successful request 2 s
// before the delivery, about 1 s of retrying is left; after 3 s or more, a missing focus is final
// at once.
void TextInserter::prepare(const std::optional<std::string>& targetBundleId) {
    if (auto app = runningApp(targetBundleId)) requestTree(app->processIdentifier);
}

// An empty result means "not settled yet, ask again"; every returned value is final. The process
// id only serves the tree request and its timing, not the choice of element.
std::optional<FocusProbe> TextInserter::probeFocus(std::optional<std::int32_t> pid) {
    if (pid) requestTree(*pid);
    const auto read = desktop_.readSystemFocus(kMessagingTimeout);
    if (read.error == kAXErrorNoValue) {
        if (!pid) return FocusProbe::notEditable;
        auto it = treeRequestedAt_.find(*pid);
        // No recorded time means no tree request has succeeded for this process, so there is
        // nothing to wait for.
        if (it == treeRequestedAt_.end()) return FocusProbe::notEditable;
        if (systemUptime(dispatcher_) - it->second < kTreeWindow) return std::nullopt;
        return FocusProbe::notEditable;
    }
    // Other errors, and a success without a usable element, give `unknown` rather than
    // `notEditable`, which leaves the choice to the insertion plan.
    if (read.error != kAXErrorSuccess) return FocusProbe::unknown;
    if (!read.hasValue || !read.isElement) return FocusProbe::unknown;
    if (read.role && editableRoles().contains(*read.role)) return FocusProbe::editable;
    if (read.valueSettable.value_or(false)) return FocusProbe::editable;
    if (read.selectedTextRangeReadable) return FocusProbe::editable;
    return FocusProbe::notEditable;
}

void TextInserter::requestTree(std::int32_t pid) {
    if (desktop_.setManualAccessibility(pid) != kAXErrorSuccess) return;
    // The first time must be kept: each retry comes through here again, and overwriting the time
    // would restart the window, so the probing would not end while the focus stays empty.
    treeRequestedAt_.try_emplace(pid, systemUptime(dispatcher_));
}

void TextInserter::probeWhenReady(std::optional<std::int32_t> pid,
                                  std::function<void(FocusProbe)> done) {
    // When the first probe settles, `done` runs inside this call, before it returns. Otherwise
    // retries come every 0.1 s within the 3 s window, so about thirty at most, and without a
    // process id there are none.
    if (auto probe = probeFocus(pid)) {
        done(*probe);
        return;
    }
    dispatcher_.mainQueue().asyncAfter(seconds(kProbeRetry),
                                       [weak = weak_from_this(), pid, done = std::move(done)] {
                                           if (auto self = weak.lock())
                                               self->probeWhenReady(pid, done);
                                       });
}

void TextInserter::perform(const std::string& text, InsertionPlan plan) {
    DesktopPasteboard pasteboard(desktop_);
    DictationClipboard::deliver(text, plan, pasteboard, [this] { postCommandV(); });
}

std::optional<platform::workspace::RunningApplication> TextInserter::runningApp(
    const std::optional<std::string>& bundleId) const {
    if (!bundleId) return std::nullopt;
    for (const auto& app : workspace_.runningApplications()) {
        // The first match wins when several running instances share the identifier.
        if (app.bundleIdentifier == *bundleId) return app;
    }
    return std::nullopt;
}

// Both events carry the Command flag themselves; no press of the Command key is posted.
void TextInserter::postCommandV() {
    desktop_.postKeyboardEvent(kVirtualKeyV, true, kCommandFlag);
    desktop_.postKeyboardEvent(kVirtualKeyV, false, kCommandFlag);
}

// --- FrontmostAppTracker -------------------------------------------------------------------------

FrontmostAppTracker::FrontmostAppTracker(platform::workspace::Workspace& workspace,
                                         platform::desktop::Desktop& desktop,
                                         platform::Dispatcher& dispatcher)
    : workspace_(workspace),
      desktop_(desktop),
      current_(info(workspace.frontmostApplication())),
      observer_(std::make_unique<platform::TimerSource>(dispatcher.mainQueue())) {
    // The handler holds a plain `this`, which is why the destructor cancels the timer. `current_`
    // is already filled by then, so the application in front at construction is not reported as a
    // change.
    observer_->setEventHandler([this] { update(info(workspace_.frontmostApplication())); });
    observer_->schedule(seconds(kPollInterval), seconds(kPollInterval));
    observer_->resume();
}

FrontmostAppTracker::~FrontmostAppTracker() { observer_->cancel(); }

bool FrontmostAppTracker::isFullScreen() {
    // Asks the workspace afresh, since `current_` can lag by a poll interval. No application, or
    // no answer about its window, counts as not full screen.
    auto front = workspace_.frontmostApplication();
    if (!front) return false;
    return desktop_
        .focusedWindowFullScreen(front->processIdentifier, TextInserter::kMessagingTimeout)
        .value_or(false);
}

void FrontmostAppTracker::update(const std::optional<AppInfo>& next) {
    if (!next && !current_) return;
    // Equality covers all fields, so a new name under the same bundle identifier is also reported.
    if (next && current_ && *next == *current_) return;
    current_ = next;
    if (onChange) onChange(next);
}

std::optional<AppInfo> FrontmostAppTracker::info(
    const std::optional<platform::workspace::RunningApplication>& application) {
    if (!application) return std::nullopt;
    // The simulated workspace draws no icons, so no application has one here.
    return AppInfo{application->bundleIdentifier, application->localizedName, std::nullopt};
}

}  // namespace zelvar::dictation
