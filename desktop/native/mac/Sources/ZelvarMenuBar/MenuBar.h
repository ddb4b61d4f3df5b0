// The menu-bar item: one status item showing the host's recording state as a tinted glyph with a
// coloured dot, a tooltip and a menu that the host supplies over JSON lines on standard input;
// the host hears "ready" and "menu-click" events on standard output.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/platform/json.h"
#include "zelvar/platform/statusbar/status_bar.h"

namespace zelvar::menubar {

namespace statusbar = zelvar::platform::statusbar;
namespace json = zelvar::platform::json;

enum class TrayState { idle, recording, stopping };

// "idle", "recording", "stopping"; anything else gives no state.
std::optional<TrayState> trayStateFromRawValue(std::string_view rawValue);
std::string_view rawValue(TrayState state);

// Loads the image at `path` together with its "@2x" and "@3x" companions (the suffix goes in
// front of the extension) and sizes it to pointSize × pointSize points; nothing when the file
// at `path` cannot be loaded.
std::shared_ptr<statusbar::Image> loadScaledImage(const std::string& path, double pointSize);

// Draws the glyph in the menu bar's label colour and, while recording or stopping, a coloured
// dot at the glyph's top-right corner set into a transparent gap cut out of the glyph.
class TrayIconView : public statusbar::View {
public:
    explicit TrayIconView(statusbar::Rect frame);

    TrayState state = TrayState::idle;
    std::shared_ptr<statusbar::Image> glyph;
    // The glyph tinted for the current appearance, built on the first draw.
    std::shared_ptr<statusbar::Image> tintedGlyph;

    void viewDidChangeEffectiveAppearance() override;
    void draw(statusbar::Canvas& canvas, statusbar::Rect dirtyRect) override;
};

class MenuBarController : public std::enable_shared_from_this<MenuBarController> {
public:
    // Writes one event line; the writer adds the newline and flushes.
    using LineWriter = std::function<void(const std::string&)>;

    static LineWriter standardOutputWriter();

    MenuBarController(std::string glyphPath, statusbar::StatusBar& statusBar,
                      LineWriter writeLine = standardOutputWriter(), int inputFd = STDIN_FILENO);

    std::shared_ptr<statusbar::StatusItem> item;
    std::shared_ptr<TrayIconView> iconView;
    std::string glyphPath;

    // Sets up the status item and its icon, says "ready" and starts reading commands.
    void start();
    // Carries out one command of the host (main thread).
    void apply(const json::Value& command);
    // The menu entries' action.
    void menuItemClicked(statusbar::MenuItem& sender);

private:
    void readCommands();
    std::shared_ptr<statusbar::Menu> buildMenu(const std::vector<json::Value>& items);
    void writeEvent(const json::OrderedValue& event);

    statusbar::StatusBar& statusBar_;
    LineWriter writeLine_;
    int inputFd_;
};

}  // namespace zelvar::menubar
