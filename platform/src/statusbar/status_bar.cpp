/*
 * Simulates a status bar that keeps items with button views, draws the ones needing display into a
 * Canvas and records what happens in a journal. StatusBar::system() builds one bar from the
 * scenario and the environment, and ties a scenario player to application launch and termination.
 * Player events are checked on arrival and then posted to the main queue, where they end in
 * clickMenuItem() or setAppearance(). Drawing is driven by the application's display observer,
 * which calls displayIfNeeded().
 */
#include "zelvar/platform/statusbar/status_bar.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace zelvar::platform::statusbar {
namespace {

PlatformError optionsError(const std::string& text) {
    return PlatformError(kStatusBarDomain, 1, "\"statusBar\": " + text);
}

// Where renderings go: ZELVAR_SIM_RENDER_DIR, else the journal file's directory, else nowhere.
std::string renderDirectoryFromEnvironment() {
    const char* dir = std::getenv(kRenderDirEnv);
    if (dir != nullptr && *dir != '\0') return dir;
    const char* journal = std::getenv(sim::kJournalEnv);
    if (journal != nullptr && *journal != '\0') {
        std::filesystem::path parent = std::filesystem::path(journal).parent_path();
        // A bare file name has an empty parent path and means the current directory, so it becomes
        // ".". Returning the empty path would instead turn PNG output off in render().
        return parent.empty() ? std::string(".") : parent.string();
    }
    return {};
}

}  // namespace

std::expected<StatusBarOptions, PlatformError> StatusBarOptions::fromScenario(
    const json::Value& section) {
    StatusBarOptions options;
    // A null section yields the defaults. In an object, absent keys keep their defaults, and the
    // first bad value ends the parse with an error.
    if (section.is_null()) return options;
    if (!section.is_object()) return std::unexpected(optionsError("not an object"));
    if (auto it = section.find("appearance"); it != section.end()) {
        auto appearance =
            it->is_string() ? appearanceFromName(it->get<std::string>()) : std::nullopt;
        if (!appearance)
            return std::unexpected(optionsError("\"appearance\" is \"light\" or \"dark\""));
        options.appearance = *appearance;
    }
    if (auto it = section.find("scale"); it != section.end()) {
        // The type test comes first, so get<int>() is reached only for integers; 2 passes, while
        // "2" and 4 are refused.
        if (!it->is_number_integer() || it->get<int>() < 1 || it->get<int>() > 3) {
            return std::unexpected(optionsError("\"scale\" is 1, 2 or 3"));
        }
        options.backingScale = it->get<int>();
    }
    if (auto it = section.find("buttonAvailable"); it != section.end()) {
        if (!it->is_boolean())
            return std::unexpected(optionsError("\"buttonAvailable\" is a Boolean"));
        options.buttonAvailable = it->get<bool>();
    }
    return options;
}

Color menuBarBackground(Appearance appearance) {
    // The divisor is a double on purpose: 40 / 255.0 is about 0.157, while the integer division 40
    // / 255 would give 0.
    if (appearance == Appearance::dark) return Color::sRGB(40 / 255.0, 40 / 255.0, 40 / 255.0);
    return Color::sRGB(236 / 255.0, 236 / 255.0, 236 / 255.0);
}

StatusBarButton::StatusBarButton(Rect frame, StatusBar& bar, StatusItem& item)
    : View(frame), bar_(bar), item_(item) {}

void StatusBarButton::setToolTip(std::optional<std::string> toolTip) {
    View::setToolTip(toolTip);
    json::OrderedValue fields = json::OrderedValue::object();
    fields["item"] = item_.autosaveName();
    fields["value"] = toolTip ? json::OrderedValue(*toolTip) : json::OrderedValue();
    bar_.journal().append("statusbar-tooltip", fields);
}

StatusItem::StatusItem(StatusBar& bar, double length) : bar_(bar), length_(length) {
    // When the option is off, button_ stays null, which is why setAppearance() and
    // displayIfNeeded() test it before use.
    if (bar.options().buttonAvailable) {
        button_ = std::make_shared<StatusBarButton>(Rect(0, 0, length, StatusBar::kThickness), bar,
                                                    *this);
        button_->setEffectiveAppearance(bar.appearance());
    }
}

