/*
 * Simulates the set of running applications, the frontmost one and the attached screens. The
 * starting state comes from a scenario section; later changes arrive as scenario events, which
 * applyEvent turns into calls to launch, quit, activate and setScreens, or through those methods
 * directly. Applications are identified by pid, and the frontmost one is stored as a pid that must
 * be in the list. A mutex guards the state, queries return copies, and each successful change is
 * journaled after the lock is released.
 */
#include "zelvar/platform/sim/workspace_world.h"

#include <algorithm>
#include <string>
#include <utility>

namespace zelvar::platform::sim {
namespace {

using workspace::ActivationPolicy;
using workspace::Rect;
using workspace::RunningApplication;
using workspace::Screen;

constexpr const char* kDomain = "zelvar.sim.workspace";

PlatformError workspaceError(const std::string& text) { return PlatformError(kDomain, 1, text); }

// Only the pid is required. Unknown keys are ignored, which lets an app-launch event carry
// "frontmost" in the same object.
std::expected<RunningApplication, PlatformError> applicationFromJson(const json::Value& a) {
    if (!a.is_object() || !a.contains("pid") || !a["pid"].is_number_integer())
        return std::unexpected(workspaceError("an application needs an integer \"pid\""));
    RunningApplication app;
    app.processIdentifier = a["pid"].get<std::int32_t>();
    if (a.contains("bundleId")) {
        if (!a["bundleId"].is_string())
            return std::unexpected(workspaceError("an application's \"bundleId\" is a string"));
        app.bundleIdentifier = a["bundleId"].get<std::string>();
    }
    if (a.contains("name")) {
        if (!a["name"].is_string())
            return std::unexpected(workspaceError("an application's \"name\" is a string"));
        app.localizedName = a["name"].get<std::string>();
    }
    // A missing policy means regular, while a misspelled one is an error and does not fall back to
    // it.
    const std::string policy = a.value("activationPolicy", std::string("regular"));
    if (policy == "regular") {
        app.activationPolicy = ActivationPolicy::regular;
    } else if (policy == "accessory") {
        app.activationPolicy = ActivationPolicy::accessory;
    } else if (policy == "prohibited") {
        app.activationPolicy = ActivationPolicy::prohibited;
    } else {
        return std::unexpected(workspaceError("unknown \"activationPolicy\" " + policy));
    }
    return app;
}

// All four numbers are required, and the first one missing or of the wrong type ends the read. The
// second argument only names the rectangle in the message, as in "frame" needs a number "width".
std::expected<Rect, PlatformError> rectFromJson(const json::Value& r, const char* what) {
    if (!r.is_object())
        return std::unexpected(workspaceError(std::string("\"") + what + "\" is an object"));
    Rect rect;
    for (auto [key, field] : {std::pair{"x", &rect.x}, std::pair{"y", &rect.y},
                              std::pair{"width", &rect.width}, std::pair{"height", &rect.height}}) {
        if (!r.contains(key) || !r[key].is_number())
            return std::unexpected(
                workspaceError(std::string("\"") + what + "\" needs a number \"" + key + "\""));
        *field = r[key].get<double>();
    }
    return rect;
}

// Has three outcomes: an error for a malformed rectangle, success holding an empty optional when
// the key is missing or null, and success holding a rectangle.
std::expected<std::optional<Rect>, PlatformError> optionalRectFromJson(const json::Value& screen,
                                                                       const char* key) {
    if (!screen.contains(key) || screen[key].is_null()) return std::optional<Rect>();
    auto rect = rectFromJson(screen[key], key);
    if (!rect) return std::unexpected(rect.error());
    return std::optional<Rect>(*rect);
}

// One bad screen rejects the whole list, so a screen setup is never applied in part. An empty
// array is valid and means no screens.
std::expected<std::vector<Screen>, PlatformError> screensFromJson(const json::Value& list) {
    if (!list.is_array()) return std::unexpected(workspaceError("\"screens\" is an array"));
    std::vector<Screen> screens;
    for (const auto& s : list) {
        if (!s.is_object()) return std::unexpected(workspaceError("a screen is an object"));
        if (!s.contains("frame"))
            return std::unexpected(workspaceError("a screen needs \"frame\""));
        Screen screen;
        auto frame = rectFromJson(s["frame"], "frame");
        if (!frame) return std::unexpected(frame.error());
        screen.frame = *frame;
        auto left = optionalRectFromJson(s, "auxiliaryTopLeftArea");
        if (!left) return std::unexpected(left.error());
        screen.auxiliaryTopLeftArea = *left;
        auto right = optionalRectFromJson(s, "auxiliaryTopRightArea");
        if (!right) return std::unexpected(right.error());
        screen.auxiliaryTopRightArea = *right;
        // Without this key the screen keeps the default of the Screen type, not the 2.0 of the
        // default screen in make.
        if (s.contains("scaleFactor")) {
            if (!s["scaleFactor"].is_number())
                return std::unexpected(workspaceError("a screen's \"scaleFactor\" is a number"));
            screen.backingScaleFactor = s["scaleFactor"].get<double>();
        }
        screens.push_back(screen);
    }
    return screens;
}

// Puts the event type in front of the message, so the same check serves both quitting and
// activating.
std::expected<std::int32_t, PlatformError> pidOf(const ScenarioEvent& event) {
    if (!event.body.contains("pid") || !event.body["pid"].is_number_integer())
        return std::unexpected(workspaceError(event.type + " needs an integer \"pid\""));
    return event.body["pid"].get<std::int32_t>();
}

}  // namespace

// Holds the journal by reference, so it must outlive the world.
WorkspaceWorld::WorkspaceWorld(Journal& journal) : journal_(journal) {}
WorkspaceWorld::~WorkspaceWorld() = default;

std::expected<std::unique_ptr<WorkspaceWorld>, PlatformError> WorkspaceWorld::make(
    const Scenario& scenario, Journal& journal) {
    std::unique_ptr<WorkspaceWorld> world(new WorkspaceWorld(journal));
    // In place before the section is read: a scenario with no workspace section, or none of its
    // own screens, gets one 1440 by 900 screen at scale 2.0. A given "screens" list replaces it
    // and does not add to it.
    world->screens_ = {Screen{Rect{0, 0, 1440, 900}, std::nullopt, std::nullopt, 2.0}};
    const json::Value& section = scenario.section("workspace");
    if (section.is_null()) return world;
    if (!section.is_object()) return std::unexpected(workspaceError("\"workspace\" is an object"));
    if (section.contains("applications")) {
        if (!section["applications"].is_array())
            return std::unexpected(workspaceError("\"applications\" is an array"));
        for (const auto& a : section["applications"]) {
            auto app = applicationFromJson(a);
            if (!app) return std::unexpected(app.error());
            // Lookups by pid take the first match, so a second application with the same pid could
            // never be found. Here that is an error, whereas launch replaces the older entry.
            auto same = std::ranges::find(world->applications_, app->processIdentifier,
                                          &RunningApplication::processIdentifier);
            if (same != world->applications_.end())
                return std::unexpected(workspaceError("two applications with pid " +
                                                      std::to_string(app->processIdentifier)));
            world->applications_.push_back(*app);
        }
    }
    // Has to follow the applications, because the pid is checked against the list just built. Null
    // means that no application is frontmost, the same as leaving the key out.
    if (section.contains("frontmost")) {
        const auto& f = section["frontmost"];
        if (!f.is_null()) {
            if (!f.is_number_integer())
                return std::unexpected(workspaceError("\"frontmost\" is a pid"));
            const auto pid = f.get<std::int32_t>();
            if (std::ranges::find(world->applications_, pid,
                                  &RunningApplication::processIdentifier) ==
                world->applications_.end())
                return std::unexpected(workspaceError("\"frontmost\" names no application"));
            world->frontmost_ = pid;
        }
    }
    if (section.contains("screens")) {
        auto screens = screensFromJson(section["screens"]);
        if (!screens) return std::unexpected(screens.error());
        world->screens_ = std::move(*screens);
    }
    return world;
}

// Adds the application or, if the pid is already listed, overwrites that entry in its place: with
// pids 10, 20 and 30, launching 20 again keeps the order. Both cases are journaled as a launch.
void WorkspaceWorld::launch(const RunningApplication& application, bool frontmost) {
    {
        std::lock_guard lock(mutex_);
        auto same = std::ranges::find(applications_, application.processIdentifier,
                                      &RunningApplication::processIdentifier);
        if (same != applications_.end()) {
            *same = application;
        } else {
            applications_.push_back(application);
        }
        // When the flag is false, the current frontmost application stays as it is, even if it is
        // the one just replaced.
        if (frontmost) frontmost_ = application.processIdentifier;
    }
    // Built from the argument and not from the list entry, which another thread could change once
    // the lock is gone.
    json::OrderedValue fields;
    fields["pid"] = application.processIdentifier;
    fields["bundleId"] = application.bundleIdentifier
                             ? json::OrderedValue(*application.bundleIdentifier)
                             : json::OrderedValue();
    journal_.append("workspace-app-launched", fields);
}

// An unknown pid returns false and leaves no journal entry.
bool WorkspaceWorld::quit(std::int32_t processIdentifier) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::ranges::find(applications_, processIdentifier,
                                    &RunningApplication::processIdentifier);
        if (it == applications_.end()) return false;
        applications_.erase(it);
        // No other application takes its place, so frontmostApplication returns nullopt until the
        // next activation or frontmost launch.
        if (frontmost_ == processIdentifier) frontmost_.reset();
    }
    journal_.append("workspace-app-quit", {{"pid", processIdentifier}});
    return true;
}

