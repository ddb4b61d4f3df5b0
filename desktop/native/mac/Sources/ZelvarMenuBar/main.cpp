// zelvar-menubar-mac <glyph.png>
//
// Shows one item in the menu bar for the host: the glyph tinted in the bar's label colour, with a
// red dot while recording and an orange one while stopping. Commands arrive as JSON lines on
// standard input ("state", "tooltip", "menu"); events leave as JSON lines on standard output
// ("ready" once set up, "menu-click" for each chosen entry with an id). End of input ends the
// program with code 0.

#include <cstdio>
#include <memory>

#include "MenuBar.h"

int main(int argc, char** argv) {
    using namespace zelvar::menubar;
    if (argc < 2) {
        std::fputs("usage: zelvar-menubar-mac <glyph.png>\n", stderr);
        return 2;
    }
    auto& application = statusbar::Application::shared();
    application.setActivationPolicy(statusbar::ActivationPolicy::accessory);
    auto statusBar = statusbar::StatusBar::system();
    if (!statusBar) {
        std::fprintf(stderr, "status bar unavailable: %s\n", statusBar.error().description.c_str());
        return 1;
    }
    auto controller = std::make_shared<MenuBarController>(argv[1], **statusBar);
    controller->start();
    application.run();
    return 0;
}