void StatusItem::setMenu(std::shared_ptr<Menu> menu) {
    menu_ = std::move(menu);
    json::OrderedValue fields = json::OrderedValue::object();
    fields["item"] = autosaveName_;
    // Records the menu as it stands at this call. Changes made to the Menu object afterwards do
    // not reach this entry, and removing the menu is recorded as null.
    fields["menu"] = menu_ ? menu_->describe() : json::OrderedValue();
    bar_.journal().append("statusbar-menu", fields);
}

StatusBar::StatusBar(Application& application, sim::Journal& journal, StatusBarOptions options)
    : application_(application),
      journal_(journal),
      options_(std::move(options)),
      alive_(std::make_shared<bool>(true)) {
    // The observer does not own the bar, so it also carries a weak pointer to alive_. Once the bar
    // is destroyed the lock fails and the captured this is not touched.
    application_.addDisplayObserver([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) displayIfNeeded();
    });
}

StatusBar::~StatusBar() = default;

std::expected<StatusBar*, PlatformError> StatusBar::system() {
    // The initializer runs once, and concurrent first callers wait for it. A failure is kept as
    // well: after a bad scenario, later calls return the same error without reading the scenario
    // again.
    static std::expected<StatusBar*, PlatformError> bar =
        []() -> std::expected<StatusBar*, PlatformError> {
        auto scenario = sim::Scenario::fromEnvironment();
        if (!scenario) return std::unexpected(scenario.error());
        auto options = StatusBarOptions::fromScenario(scenario->section("statusBar"));
        if (!options) return std::unexpected(options.error());
        options->renderDirectory = renderDirectoryFromEnvironment();
        Application& application = Application::shared();
        sim::Journal& journal = sim::Journal::shared();
        // The bar and the player are not deleted here, so the raw pointers kept by the static and
        // by the observers below stay valid.
        auto* created = new StatusBar(application, journal, *options);
        auto* player = new sim::ScenarioPlayer(scenario->timeline(), journal);
        // Handlers are registered before the launch observer that starts the player, so its first
        // event already finds them.
        created->attach(*player);
        application.addLaunchObserver([player] { player->start(); });
        application.addTerminationObserver([player] { player->stop(); });
        return created;
    }();
    return bar;
}

std::shared_ptr<StatusItem> StatusBar::statusItem(double length) {
    auto item = std::make_shared<StatusItem>(*this, length);
    // The bar keeps its own reference, so the item stays even if the caller drops the returned
    // pointer. Order matters, because clickMenuItem() works on the first item.
    items_.push_back(item);
    return item;
}

void StatusBar::setAppearance(Appearance appearance) {
    // render() takes the background and canvas appearance from options_, while the buttons pass
    // the new value down their view trees, so both have to be updated.
    options_.appearance = appearance;
    journal_.append("statusbar-appearance", {{"appearance", appearanceName(appearance)}});
    for (auto& item : items_) {
        if (item->button_) item->button_->setEffectiveAppearance(appearance);
    }
}

// Journals the click whether or not it is performed, and returns true only if the action was run.
// Index 5 in a menu of three items gives "performed": false with reason "out-of-range" and no
// title, since there is no item to name.
bool StatusBar::clickMenuItem(std::size_t index) {
    json::OrderedValue fields = json::OrderedValue::object();
    fields["index"] = index;
    std::shared_ptr<Menu> menu = items_.empty() ? nullptr : items_.front()->menu();
    const char* reason = nullptr;
    bool performed = false;
    if (!menu) {
        reason = "no-menu";
    } else if (index >= menu->numberOfItems()) {
        reason = "out-of-range";
    } else {
        auto item = menu->items()[index];
        fields["title"] = item->title();
        if (item->isSeparatorItem()) {
            reason = "separator";
        } else if (!menu->isItemAvailable(*item)) {
            reason = "disabled";
        }
        fields["performed"] = reason == nullptr;
        if (reason != nullptr) fields["reason"] = reason;
        // Written before the action runs, so anything the action journals comes after the click
        // that caused it.
        journal_.append("statusbar-menu-click", fields);
        if (reason == nullptr) performed = menu->performActionForItem(index);
        return performed;
    }
    fields["performed"] = false;
    fields["reason"] = reason;
    journal_.append("statusbar-menu-click", fields);
    return false;
}

