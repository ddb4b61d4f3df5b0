// The system status bar: items with a fixed length, each with a button (a view that shows the
// item and carries its tooltip) and an optional menu. All of it runs on the main thread.
//
// Simulated world. The status bar is built from the scenario's "statusBar" section:
//   "statusBar": {
//     "appearance": "light" | "dark",   // menu-bar appearance at start (default "light")
//     "scale": 2,                       // backing scale, device pixels per point (1, 2 or 3;
//     default 2) "buttonAvailable": true           // false: status items come without a button
//   }
// Timeline events (delivered onto the main queue):
//   {"atMs":..,"type":"statusbar-menu-click","index":N}   chooses the entry at position N (from
//       0, separators counted) of the first status item's menu, as a person would;
//   {"atMs":..,"type":"statusbar-appearance","appearance":"light"|"dark"}  switches the bar.
// Journal lines (ZELVAR_SIM_JOURNAL):
//   "statusbar-render": each drawing of an item: "item" (autosave name), "appearance", "scale",
//       "widthPt", "heightPt", "widthPx", "heightPx" and "png", the path of the rendering (the
//       item drawn on the bar's background), or null when no render directory is set;
//   "statusbar-menu": the item's menu as it stands after each change ("menu": null or
//       {"autoenablesItems":..,"items":[..]});
//   "statusbar-tooltip": the button's tooltip after each change ("value": string or null);
//   "statusbar-menu-click": a scenario click ("index", "title", "performed", and "reason" when
//       nothing ran: "no-menu", "out-of-range", "separator", "disabled");
//   "statusbar-appearance": an appearance switch ("appearance").
// Renderings are PNG files named "statusbar-<pid>-<n>.png" in the directory named by
// ZELVAR_SIM_RENDER_DIR, or else in the journal file's directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/platform/error.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/sim/world.h"
#include "zelvar/platform/statusbar/application.h"
#include "zelvar/platform/statusbar/graphics.h"
#include "zelvar/platform/statusbar/menu.h"
#include "zelvar/platform/statusbar/view.h"

namespace zelvar::platform::statusbar {

inline constexpr const char* kRenderDirEnv = "ZELVAR_SIM_RENDER_DIR";
inline constexpr const char* kStatusBarDomain = "zelvar.statusbar";

struct StatusBarOptions {
    Appearance appearance = Appearance::light;
    int backingScale = 2;
    bool buttonAvailable = true;
    // Where renderings are written as PNG files; empty: not written.
    std::string renderDirectory;

    // Reads the scenario's "statusBar" section (null: the defaults).
    static std::expected<StatusBarOptions, PlatformError> fromScenario(const json::Value& section);
};

// Background colour of the simulated menu bar behind the items, per appearance.
Color menuBarBackground(Appearance appearance);

class StatusBar;
class StatusItem;

class StatusBarButton : public View {
public:
    StatusBarButton(Rect frame, StatusBar& bar, StatusItem& item);
    void setToolTip(std::optional<std::string> toolTip) override;

private:
    StatusBar& bar_;
    StatusItem& item_;
};

class StatusItem {
public:
    StatusItem(StatusBar& bar, double length);
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    double length() const { return length_; }
    const std::string& autosaveName() const { return autosaveName_; }
    void setAutosaveName(std::string name) { autosaveName_ = std::move(name); }
    // The item's button; null when the bar gives none.
    const std::shared_ptr<StatusBarButton>& button() const { return button_; }
    const std::shared_ptr<Menu>& menu() const { return menu_; }
    // Sets (or with null removes) the menu shown when the item is clicked.
    void setMenu(std::shared_ptr<Menu> menu);

    // The last drawing of the item on the bar, and how many there were.
    const std::optional<Canvas>& lastRendering() const { return lastRendering_; }
    std::size_t renderCount() const { return renderCount_; }

private:
    friend class StatusBar;
    StatusBar& bar_;
    double length_;
    std::string autosaveName_;
    std::shared_ptr<StatusBarButton> button_;
    std::shared_ptr<Menu> menu_;
    std::optional<Canvas> lastRendering_;
    std::size_t renderCount_ = 0;
};

class StatusBar {
public:
    // The bar's height in points.
    static constexpr double kThickness = 22;

    StatusBar(Application& application, sim::Journal& journal, StatusBarOptions options);
    ~StatusBar();
    StatusBar(const StatusBar&) = delete;
    StatusBar& operator=(const StatusBar&) = delete;

    // The process-wide bar of Application::shared(), built once from ZELVAR_SIM_SCENARIO (its
    // timeline starts playing when the application runs) and journaling to ZELVAR_SIM_JOURNAL.
    // Fails when the scenario cannot be read.
    static std::expected<StatusBar*, PlatformError> system();

    Application& application() const { return application_; }
    sim::Journal& journal() const { return journal_; }
    const StatusBarOptions& options() const { return options_; }
    double thickness() const { return kThickness; }

    std::shared_ptr<StatusItem> statusItem(double length);
    const std::vector<std::shared_ptr<StatusItem>>& items() const { return items_; }

    Appearance appearance() const { return options_.appearance; }
    // Switches the bar's appearance; every view on it hears of the change.
    void setAppearance(Appearance appearance);
    // Chooses the entry at `index` of the first item's menu as a person would; journals it.
    bool clickMenuItem(std::size_t index);

    // Registers the timeline events above; each is carried out on the main queue.
    void attach(sim::ScenarioPlayer& player);
    // Draws every item whose button needs display (the application calls it after each batch).
    void displayIfNeeded();

private:
    friend class StatusItem;
    friend class StatusBarButton;
    void render(StatusItem& item);

    Application& application_;
    sim::Journal& journal_;
    StatusBarOptions options_;
    std::vector<std::shared_ptr<StatusItem>> items_;
    std::uint64_t renderSequence_ = 0;
    // Work posted for the bar checks this first, so the bar may go away before its queue.
    std::shared_ptr<bool> alive_;
};

}  // namespace zelvar::platform::statusbar