// Activating the application that is already frontmost succeeds and is journaled again. The
// activation policy is not consulted.
bool WorkspaceWorld::activate(std::int32_t processIdentifier) {
    std::optional<std::string> bundleId;
    {
        std::lock_guard lock(mutex_);
        auto it = std::ranges::find(applications_, processIdentifier,
                                    &RunningApplication::processIdentifier);
        if (it == applications_.end()) return false;
        frontmost_ = processIdentifier;
        // Copied under the lock, because the iterator must not be used once another thread can
        // change the list.
        bundleId = it->bundleIdentifier;
    }
    json::OrderedValue fields;
    fields["pid"] = processIdentifier;
    fields["bundleId"] = bundleId ? json::OrderedValue(*bundleId) : json::OrderedValue();
    journal_.append("workspace-app-activated", fields);
    return true;
}

void WorkspaceWorld::setScreens(std::vector<Screen> screens) {
    // Counted before the move below, after which the vector's contents can no longer be relied on.
    const auto count = screens.size();
    {
        std::lock_guard lock(mutex_);
        screens_ = std::move(screens);
    }
    journal_.append("workspace-screens", {{"count", count}});
}

// The copy lets a caller walk the list without holding the lock. Applications come in the order in
// which their pids were first added.
std::vector<RunningApplication> WorkspaceWorld::runningApplications() const {
    std::lock_guard lock(mutex_);
    return applications_;
}