void StatusBar::attach(sim::ScenarioPlayer& player) {
    auto queue = application_.mainQueue();
    std::weak_ptr<bool> alive = alive_;
    player.on("statusbar-menu-click", [this, queue, alive](const sim::ScenarioEvent& event) {
        // The key is tested first because a const JSON object cannot create a missing one on
        // lookup. An absent index becomes null and fails the number test below, just like -1 or
        // 1.5.
        const auto& index = event.body.contains("index") ? event.body["index"] : json::Value();
        if (!index.is_number_unsigned() &&
            !(index.is_number_integer() && index.get<std::int64_t>() >= 0)) {
            journal_.append("scenario-invalid",
                            {{"type", event.type}, {"reason", "\"index\" is a position from 0"}});
            return;
        }
        auto position = index.get<std::size_t>();
        // Posted so that the click runs on the main queue. The bar may be destroyed between
        // posting and running, hence the check of alive inside the task.
        queue->post([this, alive, position] {
            if (alive.lock()) clickMenuItem(position);
        });
    });
    player.on("statusbar-appearance", [this, queue, alive](const sim::ScenarioEvent& event) {
        const auto& value =
            event.body.contains("appearance") ? event.body["appearance"] : json::Value();
        auto appearance =
            value.is_string() ? appearanceFromName(value.get<std::string>()) : std::nullopt;
        if (!appearance) {
            journal_.append(
                "scenario-invalid",
                {{"type", event.type}, {"reason", "\"appearance\" is \"light\" or \"dark\""}});
            return;
        }
        // The parsed value is copied into the task, because the event and the local optional may
        // be gone when it runs.
        queue->post([this, alive, a = *appearance] {
            if (alive.lock()) setAppearance(a);
        });
    });
}

void StatusBar::displayIfNeeded() {
    for (auto& item : items_) {
        // Drawing clears the marks through displayTree(), so an item is rendered again only after
        // some view in its tree is marked anew.
        if (item->button_ && item->button_->needsDisplayInTree()) render(*item);
    }
}

void StatusBar::render(StatusItem& item) {
    Canvas canvas(Size{item.length_, kThickness}, options_.backingScale, options_.appearance);
    // The background goes in first because the button's tree is drawn over it.
    canvas.fill(
        canvas.size().width > 0 ? Rect(0, 0, canvas.size().width, canvas.size().height) : Rect(),
        menuBarBackground(options_.appearance));
    item.button_->displayTree(canvas);
    ++item.renderCount_;

    json::OrderedValue fields = json::OrderedValue::object();
    fields["item"] = item.autosaveName_;
    fields["appearance"] = appearanceName(options_.appearance);
    fields["scale"] = options_.backingScale;
    fields["widthPt"] = canvas.size().width;
    fields["heightPt"] = canvas.size().height;
    fields["widthPx"] = canvas.pixelsWide();
    fields["heightPx"] = canvas.pixelsHigh();
    fields["png"] = nullptr;
    if (!options_.renderDirectory.empty()) {
        char name[64];
        // The process id keeps processes that share a directory apart, and the counter separates
        // renderings within one. If renderSequence_ is 6 in process 4321, the name is
        // statusbar-4321-0007.png. The number is used up even when the write fails.
        std::snprintf(name, sizeof name, "statusbar-%d-%04llu.png", static_cast<int>(::getpid()),
                      static_cast<unsigned long long>(++renderSequence_));
        std::string path = (std::filesystem::path(options_.renderDirectory) / name).string();
        // A failed write does not stop the rendering: "png" stays null, "pngError" carries the
        // description, and the canvas is still kept below.
        if (auto written = canvas.writePNG(path)) {
            fields["png"] = path;
        } else {
            fields["pngError"] = written.error().description;
        }
    }
    // The canvas is moved away here, so every read of its size and pixels has to come before this
    // line.
    item.lastRendering_.emplace(std::move(canvas));
    journal_.append("statusbar-render", fields);
}

}  // namespace zelvar::platform::statusbar
