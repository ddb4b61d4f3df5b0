/*
 * Drives a menu bar controller with JSON commands and checks the icon pixels, menu, tooltip and
 * event lines that result. The fixture tests run the controller in this process on a simulated
 * status bar; most apply commands directly, while two send lines through a pipe that stands in for
 * standard input. The program tests spawn the executable, steer it with scenario files and inspect
 * its output, journal and rendered images. A started controller keeps a reader on its input, so
 * that input has to be closed before the application's run can return.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MenuBar.h"
#include "zelvar/base/testing/temp_dir.h"

// POSIX leaves this declaration to the program. Program copies the variables listed here into the
// child's environment.
extern char** environ;

using namespace zelvar::menubar;
using statusbar::Appearance;
using statusbar::PixelRGBA8;
using statusbar::Point;

namespace {

using zelvar::base::testing::TempDir;

// An opaque black square of `px` pixels, the simplest glyph whose every pixel is shape.
void writeSquare(const std::string& path, int px) {
    // Four bytes per pixel, so an 18-pixel square takes 18 × 18 × 4 = 1296 bytes.
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < px * px; ++i) rgba.insert(rgba.end(), {0, 0, 0, 255});
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but carries
    // on.
    ASSERT_TRUE(statusbar::encodePNG(path, px, px, rgba).has_value());
}

constexpr PixelRGBA8 kLightBar{236, 236, 236, 255};
constexpr PixelRGBA8 kDarkBar{40, 40, 40, 255};
constexpr PixelRGBA8 kLightGlyph{0, 0, 0, 255};
// The glyph file is black, but it is used as a template whose pixels only give the shape. On a
// dark bar the same pixels are therefore expected in light grey.
constexpr PixelRGBA8 kDarkGlyph{217, 217, 217, 255};
// The dots are not part of the template: the recording dot must keep this exact colour on the
// light and on the dark bar.
constexpr PixelRGBA8 kRecordingDot{188, 45, 39, 255};
constexpr PixelRGBA8 kStoppingDot{248, 117, 39, 255};

// Places in the 24 × 22-point item: the dot's centre, a point in the gap ring around the dot,
// a point of the glyph far from the dot, and a point beside the glyph.
constexpr Point kDot{18.1, 17.2};
// It lies 3.3 points straight below the dot's centre, as y grows upwards. When idle this place
// belongs to the glyph; otherwise the bar shows through.
constexpr Point kGap{18.1, 13.9};
constexpr Point kGlyph{6, 6};
constexpr Point kBeside{1, 1};

// Holds a controller together with the simulated application, status bar and journal it works on.
// The controller reads from input[0], the tests write to input[1], and each line the controller
// emits is appended to events in place of being printed.
class MenuBar : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(input), 0);
        glyph = dir.file("glyph.png");
        writeSquare(glyph, 18);
        // The double-resolution variant is found by its name beside the base file; only the base
        // path is handed to the controller.
        writeSquare(dir.file("glyph@2x.png"), 36);
    }

    void TearDown() override {
        // A started controller still has a reader on the pipe. The write end must be closed first,
        // since the run would otherwise never return, and the read end may go only after the
        // reader is done with it.
        if (reading) {
            ::close(input[1]);
            application.run();  // returns once the reader has seen the end of input
        } else if (input[1] >= 0) {
            ::close(input[1]);
        }
        ::close(input[0]);
    }

    // Needs a pipe whose write end is still open and no other controller reading from it. Tests
    // that start several controllers therefore call finish between them.
    void start(const std::string& glyphPath, Appearance appearance = Appearance::light,
               int scale = 2) {
        statusbar::StatusBarOptions options;
        options.appearance = appearance;
        options.backingScale = scale;
        bar = std::make_unique<statusbar::StatusBar>(application, journal, options);
        controller = std::make_shared<MenuBarController>(
            glyphPath, *bar, [this](const std::string& line) { events.push_back(line); }, input[0]);
        controller->start();
        // From here on TearDown has to end the input and let the run finish, even if the test
        // stops early on a failed assertion.
        reading = true;
        // Draws the first picture, so that pixels and the render count can be checked as soon as
        // start returns.
        application.runPending();
    }

    // Ends the controller's input, runs until its reader has seen the end, and opens new input.
    void finish() {
        ::close(input[1]);
        application.run();
        reading = false;
        ::close(input[0]);
        // A fresh pipe serves the next start and also leaves TearDown with valid descriptors to
        // close.
        ASSERT_EQ(::pipe(input), 0);
    }

    // Skips the pipe and the line reader and hands the command straight to the controller. Running
    // the pending work afterwards performs a redraw the command may have asked for, so callers can
    // check pixels at once.
    void command(const char* text) {
        controller->apply(json::Value::parse(text));
        application.runPending();
    }

    // Looks at the most recent drawing, so a change becomes visible here only once pending work
    // has run.
    PixelRGBA8 at(Point point) const { return controller->item->lastRendering()->pixelAt(point); }
    std::size_t renders() const { return controller->item->renderCount(); }
    // Valid only after a menu command was applied, because the item starts without a menu.
    const statusbar::Menu& menu() const { return *controller->item->menu(); }

    TempDir dir;
    std::string glyph;
    int input[2] = {-1, -1};
    // True while a controller's reader is waiting on the pipe, which means that the end of input
    // is still owed to it.
    bool reading = false;
    statusbar::Application application;
    zelvar::platform::sim::Journal journal;
    std::unique_ptr<statusbar::StatusBar> bar;
    std::shared_ptr<MenuBarController> controller;
    std::vector<std::string> events;
};

TEST_F(MenuBar, StartSetsUpTheItemAndSaysReady) {
    start(glyph);
    ASSERT_NE(controller->item, nullptr);
    EXPECT_EQ(controller->item->length(), 24);
    EXPECT_EQ(controller->item->autosaveName(), "zelvarapp.desktop.status-item");
    EXPECT_EQ(controller->item->menu(), nullptr);
    EXPECT_FALSE(controller->item->button()->toolTip().has_value());
    ASSERT_NE(controller->iconView, nullptr);
    EXPECT_EQ(controller->iconView->state, TrayState::idle);
    // The icon view fills the whole button, so its drawing coordinates are those of the item.
    EXPECT_EQ(controller->iconView->frame(), controller->item->button()->bounds());
    ASSERT_NE(controller->iconView->glyph, nullptr);
    EXPECT_TRUE(controller->iconView->glyph->isTemplate());
    EXPECT_EQ(controller->iconView->glyph->size(), (statusbar::Size{18, 18}));
    EXPECT_EQ(events, std::vector<std::string>{R"({"type":"ready"})"});
    // Setting up the item must lead to a single draw, not one for each property that is set.
    EXPECT_EQ(renders(), 1u);
}

TEST_F(MenuBar, EachStateDrawsItsDotInAGapOfTheGlyph) {
    struct Case {
        const char* state;
        PixelRGBA8 dot;
        PixelRGBA8 gap;
    };
    // The second stopping row follows idle, so the dot is checked both when it changes colour and
    // when it comes back. In the idle row the dot and gap places both show plain glyph, which
    // proves the hole is filled again.
    const Case cases[] = {
        {"recording", kRecordingDot, kLightBar},
        {"stopping", kStoppingDot, kLightBar},
        {"idle", kLightGlyph, kLightGlyph},
        {"stopping", kStoppingDot, kLightBar},
    };
    // The fixture supplies files for scales 1 and 2 only, so scale 3 also covers drawing from an
    // image that doesn't match the pixel density.
    for (int scale : {2, 3}) {
        SCOPED_TRACE(scale);
        start(glyph, Appearance::light, scale);
        // No command has been sent yet, so this is the idle drawing that a controller begins with.
        EXPECT_EQ(at(kDot), kLightGlyph);
        EXPECT_EQ(at(kGap), kLightGlyph);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.state);
            command((std::string(R"({"type":"state","value":")") + c.state + "\"}").c_str());
            EXPECT_EQ(rawValue(controller->iconView->state), c.state);
            EXPECT_EQ(at(kDot), c.dot);
            EXPECT_EQ(at(kGap), c.gap);
            EXPECT_EQ(at(kGlyph), kLightGlyph);
            EXPECT_EQ(at(kBeside), kLightBar);
        }
        finish();
    }
}

TEST_F(MenuBar, RedrawsOnlyWhenTheStateChanges) {
    start(glyph);
    command(R"({"type":"state","value":"recording"})");
    // One draw comes from start and one from the change to recording.
    EXPECT_EQ(renders(), 2u);
    // A repeated state, an unknown word, a different letter case, a missing value and a number
    // must all leave both the state and the drawing alone.
    for (const char* ignored :
         {R"({"type":"state","value":"recording"})", R"({"type":"state","value":"paused"})",
          R"({"type":"state","value":"Recording"})", R"({"type":"state"})",
          R"({"type":"state","value":1})"}) {
        command(ignored);
        EXPECT_EQ(renders(), 2u) << ignored;
        EXPECT_EQ(controller->iconView->state, TrayState::recording) << ignored;
    }
    command(R"({"type":"state","value":"idle"})");
    EXPECT_EQ(renders(), 3u);
    EXPECT_EQ(at(kDot), kLightGlyph);
}

TEST_F(MenuBar, SwitchingAppearanceRetintsTheGlyph) {
    start(glyph, Appearance::dark);
    EXPECT_EQ(at(kGlyph), kDarkGlyph);
    EXPECT_EQ(at(kBeside), kDarkBar);
    command(R"({"type":"state","value":"recording"})");
    EXPECT_EQ(at(kDot), kRecordingDot);
    // The gap takes the colour of the bar behind it, so it has to be cut out of the glyph and not
    // painted in a fixed colour.
    EXPECT_EQ(at(kGap), kDarkBar);

    bar->setAppearance(Appearance::light);
    application.runPending();
    // Start, the recording command and the appearance switch give three draws. The switch causes
    // its own redraw without any command.
    EXPECT_EQ(renders(), 3u);
    EXPECT_EQ(at(kGlyph), kLightGlyph);
    EXPECT_EQ(at(kBeside), kLightBar);
    EXPECT_EQ(at(kDot), kRecordingDot);

    bar->setAppearance(Appearance::dark);
    application.runPending();
    EXPECT_EQ(at(kGlyph), kDarkGlyph);
}

TEST_F(MenuBar, MissingGlyphLeavesTheItemBlank) {
    // Among the paths are a file that doesn't exist and a folder, so both a failed open and
    // something that can't be read as an image are covered.
    for (const std::string& path : {dir.file("missing.png"), dir.path(), std::string()}) {
        SCOPED_TRACE(path);
        start(path);
        EXPECT_EQ(controller->iconView->glyph, nullptr);
        // The state is still accepted, but without a glyph no dot may be drawn either, as the
        // pixel loop below confirms.
        command(R"({"type":"state","value":"recording"})");
        command(R"({"type":"tooltip","value":"Recording"})");
        EXPECT_EQ(controller->item->button()->toolTip(), "Recording");
        EXPECT_EQ(controller->item->length(), 24);
        auto pixels = controller->item->lastRendering()->rgba8();
        // The buffer holds four bytes per pixel, so i / 4 in the message is the pixel's index.
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            ASSERT_EQ((PixelRGBA8{pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]}),
                      kLightBar)
                << "pixel " << i / 4;
        }
        EXPECT_EQ(events.back(), R"({"type":"ready"})");
        finish();
    }
}

TEST_F(MenuBar, TooltipIsSetOrCleared) {
    start(glyph);
    struct Case {
        const char* command;
        std::optional<std::string> expected;
    };
    // Each case that clears the tooltip follows one that sets it, so a command that was merely
    // ignored would leave the old text and fail. An empty string counts as a value and is kept.
    const Case cases[] = {
        {R"({"type":"tooltip","value":"Recording 00:12"})", "Recording 00:12"},
        {R"({"type":"tooltip"})", std::nullopt},
        {R"({"type":"tooltip","value":"Idle"})", "Idle"},
        {R"({"type":"tooltip","value":42})", std::nullopt},
        {R"({"type":"tooltip","value":""})", ""},
        {R"({"type":"tooltip","value":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        command(c.command);
        EXPECT_EQ(controller->item->button()->toolTip(), c.expected) << c.command;
    }
}

TEST_F(MenuBar, AcceleratorsBecomeKeyEquivalentsAndModifiers) {
    using statusbar::commandKey;
    using statusbar::controlKey;
    using statusbar::optionKey;
    using statusbar::shiftKey;
    struct Case {
        const char* accelerator;  // JSON value of the member, or nullptr when missing
        const char* key;
        unsigned modifiers;
    };
    // The text is split at the plus signs and empty parts are dropped. The last part becomes the
    // key in lower case, the earlier ones become modifiers, and unknown modifiers are skipped. So
    // "+Shift++P+" gives Shift and "p", while "Ctrl++" has a single part and gives the key "ctrl"
    // with no modifier.
    const Case cases[] = {
        {R"("CmdOrCtrl+Shift+Q")", "q", commandKey | shiftKey},
        {R"("Alt+F4")", "f4", optionKey},
        {R"("Ctrl+Option+Space")", "space", controlKey | optionKey},
        {R"("Super+K")", "k", 0},
        {R"("Shift")", "shift", 0},
        {R"("+++")", "", 0},
        {R"("")", "", 0},
        {nullptr, "", 0},
        {"5", "", 0},
        {R"("CommandOrControl+x")", "x", commandKey},
        {R"("Cmd+Command+Control+Alt+Shift+É")", "é",
         commandKey | controlKey | optionKey | shiftKey},
        {R"("Ctrl++")", "ctrl", 0},
        {R"("+Shift++P+")", "p", shiftKey},
        {R"("Control+Option+Escape")", "escape", controlKey | optionKey},
    };
    start(glyph);
    json::Value items = json::Value::array();
    for (const auto& c : cases) {
        json::Value item = {{"label", "x"}};
        // Leaving the member out is a different case from giving it a value of the wrong type, so
        // it is added only when the row has one.
        if (c.accelerator) item["accelerator"] = json::Value::parse(c.accelerator);
        items.push_back(item);
    }
    controller->apply({{"type", "menu"}, {"items", items}});
    // Stops the test here on a wrong count, since the loop below indexes the entries by case
    // number.
    ASSERT_EQ(menu().numberOfItems(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& entry = *menu().items()[i];
        const char* shown = cases[i].accelerator ? cases[i].accelerator : "(missing)";
        EXPECT_EQ(entry.keyEquivalent(), cases[i].key) << shown;
        EXPECT_EQ(entry.keyEquivalentModifierMask(), cases[i].modifiers) << shown;
    }
}

TEST_F(MenuBar, MenuEntriesTakeTheirMembersWithDefaults) {
    start(glyph);
    struct Case {
        const char* item;
        bool separator;
        const char* title;
        bool enabled;
        json::Value represented;
        bool image;
    };
    const std::string icon = glyph;
    // Dumping the path as a JSON value adds the quotes and escapes it needs to be spliced into the
    // command text.
    const std::string iconJson = json::Value(icon).dump();
    // A member that is missing or of the wrong type falls back to its default: an empty title,
    // enabled, no represented object and no image. Only the boolean true makes a separator; the
    // string "true" gives an ordinary entry.
    const Case cases[] = {
        {R"({"label":"Open","id":"open"})", false, "Open", true, "open", false},
        {R"({})", false, "", true, nullptr, false},
        {R"({"label":7,"enabled":"no","id":3})", false, "", true, nullptr, false},
        {R"({"label":"Off","enabled":false})", false, "Off", false, nullptr, false},
        {R"({"separator":true,"label":"x","id":"y","enabled":true})", true, "", false, nullptr,
         false},
        {R"({"separator":"true","label":"x"})", false, "x", true, nullptr, false},
        {R"({"separator":false,"label":"x"})", false, "x", true, nullptr, false},
        {R"({"label":"Missing icon","icon":"/nonexistent/icon.png"})", false, "Missing icon", true,
         nullptr, false},
        {R"({"label":"Number icon","icon":5})", false, "Number icon", true, nullptr, false},
    };
    json::Value items = json::Value::array();
    for (const auto& c : cases) items.push_back(json::Value::parse(c.item));
    // The entry with a real icon is added separately because its path is known only at run time,
    // while the table holds fixed text.
    items.push_back(json::Value::parse(R"({"label":"Icon","icon":)" + iconJson + "}"));
    controller->apply({{"type", "menu"}, {"items", items}});
    application.runPending();

    ASSERT_EQ(menu().numberOfItems(), std::size(cases) + 1);
    // With automatic enabling on, a menu decides for itself which entries are enabled and would
    // override the flags taken from the command.
    EXPECT_FALSE(menu().autoenablesItems());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& entry = *menu().items()[i];
        SCOPED_TRACE(c.item);
        EXPECT_EQ(entry.isSeparatorItem(), c.separator);
        // The other members are not compared for a separator, so the title and enabled columns of
        // that row have no effect.
        if (c.separator) continue;
        EXPECT_EQ(entry.title(), c.title);
        EXPECT_EQ(entry.isEnabled(), c.enabled);
        EXPECT_EQ(entry.representedObject(), c.represented);
        EXPECT_EQ(entry.image() != nullptr, c.image);
        EXPECT_EQ(entry.actionName(), "menuItemClicked:");
    }
    const auto& withIcon = *menu().items().back();
    ASSERT_NE(withIcon.image(), nullptr);
    EXPECT_TRUE(withIcon.image()->isTemplate());
    // The size in points is set for the menu and doesn't follow the file, whose base image is 18
    // pixels wide.
    EXPECT_EQ(withIcon.image()->size(), (statusbar::Size{16, 16}));
    EXPECT_EQ(withIcon.image()->representations().size(), 2u);
}

TEST_F(MenuBar, MalformedItemListsGiveAnEmptyMenu) {
    start(glyph);
    command(R"({"type":"menu","items":[{"label":"A"},{"label":"B"}]})");
    ASSERT_EQ(menu().numberOfItems(), 2u);
    // One entry that is not an object discards the whole list, including the valid entries before
    // and after it.
    for (const char* text :
         {R"({"type":"menu","items":[{"label":"A"},"B",{"label":"C"}]})", R"({"type":"menu"})",
          R"({"type":"menu","items":{"label":"A"}})",
          R"({"type":"menu","items":[{"label":"A"},null]})", R"({"type":"menu","items":[]})"}) {
        // Puts a one-entry menu back before each case, so that an empty result must come from the
        // text under test and not from the case before.
        command(R"({"type":"menu","items":[{"label":"A"}]})");
        auto before = controller->item->menu();
        command(text);
        ASSERT_NE(controller->item->menu(), nullptr) << text;
        // A new menu object has to be installed; emptying the old one in place would not pass.
        EXPECT_NE(controller->item->menu(), before) << text;
        EXPECT_EQ(menu().numberOfItems(), 0u) << text;
    }
}

TEST_F(MenuBar, ChoosingAnEntryReportsItsStringId) {
    start(glyph);
    command(R"({"type":"menu","items":[
        {"label":"Open","id":"open"},
        {"separator":true},
        {"label":"Numbered","id":12},
        {"label":"Nameless"},
        {"label":"Disabled","id":"disabled","enabled":false},
        {"label":"Quit","id":"quit \"now\" ✓","accelerator":"CmdOrCtrl+Q"}]})");
    // Drops the ready line, so the indexes below count clicks only.
    events.clear();
    // Clicks on the separator, the numeric id, the entry without an id and the disabled entry stay
    // silent. Of the seven clicks only those on 0, 5 and 0 report, which gives three events.
    for (std::size_t index : {0u, 1u, 2u, 3u, 4u, 5u, 0u}) bar->clickMenuItem(index);
    ASSERT_EQ(events.size(), 3u);
    // Comparing parsed values leaves the escaping of quotes and non-ASCII characters open. The
    // exact text of a line is pinned for the plain id further down.
    EXPECT_EQ(json::Value::parse(events[0]),
              json::Value::parse(R"({"type":"menu-click","id":"open"})"));
    EXPECT_EQ(json::Value::parse(events[1]),
              json::Value::parse(R"({"type":"menu-click","id":"quit \"now\" ✓"})"));
    EXPECT_EQ(events[2], R"({"type":"menu-click","id":"open"})");

    // A click on an entry of a menu that has since been replaced still reports its own id.
    auto old = controller->item->menu()->items()[0];
    command(R"({"type":"menu","items":[{"label":"Other","id":"other"}]})");
    // The entry carries its own id, so the report doesn't depend on looking up a position in the
    // current menu, where index 0 is now "other".
    old->performAction();
    EXPECT_EQ(events.back(), R"({"type":"menu-click","id":"open"})");
}

TEST_F(MenuBar, UnknownOrUntypedCommandsChangeNothing) {
    start(glyph);
    command(R"({"type":"state","value":"recording"})");
    command(R"({"type":"tooltip","value":"Rec"})");
    command(R"({"type":"menu","items":[{"label":"A","id":"a"}]})");
    auto menuBefore = controller->item->menu();
    std::size_t rendersBefore = renders();
    // The type is missing, not a string, in the wrong letter case or unknown here. One case uses
    // the name of an outgoing event, which must not be accepted as a command.
    for (const char* text : {R"({"value":"idle"})", R"({"type":5,"value":"idle"})",
                             R"({"type":"State","value":"idle"})", R"({"type":"quit"})",
                             R"({"type":"menu-click","id":"a"})", R"({"type":null})"}) {
        command(text);
        EXPECT_EQ(controller->iconView->state, TrayState::recording) << text;
        EXPECT_EQ(controller->item->button()->toolTip(), "Rec") << text;
        EXPECT_EQ(controller->item->menu(), menuBefore) << text;
    }
    // Counted once after the loop: none of the ignored commands may have caused a redraw.
    EXPECT_EQ(renders(), rendersBefore);
    EXPECT_EQ(events, std::vector<std::string>{R"({"type":"ready"})"});
}

TEST_F(MenuBar, StandardInputIsReadInTheBackgroundAndEndsTheRun) {
    start(glyph);
    // Mixes lines to ignore with valid commands. It also covers a carriage return before the
    // newline and a final line that is ended only by the end of input.
    const std::string lines =
        "garbage\n"
        "[1,2]\n"
        "\n"
        "{\"value\":\"stopping\"}\n"
        "{\"type\":\"bogus\"}\n"
        "{\"type\":\"state\",\"value\":\"recording\"}\r\n"
        "{\"type\":\"menu\",\"items\":[{\"label\":\"Quit\",\"id\":\"quit\"}]}\n"
        "{\"type\":\"state\",\"value\":\"stopping\"}\n"
        "{\"type\":\"tooltip\",\"value\":\"Stopping\"}";  // the last line has no newline
    // Written in small pieces so that lines arrive split across reads.
    std::thread writer([&] {
        // Seven bytes at a time cut nearly every line into several writes, so the reader has to
        // keep an unfinished line until the rest arrives.
        for (std::size_t i = 0; i < lines.size(); i += 7) {
            std::string piece = lines.substr(i, 7);
            ASSERT_EQ(::write(input[1], piece.data(), piece.size()), ssize_t(piece.size()));
        }
        ::close(input[1]);
        // Marks the descriptor as closed, so that TearDown doesn't close it a second time.
        input[1] = -1;
    });
    // Runs on the test's own thread while the writer feeds the pipe, and returns once the reader
    // has reached the end of input.
    application.run();
    // The run can return as soon as the pipe is closed, before the writer has stored -1, so the
    // thread must be joined before input is used again.
    writer.join();
    EXPECT_TRUE(application.isTerminated());
    // The recording line came earlier, so this also shows that commands are applied in the order
    // they were read.
    EXPECT_EQ(controller->iconView->state, TrayState::stopping);
    EXPECT_EQ(controller->item->button()->toolTip(), "Stopping");
    ASSERT_NE(controller->item->menu(), nullptr);
    EXPECT_EQ(menu().items()[0]->representedObject(), "quit");
    // Rejected lines produce no event, not even an error message.
    EXPECT_EQ(events, std::vector<std::string>{R"({"type":"ready"})"});
    // Otherwise TearDown would try to close the pipe and run the application once more.
    reading = false;  // the run has ended already
}

TEST_F(MenuBar, LinesNestedPastTheLimitAreRefusedWithoutHarm) {
    start(glyph);
    // A menu command whose entry carries `arrays` nested arrays: three levels come first (the
    // command, its item list and the entry).
    auto menuNested = [](const std::string& id, std::size_t arrays) {
        // The label holds unbalanced brackets and an escaped quote, so a depth count that doesn't
        // follow strings and their escapes would go wrong on it.
        return R"({"type":"menu","items":[{"label":"[[{{\"[","id":")" + id + R"(","extra":)" +
               std::string(arrays, '[') + std::string(arrays, ']') + "}]}\n";
    };
    // With the three outer levels, 125 arrays reach depth 128 and are accepted, while 126 reach
    // 129 and are refused. The state command at the end shows that reading goes on after a refused
    // line.
    const std::string lines = menuNested("at-limit", 125) + menuNested("past-limit", 126) +
                              menuNested("far-past", 150000) +
                              "{\"type\":\"state\",\"value\":\"recording\"}\n";
    // The longest line alone has 300,000 brackets, more than a pipe holds by default. The write
    // blocks until the reader drains it, so it can't be done on the thread that runs the
    // application.
    std::thread writer([&] {
        ASSERT_EQ(::write(input[1], lines.data(), lines.size()), ssize_t(lines.size()));
        ::close(input[1]);
        input[1] = -1;
    });
    application.run();
    writer.join();
    reading = false;
    EXPECT_TRUE(application.isTerminated());
    ASSERT_NE(controller->item->menu(), nullptr);
    // Had one of the deeper lines been accepted, its menu would have replaced this one.
    EXPECT_EQ(menu().items()[0]->representedObject(), "at-limit");
    EXPECT_EQ(menu().items()[0]->title(), "[[{{\"[");  // brackets in strings do not nest
    EXPECT_EQ(controller->iconView->state, TrayState::recording);
}

TEST(LoadScaledImage, AddsTheScaleVariantsBesideTheFile) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> files;  // name, pixel size (0: not a PNG)
        std::string path;
        std::vector<int> representations;  // pixel widths; empty: no image
    };
    // The base file must be a readable image; variants can only add to it and unreadable ones are
    // skipped. The result is ordered by scale, not by creation. A dot in a folder name is no
    // extension, and a name without an extension looks for its variant under "g@2x." with the dot
    // kept.
    const Case cases[] = {
        {"alone", {{"g.png", 18}}, "g.png", {18}},
        {"with 2x", {{"g.png", 18}, {"g@2x.png", 36}}, "g.png", {18, 36}},
        {"with 2x and 3x",
         {{"g.png", 18}, {"g@3x.png", 54}, {"g@2x.png", 36}},
         "g.png",
         {18, 36, 54}},
        {"3x only", {{"g.png", 18}, {"g@3x.png", 54}}, "g.png", {18, 54}},
        {"variant without base", {{"g@2x.png", 36}}, "g.png", {}},
        {"unreadable variant", {{"g.png", 18}, {"g@2x.png", 0}}, "g.png", {18}},
        {"dotted folder", {{"a.b/g.png", 18}, {"a.b/g@2x.png", 36}}, "a.b/g.png", {18, 36}},
        {"no extension", {{"g", 18}, {"g@2x.", 36}}, "g", {18, 36}},
        {"base is not a PNG", {{"g.png", 0}, {"g@2x.png", 36}}, "g.png", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps the variants of one case from being found by the next.
        TempDir dir;
        for (const auto& [name, px] : c.files) {
            // Needed for names that contain a folder, such as "a.b/g.png".
            std::filesystem::create_directories(
                std::filesystem::path(dir.file(name)).parent_path());
            if (px > 0) {
                writeSquare(dir.file(name), px);
            } else {
                // The temporary stream closes at the end of the statement, so the text is on disk
                // before the image is loaded.
                std::ofstream(dir.file(name)) << "not an image";
            }
        }
        auto image = loadScaledImage(dir.file(c.path), 18);
        if (c.representations.empty()) {
            EXPECT_EQ(image, nullptr);
            continue;
        }
        ASSERT_NE(image, nullptr);
        // The size in points is the one asked for, whichever pixel sizes were found.
        EXPECT_EQ(image->size(), (statusbar::Size{18, 18}));
        std::vector<int> widths;
        for (const auto& rep : image->representations()) widths.push_back(rep->pixelsWide());
        EXPECT_EQ(widths, c.representations);
    }
}

TEST(TrayStateValues, RawValuesRoundTrip) {
    for (TrayState s : {TrayState::idle, TrayState::recording, TrayState::stopping}) {
        EXPECT_EQ(trayStateFromRawValue(rawValue(s)), s);
    }
    // Matching is exact: a different letter case or a trailing space is enough to be refused.
    for (const char* other : {"", "IDLE", "paused", "recording "}) {
        EXPECT_FALSE(trayStateFromRawValue(other).has_value()) << other;
    }
}

// ---- The program over its standard streams ----

class Program {
public:
    // Starts the executable with pipes on its three standard streams. The given arguments follow
    // the program path, and the given variables are added to those inherited from the test.
    Program(std::vector<std::string> args, std::vector<std::string> environment) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2
        // don't carry the flag. Without it the child would hold the write end of its own input and
        // never see that input end.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        args.insert(args.begin(), ZELVAR_MENUBAR_EXECUTABLE);
        // These pointers refer into the strings of args, so they are collected only after the
        // insertion above, which may move the strings.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (char** e = environ; *e != nullptr; ++e) {
            // Simulation settings inherited from the surrounding shell are left out, so the child
            // sees only those the test passes in.
            if (std::string(*e).rfind("ZELVAR_SIM_", 0) != 0) environment.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The parent has given up its copies of the child's ends by now. If it still held the
        // write ends, reading the output would never reach an end after the child exits.
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    // Covers tests that stop before calling wait: the child is killed and reaped so that it
    // doesn't outlive the test. After wait the id is -1 and only the descriptors are left to
    // close.
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    void send(const std::string& text) {
        ASSERT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size()));
    }
    // The end of input is the program's signal to finish. The descriptor is set to -1 so that the
    // destructor skips it.
    void closeInput() {
        ::close(in_);
        in_ = -1;
    }

    // The next line of standard output, or nothing after `timeout`.
    std::optional<std::string> readLine(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // One deadline covers the whole call, so output that trickles in without a newline can't
        // prolong the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // A single read can bring several lines. The surplus stays in out and is served first
            // by the next call.
            if (auto newline = out.find('\n'); newline != std::string::npos) {
                std::string line = out.substr(0, newline);
                out.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // After a timeout or an interrupted poll the loop goes round again, where the
            // remaining time decides whether to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(out_, buffer, sizeof buffer);
            // At the end of the output an unfinished last line is not returned but stays in out.
            if (n <= 0) return std::nullopt;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Waits for the exit (killing the program after `timeout`) and collects what is left of its
    // output. Returns the exit code, or -1 when it had to be killed or died of a signal.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        // waitpid returns 0 while the child is still running, so this checks every 5 ms and can
        // enforce the deadline.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The child is reaped and its id may be reused by the system, so the destructor must not
        // send a signal to it.
        pid_ = -1;
        // Appends to what readLine left over, so after wait the member out holds exactly the
        // output that no test has consumed yet.
        drain(out_, out);
        drain(err_, err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out;
    std::string err;

private:
    static void drain(int fd, std::string& into) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            into.append(buffer, static_cast<std::size_t>(n));
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

// Reads the whole journal anew on each call, which allows polling while the program is still
// writing. A file that doesn't exist yet gives an empty list.
std::vector<json::Value> journalLines(const std::string& path, const std::string& kind) {
    std::vector<json::Value> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto value = json::Value::parse(line);
        if (value["kind"] == kind) lines.push_back(value);
    }
    return lines;
}

// Points count from the bottom edge but image rows from the top, so y is flipped. At scale 2, kDot
// (18.1, 17.2) becomes column 36 (from 36.2) and row 9, from (22 - 17.2) × 2 = 9.6.
PixelRGBA8 pngPixelAt(const std::string& path, Point point, double scale, double heightPt = 22) {
    auto rep = statusbar::decodePNG(path);
    EXPECT_TRUE(rep.has_value()) << path;
    // EXPECT doesn't stop the function, so it returns an all-zero pixel here, which matches none
    // of the opaque colours compared against.
    if (!rep) return {};
    return (*rep)->pixel(static_cast<int>(point.x * scale),
                         static_cast<int>((heightPt - point.y) * scale));
}

TEST(MenuBarProgram, WithoutAGlyphArgumentPrintsUsage) {
    Program program({}, {});
    program.closeInput();
    EXPECT_EQ(program.wait(), 2);
    EXPECT_EQ(program.err, "usage: zelvar-menubar-mac <glyph.png>\n");
    EXPECT_EQ(program.out, "");
}

TEST(MenuBarProgram, ReportsReadyAndTheSimulatedClickThenEndsWithItsInput) {
    TempDir dir;
    writeSquare(dir.file("glyph.png"), 18);
    writeSquare(dir.file("glyph@2x.png"), 36);
    // The click at 1000 ms goes to index 2, the Quit entry, because the separator counts as an
    // entry. The menu has to reach the program before that moment.
    std::ofstream(dir.file("scenario.json")) << R"({
        "statusBar": {"appearance": "light", "scale": 2},
        "timeline": [{"atMs": 1000, "type": "statusbar-menu-click", "index": 2}]})";
    Program program({dir.file("glyph.png"), "ignored extra argument"},
                    {"ZELVAR_SIM_SCENARIO=" + dir.file("scenario.json"),
                     "ZELVAR_SIM_JOURNAL=" + dir.file("journal.jsonl")});
    // Waiting for the ready line makes sure the program is up before commands are sent.
    EXPECT_EQ(program.readLine(), R"({"type":"ready"})");
    program.send(R"({"type":"menu","items":[{"label":"Open","id":"open"},{"separator":true},)"
                 R"({"label":"Quit","id":"quit","accelerator":"CmdOrCtrl+Q"}]})"
                 "\n"
                 R"({"type":"state","value":"recording"})"
                 "\n"
                 R"({"type":"tooltip","value":"Recording"})"
                 "\n");
    // Blocks until the scenario's click arrives, within the default limit of ten seconds.
    auto click = program.readLine();
    ASSERT_TRUE(click.has_value());
    EXPECT_EQ(json::Value::parse(*click),
              json::Value::parse(R"({"type":"menu-click","id":"quit"})"));
    program.closeInput();
    EXPECT_EQ(program.wait(), 0);
    // The ready and click lines were already taken by readLine, so anything left would be an
    // unexpected reply.
    EXPECT_EQ(program.out, "");

    auto renders = journalLines(dir.file("journal.jsonl"), "statusbar-render");
    ASSERT_EQ(renders.size(), 2u);  // idle at start, then recording
    for (const auto& render : renders) {
        // No render folder is named here, so the images must be placed beside the journal.
        ASSERT_TRUE(render["png"].is_string());
        EXPECT_EQ(std::filesystem::path(render["png"].get<std::string>()).parent_path(),
                  dir.path());
    }
    EXPECT_EQ(pngPixelAt(renders[0]["png"], kDot, 2), kLightGlyph);
    EXPECT_EQ(pngPixelAt(renders[1]["png"], kDot, 2), kRecordingDot);
    EXPECT_EQ(pngPixelAt(renders[1]["png"], kGap, 2), kLightBar);
    auto menus = journalLines(dir.file("journal.jsonl"), "statusbar-menu");
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0]["menu"]["items"][2]["keyEquivalent"], "q");
    auto tips = journalLines(dir.file("journal.jsonl"), "statusbar-tooltip");
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(tips[0]["value"], "Recording");
}

TEST(MenuBarProgram, AppearanceSwitchFromTheScenarioRetintsAndRendersGoToTheNamedFolder) {
    TempDir dir;
    // The named folder is created by the test before the program starts.
    std::filesystem::create_directory(dir.file("renders"));
    writeSquare(dir.file("glyph.png"), 18);
    std::ofstream(dir.file("scenario.json")) << R"({
        "statusBar": {"appearance": "dark", "scale": 1},
        "timeline": [{"atMs": 100, "type": "statusbar-appearance", "appearance": "light"}]})";
    Program program({dir.file("glyph.png")}, {"ZELVAR_SIM_SCENARIO=" + dir.file("scenario.json"),
                                              "ZELVAR_SIM_JOURNAL=" + dir.file("journal.jsonl"),
                                              "ZELVAR_SIM_RENDER_DIR=" + dir.file("renders")});
    EXPECT_EQ(program.readLine(), R"({"type":"ready"})");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The switch isn't announced on standard output, so the journal is polled for the second
    // render. The input stays open meanwhile, because closing it would end the program, possibly
    // before the switch at 100 ms.
    while (journalLines(dir.file("journal.jsonl"), "statusbar-render").size() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    program.closeInput();
    EXPECT_EQ(program.wait(), 0);
    auto renders = journalLines(dir.file("journal.jsonl"), "statusbar-render");
    ASSERT_EQ(renders.size(), 2u);
    EXPECT_EQ(renders[0]["appearance"], "dark");
    EXPECT_EQ(renders[1]["appearance"], "light");
    EXPECT_EQ(std::filesystem::path(renders[1]["png"].get<std::string>()).parent_path(),
              dir.file("renders"));
    // At scale 1, kGlyph falls on column 6 and row 22 - 6 = 16.
    EXPECT_EQ(pngPixelAt(renders[0]["png"], kGlyph, 1), kDarkGlyph);
    EXPECT_EQ(pngPixelAt(renders[1]["png"], kGlyph, 1), kLightGlyph);
}

TEST(MenuBarProgram, BadInputIsIgnoredWithoutReply) {
    TempDir dir;
    writeSquare(dir.file("glyph.png"), 18);
    Program program({dir.file("glyph.png")}, {});
    EXPECT_EQ(program.readLine(), R"({"type":"ready"})");
    // The lines cover invalid JSON, JSON that is not an object, types that are not usable and
    // bytes that are not valid UTF-8, with valid commands in between.
    program.send(
        "not json\n[]\n\"text\"\n42\n{\"type\":7}\n{\"kind\":\"state\"}\n{\"type\":\"explode\"}\n"
        "{\"type\":\"menu\",\"items\":[{\"label\":\"A\",\"id\":\"a\"}]}\n\xff\xfe\n"
        "{\"type\":\"state\",\"value\":\"recording\"}\n");
    program.closeInput();
    EXPECT_EQ(program.wait(), 0);
    // The ready line was already consumed, so neither the bad lines nor the valid ones may have
    // been answered.
    EXPECT_EQ(program.out, "");
    EXPECT_EQ(program.err, "");
}

TEST(MenuBarProgram, MissingGlyphStillRunsWithABlankItem) {
    TempDir dir;
    Program program({dir.file("absent.png")}, {"ZELVAR_SIM_JOURNAL=" + dir.file("journal.jsonl")});
    EXPECT_EQ(program.readLine(), R"({"type":"ready"})");
    program.send("{\"type\":\"state\",\"value\":\"stopping\"}\n");
    program.closeInput();
    EXPECT_EQ(program.wait(), 0);
    auto renders = journalLines(dir.file("journal.jsonl"), "statusbar-render");
    // Without this check the loop below would pass on an empty list without testing a single
    // image.
    ASSERT_FALSE(renders.empty());
    for (const auto& render : renders) {
        EXPECT_EQ(render["widthPt"], 24);
        // The state is stopping, yet even the dot's place must show the bare bar, as in the test
        // of the controller with a missing glyph.
        for (Point p : {kDot, kGap, kGlyph, kBeside}) {
            EXPECT_EQ(pngPixelAt(render["png"], p, 2), kLightBar);
        }
    }
}

TEST(MenuBarProgram, StatusItemWithoutAButtonEndsWithCodeOne) {
    TempDir dir;
    writeSquare(dir.file("glyph.png"), 18);
    std::ofstream(dir.file("scenario.json")) << R"({"statusBar": {"buttonAvailable": false}})";
    Program program({dir.file("glyph.png")}, {"ZELVAR_SIM_SCENARIO=" + dir.file("scenario.json")});
    // The input is still open here, so the program has to exit on its own. Since nothing is
    // printed, it must also give up before reporting ready.
    EXPECT_EQ(program.wait(), 1);
    EXPECT_EQ(program.err, "status item button unavailable\n");
    EXPECT_EQ(program.out, "");
}

TEST(MenuBarProgram, CarriesTheHostBundleIdentifier) {
    // Searches the executable's raw bytes, as the property list is embedded in it as plain text.
    // Binary mode keeps those bytes unchanged.
    std::ifstream in(ZELVAR_MENUBAR_EXECUTABLE, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plist = bytes.find("<plist version=\"1.0\">");
    ASSERT_NE(plist, std::string::npos);
    std::string text = bytes.substr(plist, bytes.find("</plist>", plist) - plist);
    // The match includes the newline and tab between key and value, so the layout of the list
    // matters as well as its content.
    EXPECT_NE(text.find("<key>CFBundleIdentifier</key>\n\t<string>zelvarapp.desktop</string>"),
              std::string::npos);
    EXPECT_NE(text.find("<key>NSRequiresAquaSystemAppearance</key>\n\t<false/>"),
              std::string::npos);
}

TEST(MenuBarDemo, ScenarioAndHostLinesAreWellFormed) {
    const std::filesystem::path root = ZELVAR_SOURCE_DIR;
    auto scenario =
        zelvar::platform::sim::Scenario::load((root / "scenarios/menubar-demo.json").string());
    ASSERT_TRUE(scenario.has_value()) << scenario.error().description;
    EXPECT_TRUE(
        statusbar::StatusBarOptions::fromScenario(scenario->section("statusBar")).has_value());
    ASSERT_FALSE(scenario->timeline().empty());
    for (const auto& event : scenario->timeline()) {
        // Limits the demo timeline to the two event types listed here, and the message shows the
        // type that doesn't fit.
        EXPECT_TRUE(event.type == "statusbar-menu-click" || event.type == "statusbar-appearance")
            << event.type;
    }
    std::ifstream host(root / "scenarios/menubar-demo.host.jsonl");
    // Counting the lines catches a missing or empty host file, for which the loop would run zero
    // times and check nothing.
    int commands = 0;
    for (std::string line; std::getline(host, line); ++commands) {
        // Parsing without exceptions lets a malformed line fail the object check below, which
        // prints the line.
        auto command = json::Value::parse(line, nullptr, false);
        ASSERT_TRUE(command.is_object()) << line;
        auto type = command.value("type", "");
        EXPECT_TRUE(type == "state" || type == "tooltip" || type == "menu") << line;
    }
    EXPECT_GT(commands, 0);
    auto glyph = loadScaledImage((root / "scenarios/menubar-glyph.png").string(), 18);
    ASSERT_NE(glyph, nullptr);
    // Two representations mean that the base image and one scale variant were both found and
    // readable.
    EXPECT_EQ(glyph->representations().size(), 2u);
}

}  // namespace