std::optional<RunningApplication> WorkspaceWorld::runningApplication(
    std::int32_t processIdentifier) const {
    std::lock_guard lock(mutex_);
    auto it =
        std::ranges::find(applications_, processIdentifier, &RunningApplication::processIdentifier);
    if (it == applications_.end()) return std::nullopt;
    return *it;
}

// Looks the pid up at each call, so details replaced by a later launch show up at once.
std::optional<RunningApplication> WorkspaceWorld::frontmostApplication() const {
    std::lock_guard lock(mutex_);
    if (!frontmost_) return std::nullopt;
    auto it = std::ranges::find(applications_, *frontmost_, &RunningApplication::processIdentifier);
    // make, launch and activate store only listed pids and quit clears the one it removes, so a
    // miss is not expected here; it is answered as no frontmost application.
    if (it == applications_.end()) return std::nullopt;
    return *it;
}

std::vector<Screen> WorkspaceWorld::screens() const {
    std::lock_guard lock(mutex_);
    return screens_;
}

// Parses and checks the whole body before changing anything, so a rejected event leaves the
// applications and screens as they were.
std::expected<void, PlatformError> WorkspaceWorld::applyEvent(const ScenarioEvent& event) {
    const std::string& t = event.type;
    const json::Value& b = event.body;
    if (t == "app-launch") {
        auto app = applicationFromJson(b);
        if (!app) return std::unexpected(app.error());
        // Checked before launch is called, so a bad flag does not leave the application half
        // applied. Left out, it means false and the launch stays in the background.
        if (b.contains("frontmost") && !b["frontmost"].is_boolean())
            return std::unexpected(workspaceError("app-launch: \"frontmost\" is a boolean"));
        launch(*app, b.value("frontmost", false));
        return {};
    }
    if (t == "app-quit" || t == "app-activate") {
        auto pid = pidOf(event);
        if (!pid) return std::unexpected(pid.error());
        // Both calls return false only for a pid that is not listed, which is why one message fits
        // both.
        if (!(t == "app-quit" ? quit(*pid) : activate(*pid)))
            return std::unexpected(
                workspaceError(t + ": no application with pid " + std::to_string(*pid)));
        return {};
    }
    if (t == "screens") {
        if (!b.contains("screens"))
            return std::unexpected(workspaceError("screens needs \"screens\""));
        auto screens = screensFromJson(b["screens"]);
        if (!screens) return std::unexpected(screens.error());
        setScreens(std::move(*screens));
        return {};
    }
    // attach registers just the four types handled above, so only a direct call with another type
    // gets here.
    return std::unexpected(workspaceError("unknown workspace event " + t));
}

// The handlers capture this, so the world must outlive their use by the player. A failure is
// recorded in the journal with the event type and reason, and is not passed back to the player.
void WorkspaceWorld::attach(ScenarioPlayer& player) {
    for (const char* type : {"app-launch", "app-quit", "app-activate", "screens"}) {
        player.on(type, [this](const ScenarioEvent& event) {
            if (auto r = applyEvent(event); !r) {
                journal_.append("scenario-invalid",
                                {{"type", event.type}, {"reason", r.error().description}});
            }
        });
    }
}

}  // namespace zelvar::platform::sim
