/*
 * Exercises the status bar stack from the bottom up: PNG files, canvas drawing, images, menus,
 * views, the application's queue, and finally a status bar that joins them. Drawing is checked
 * pixel by pixel against worked values. The status bar tests post work or scenario events, call
 * runPending to let the main queue and the display pass run, and then read render counts, the last
 * rendering and the journal. Nothing queued takes effect before that call.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/sim/world.h"
#include "zelvar/platform/statusbar/application.h"
#include "zelvar/platform/statusbar/graphics.h"
#include "zelvar/platform/statusbar/menu.h"
#include "zelvar/platform/statusbar/status_bar.h"
#include "zelvar/platform/statusbar/view.h"

using namespace zelvar::platform;
using namespace zelvar::platform::statusbar;

namespace {

using zelvar::base::testing::TempDir;

// Gives w * h * 4 bytes, packed row by row with no padding, the layout that fromRGBA8 and
// encodePNG are fed in these tests.
std::vector<std::uint8_t> solid(int w, int h, PixelRGBA8 p) {
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < w * h; ++i) rgba.insert(rgba.end(), {p.red, p.green, p.blue, p.alpha});
    return rgba;
}

// One pixel per point, so on a canvas of scale 1 the image needs no scaling.
std::shared_ptr<Image> solidImage(int w, int h, PixelRGBA8 p) {
    auto image = std::make_shared<Image>(Size{double(w), double(h)});
    image->addRepresentation(BitmapRep::fromRGBA8(w, h, solid(w, h, p).data()));
    return image;
}

// A view that counts its draws and appearance notices and paints its bounds in one colour.
class PaintView : public View {
public:
    using View::View;
    Color color = Color::sRGB(1, 0, 0);
    int draws = 0;
    int appearanceChanges = 0;
    void draw(Canvas& canvas, Rect) override {
        ++draws;
        // Fills the whole bounds and ignores the rectangle passed in, so one draw is enough to
        // colour the view completely.
        canvas.fill(bounds(), color);
    }
    // Counts without asking for a redraw. A view has to call setNeedsDisplay itself if its look
    // depends on the appearance.
    void viewDidChangeEffectiveAppearance() override { ++appearanceChanges; }
};

}  // namespace

TEST(PNG, RoundTripKeepsEveryChannel) {
    TempDir dir;
    // Opaque, half-transparent and transparent pixels, with odd channel values.
    std::vector<std::uint8_t> rgba = {10, 200, 30, 255, 250, 5, 128, 128, 0, 0, 0, 0, 1, 2, 3, 255};
    ASSERT_TRUE(encodePNG(dir.file("a.png"), 2, 2, rgba).has_value());
    auto rep = decodePNG(dir.file("a.png"));
    ASSERT_TRUE(rep.has_value()) << rep.error().description;
    EXPECT_EQ((*rep)->pixelsWide(), 2);
    EXPECT_EQ((*rep)->pixelsHigh(), 2);
    // The half-transparent pixel is the telling one: 250, 5, 128 at alpha 128 would come back
    // altered if the colours were multiplied by alpha and divided again on the way.
    EXPECT_EQ((*rep)->rgba8(), rgba);
    EXPECT_EQ((*rep)->size(), (Size{2, 2}));
}

TEST(PNG, UnreadableFilesAreErrorsAndImagesAreAbsent) {
    TempDir dir;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // anything tries to decode it.
    std::ofstream(dir.file("text.png")) << "not a png";
    // A FIFO with no writer is refused rather than waited on.
    ASSERT_EQ(::mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
    for (const std::string& path :
         {dir.file("missing.png"), dir.file("text.png"), dir.path(), dir.file("fifo.png")}) {
        EXPECT_FALSE(decodePNG(path).has_value()) << path;
        // The same failures that decodePNG reports as errors turn into a null image here.
        EXPECT_EQ(Image::contentsOfFile(path), nullptr) << path;
    }
    // A 2 by 2 image needs 16 bytes; with 3 it is refused instead of reading past the end.
    EXPECT_FALSE(encodePNG(dir.file("b.png"), 2, 2, std::vector<std::uint8_t>(3)).has_value());
}

TEST(Canvas, AlignedImageAtItsOwnDensityIsCopiedExactly) {
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 16; ++i)
        rgba.insert(rgba.end(), {std::uint8_t(i * 16), std::uint8_t(255 - i), 7, 255});
    Image image(Size{2, 2});
    // Sixteen pixels, 4 by 4, over 2 by 2 points give a density of 2, equal to the canvas scale,
    // so no resampling is needed.
    image.addRepresentation(BitmapRep::fromRGBA8(4, 4, rgba.data()));
    Canvas canvas(Size{4, 4}, 2);
    // Point 1 at scale 2 is pixel 2, so the image covers pixels 2 to 5 on both axes of the 8 by 8
    // pixel canvas. It is centred, so the rows are the same counted from top or bottom.
    canvas.draw(image, Rect(1, 1, 2, 2));
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const std::uint8_t* p = &rgba[(y * 4 + x) * 4];
            EXPECT_EQ(canvas.pixel(x + 2, y + 2), (PixelRGBA8{p[0], p[1], p[2], p[3]}))
                << x << "," << y;
        }
    }
    EXPECT_EQ(canvas.pixel(0, 0), PixelRGBA8{});  // outside the destination
    EXPECT_EQ(canvas.pixel(7, 7), PixelRGBA8{});
}

TEST(Canvas, CompositingOperations) {
    struct Case {
        const char* name;
        PixelRGBA8 destination;
        Color color;
        CompositingOperation operation;
        Appearance appearance;
        PixelRGBA8 expected;
    };
    // Expected values follow from the alpha. Red at 0.5 over opaque blue gives 255 * 0.5, rounded
    // to 128, in both channels. Atop keeps the destination's alpha, so it paints nothing on a
    // transparent pixel. The dark label colour is white at 0.85, and 255 * 0.85 gives 217 over
    // black. Copy replaces the destination outright, with alpha 0.2 * 255 = 51.
    const Case cases[] = {
        {"over on transparent",
         {},
         Color::sRGB(1, 0, 0, 0.5),
         CompositingOperation::sourceOver,
         Appearance::light,
         {255, 0, 0, 128}},
        {"over on opaque",
         {0, 0, 255, 255},
         Color::sRGB(1, 0, 0, 0.5),
         CompositingOperation::sourceOver,
         Appearance::light,
         {128, 0, 128, 255}},
        {"atop keeps transparent",
         {},
         Color::sRGB(1, 0, 0),
         CompositingOperation::sourceAtop,
         Appearance::light,
         {}},
        {"atop takes colour, keeps alpha",
         {0, 0, 255, 128},
         Color::sRGB(1, 0, 0),
         CompositingOperation::sourceAtop,
         Appearance::light,
         {255, 0, 0, 128}},
        {"label atop black, light",
         {0, 0, 0, 255},
         Color::label(),
         CompositingOperation::sourceAtop,
         Appearance::light,
         {0, 0, 0, 255}},
        {"label atop black, dark",
         {0, 0, 0, 255},
         Color::label(),
         CompositingOperation::sourceAtop,
         Appearance::dark,
         {217, 217, 217, 255}},
        {"copy",
         {0, 0, 255, 255},
         Color::sRGB(0, 1, 0, 0.2),
         CompositingOperation::copy,
         Appearance::light,
         {0, 255, 0, 51}},
    };
    for (const auto& c : cases) {
        Canvas canvas(Size{2, 2}, 1, c.appearance);
        // A new canvas is already transparent, so those cases need no setup. Otherwise copy puts
        // the destination down unblended, keeping its alpha of 128 exact.
        if (c.destination.alpha > 0) {
            canvas.draw(*solidImage(2, 2, c.destination), Rect(0, 0, 2, 2),
                        CompositingOperation::copy);
        }
        canvas.fill(Rect(0, 0, 2, 2), c.color, c.operation);
        EXPECT_EQ(canvas.pixel(1, 1), c.expected) << c.name;
    }
}

TEST(Canvas, EvenOddClipCutsAHoleWithSoftEdges) {
    Canvas canvas(Size{20, 20}, 1);
    Path cut = Path::rect(Rect(0, 0, 20, 20));
    cut.appendOval(Rect(5, 5, 10, 10));
    // A point in the oval is enclosed by both shapes, an even count, so it falls outside the clip;
    // between the oval and the rectangle the count is one and painting goes through.
    cut.setWindingRule(WindingRule::evenOdd);
    canvas.saveGState();
    canvas.clip(cut);
    canvas.fill(Rect(0, 0, 20, 20), Color::sRGB(0, 0, 0));
    canvas.restoreGState();
    EXPECT_EQ(canvas.pixelAt({1, 1}).alpha, 255);          // outside the hole
    EXPECT_EQ(canvas.pixelAt({10, 10}).alpha, 0);          // inside
    // The oval has centre (10, 10) and radius 5, so it peaks at y = 15. Across the pixel from x =
    // 10 to 11 it sinks to about 14.9, which leaves a sliver of the pixel inside the clip and a
    // partial alpha.
    std::uint8_t edge = canvas.pixelAt({10, 14.5}).alpha;  // straddles the oval's top
    EXPECT_GT(edge, 0);
    EXPECT_LT(edge, 255);
    // The clip is gone after restoring the state.
    canvas.fill(Rect(9, 9, 2, 2), Color::sRGB(0, 0, 0));
    EXPECT_EQ(canvas.pixelAt({10, 10}).alpha, 255);
}

TEST(Canvas, TranslationAndFlippedCoordinates) {
    Canvas up(Size{4, 4}, 1);
    up.translate(1, 2);
    up.fill(Rect(0, 0, 1, 1), Color::sRGB(0, 0, 0));
    EXPECT_EQ(up.pixel(1, 1).alpha, 255);  // y = 2..3 from the bottom is row 1 from the top
    EXPECT_EQ(up.pixel(1, 2).alpha, 0);
    // The last argument turns the canvas upside down: the origin is the top left corner, so the
    // same unit square lands in row 0 with no translation.
    Canvas down(Size{4, 4}, 1, Appearance::light, true);
    down.fill(Rect(0, 0, 1, 1), Color::sRGB(0, 0, 0));
    EXPECT_EQ(down.pixel(0, 0).alpha, 255);
}

TEST(Image, PicksTheRepresentationForTheDestinationDensity) {
    Image image(Size{18, 18});
    // Added out of order, so neither the first nor the last one added can pass for the right
    // choice.
    for (int px : {36, 18, 54})
        image.addRepresentation(BitmapRep::fromRGBA8(px, px, solid(px, px, {}).data()));
    struct Case {
        int want;
        int expected;
    };
    // The smallest representation that covers the wanted size wins, so 40 takes 54 rather than the
    // nearer 36. When none is large enough, as for 100, the largest is used.
    for (auto [want, expected] :
         {Case{18, 18}, Case{10, 18}, Case{36, 36}, Case{40, 54}, Case{100, 54}}) {
        auto rep = image.representationFor(want, want, Appearance::light);
        ASSERT_NE(rep, nullptr);
        EXPECT_EQ(rep->pixelsWide(), expected) << want;
    }
    // With no representation to choose from the result is null, which callers have to expect.
    EXPECT_EQ(Image(Size{1, 1}).representationFor(1, 1, Appearance::light), nullptr);
}

TEST(Image, DrawingHandlerRenderingIsCachedPerPixelSize) {
    int calls = 0;
    auto image = Image::withDrawingHandler(Size{4, 4}, false, [&](Canvas& c, Rect r) {
        ++calls;
        c.fill(r, Color::label());
        return true;
    });
    Canvas light(Size{8, 8}, 1, Appearance::light);
    light.draw(*image, Rect(0, 0, 4, 4));
    // The place differs but the size is again 4 by 4 pixels, so the first rendering is reused and
    // the handler isn't called.
    light.draw(*image, Rect(4, 4, 4, 4));
    EXPECT_EQ(calls, 1);
    // A cached rendering keeps the appearance it was painted in.
    Canvas dark(Size{8, 8}, 1, Appearance::dark);
    dark.draw(*image, Rect(0, 0, 4, 4));
    EXPECT_EQ(calls, 1);
    // Black at alpha 217 is the light label colour, kept from the first rendering although this
    // canvas is dark.
    EXPECT_EQ(dark.pixel(1, 6), (PixelRGBA8{0, 0, 0, 217}));
    Canvas larger(Size{8, 8}, 2, Appearance::dark);
    // At scale 2 the same rectangle needs 8 by 8 pixels, a size not yet cached. The handler runs
    // again, now in the dark appearance, and paints white.
    larger.draw(*image, Rect(0, 0, 4, 4));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(larger.pixel(1, 14), (PixelRGBA8{255, 255, 255, 217}));
}

TEST(Menu, AvailabilityFollowsAutomaticEnablingOrTheFlag) {
    int runs = 0;
    auto action = [&](MenuItem&) { ++runs; };
    struct Case {
        bool autoenables;
        bool hasAction;
        bool enabled;
        bool available;
    };
    // With automatic enabling the action alone decides and the enabled flag is ignored, as the
    // first two rows show. Without it the flag alone decides, so the last row is available even
    // with no action to run.
    const Case cases[] = {{true, true, false, true},
                          {true, false, true, false},
                          {false, true, false, false},
                          {false, true, true, true},
                          {false, false, true, true}};
    for (const auto& c : cases) {
        Menu menu;
        menu.setAutoenablesItems(c.autoenables);
        auto item = std::make_shared<MenuItem>(
            "A", "a:", c.hasAction ? MenuItem::Action(action) : nullptr, "");
        item->setEnabled(c.enabled);
        menu.addItem(item);
        EXPECT_EQ(menu.isItemAvailable(*item), c.available)
            << c.autoenables << c.hasAction << c.enabled;
    }
    Menu menu;
    menu.setAutoenablesItems(false);
    menu.addItem(MenuItem::separatorItem());
    menu.addItem(std::make_shared<MenuItem>("Go", "go:", action, "g"));
    // Index 0 is a separator and index 2 is past the end of the two items. Both are refused with
    // false and run nothing.
    EXPECT_FALSE(menu.performActionForItem(0));
    EXPECT_TRUE(menu.performActionForItem(1));
    EXPECT_FALSE(menu.performActionForItem(2));
    EXPECT_EQ(runs, 1);
    // The item was given just the key "g"; the Command modifier is the default.
    EXPECT_EQ(menu.items()[1]->keyEquivalentModifierMask(), unsigned(commandKey));
}

TEST(View, AutoresizingAndAppearanceNotices) {
    View root(Rect(0, 0, 24, 22));
    auto child = std::make_shared<PaintView>(Rect(0, 0, 24, 22));
    child->setAutoresizingMask(View::widthSizable | View::heightSizable);
    auto fixed = std::make_shared<PaintView>(Rect(2, 2, 5, 5));
    root.addSubview(child);
    root.addSubview(fixed);
    // The parent grows by 6 in width and shrinks by 2 in height. The child with both sizable flags
    // follows, from 24 by 22 to 30 by 20, and the one without a mask stays put.
    root.setFrame(Rect(0, 0, 30, 20));
    EXPECT_EQ(child->frame(), Rect(0, 0, 30, 20));
    EXPECT_EQ(fixed->frame(), Rect(2, 2, 5, 5));

    EXPECT_EQ(child->appearanceChanges, 0);
    root.setEffectiveAppearance(Appearance::light);  // no change, no notice
    EXPECT_EQ(child->appearanceChanges, 0);
    root.setEffectiveAppearance(Appearance::dark);
    EXPECT_EQ(child->appearanceChanges, 1);
    // Set on the root alone, the appearance reaches the subviews too.
    EXPECT_EQ(fixed->effectiveAppearance(), Appearance::dark);
}

TEST(Application, WorkPostedFromOtherThreadsRunsInOrderOnTheRunningThread) {
    Application application;
    // Needs no lock, because the posted work that writes it runs on the thread inside run(), the
    // same one that reads it afterwards. The same goes for allOnMain.
    std::vector<int> seen;
    std::thread::id mainThread = std::this_thread::get_id();
    bool allOnMain = true;
    int displays = 0;
    application.addDisplayObserver([&] { ++displays; });
    int terminations = 0;
    application.addTerminationObserver([&] { ++terminations; });
    std::thread poster([&] {
        for (int i = 0; i < 200; ++i) {
            // The index is captured by value because the loop has moved on by the time the work
            // runs; the other captures outlive run().
            application.post([&, i] {
                seen.push_back(i);
                allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
            });
        }
        // Posted last from the same thread, so the 200 items ahead of it in the queue have run
        // before the application stops.
        application.post([&] { application.terminate(); });
    });
    application.run();
    poster.join();
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(allOnMain);
    // Just a lower bound, since how many items run between two display passes depends on thread
    // timing.
    EXPECT_GE(displays, 1);
    EXPECT_TRUE(application.isTerminated());
    EXPECT_EQ(terminations, 1);
}

TEST(StatusBarOptions, ReadsTheScenarioSection) {
    // A null value, which is what Scenario::section gives for a missing section, means defaults
    // and not an error.
    auto defaults = StatusBarOptions::fromScenario(json::Value());
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->appearance, Appearance::light);
    EXPECT_EQ(defaults->backingScale, 2);
    EXPECT_TRUE(defaults->buttonAvailable);
    auto set = StatusBarOptions::fromScenario(
        json::Value::parse(R"({"appearance":"dark","scale":3,"buttonAvailable":false})"));
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->appearance, Appearance::dark);
    EXPECT_EQ(set->backingScale, 3);
    EXPECT_FALSE(set->buttonAvailable);
    // The scale has to be a whole number above zero, and an unknown appearance or a non-boolean
    // flag is refused instead of falling back to the default.
    for (const char* bad : {R"([])", R"({"appearance":"dim"})", R"({"scale":0})",
                            R"({"scale":1.5})", R"({"buttonAvailable":"no"})"}) {
        EXPECT_FALSE(StatusBarOptions::fromScenario(json::Value::parse(bad)).has_value()) << bad;
    }
}

// Member order matters: the bar is built last from the application, the journal and options(),
// which reads dir, and it is destroyed first, while those still exist.
class StatusBarWorld : public ::testing::Test {
protected:
    StatusBarOptions options() {
        StatusBarOptions o;
        // Renderings go to the temporary directory and vanish with the fixture.
        o.renderDirectory = dir.path();
        return o;
    }
    std::vector<json::Value> lines(const std::string& kind) {
        std::vector<json::Value> out;
        for (auto& line : journal.lines()) {
            if (line["kind"] == kind) out.push_back(line);
        }
        return out;
    }
    TempDir dir;
    Application application;
    sim::Journal journal;
    StatusBar bar{application, journal, options()};
};

TEST_F(StatusBarWorld, RendersOnlyWhatNeedsDisplayAndWritesThePNG) {
    auto item = bar.statusItem(24);
    item->setAutosaveName("test.item");
    // Small and away from the edges, so the rendering shows both the view's colour and the
    // background around it.
    auto view = std::make_shared<PaintView>(Rect(4, 3, 2, 2));
    item->button()->addSubview(view);
    application.runPending();
    ASSERT_EQ(item->renderCount(), 1u);
    application.runPending();
    EXPECT_EQ(item->renderCount(), 1u);  // nothing changed
    // A pass with nothing marked renders nothing, so this mark is what brings about the second
    // rendering.
    view->setNeedsDisplay(true);
    application.runPending();
    EXPECT_EQ(item->renderCount(), 2u);

    auto renders = lines("statusbar-render");
    ASSERT_EQ(renders.size(), 2u);
    EXPECT_EQ(renders[1]["item"], "test.item");
    // The item is 24 points wide and 22 high, and the default backing scale of 2 makes that 48 by
    // 44 pixels.
    EXPECT_EQ(renders[1]["widthPx"], 48);
    EXPECT_EQ(renders[1]["heightPx"], 44);
    auto png = decodePNG(renders[1]["png"].get<std::string>());
    ASSERT_TRUE(png.has_value());
    // The journal names the file that was written, and its pixels match the rendering held in
    // memory byte for byte.
    EXPECT_EQ((*png)->rgba8(), item->lastRendering()->rgba8());
    // The view is painted on the bar's background, at its place in the button.
    EXPECT_EQ(item->lastRendering()->pixelAt({5, 4}), (PixelRGBA8{255, 0, 0, 255}));
    EXPECT_EQ(item->lastRendering()->pixelAt({1, 1}), (PixelRGBA8{236, 236, 236, 255}));
}

TEST_F(StatusBarWorld, ScenarioEventsAreCarriedOutOnTheMainQueue) {
    auto scenario = sim::Scenario::parse(R"({"timeline":[
        {"atMs":10,"type":"statusbar-menu-click","index":1},
        {"atMs":20,"type":"statusbar-appearance","appearance":"dark"},
        {"atMs":30,"type":"statusbar-menu-click","index":0},
        {"atMs":30,"type":"statusbar-menu-click","index":2},
        {"atMs":30,"type":"statusbar-menu-click","index":7},
        {"atMs":40,"type":"statusbar-menu-click","index":-1},
        {"atMs":40,"type":"statusbar-appearance","appearance":"blue"}]})");
    ASSERT_TRUE(scenario.has_value());
    sim::ScenarioPlayer player(scenario->timeline(), journal);
    // Registers the bar's handlers with the player, so it has to happen before events are
    // delivered.
    bar.attach(player);
    auto item = bar.statusItem(24);
    auto view = std::make_shared<PaintView>(Rect(0, 0, 24, 22));
    item->button()->addSubview(view);
    std::vector<std::string> clicked;
    auto menu = std::make_shared<Menu>();
    // With automatic enabling on, the first item would count as available because it has an
    // action, and setEnabled(false) would have no effect.
    menu->setAutoenablesItems(false);
    auto disabled = std::make_shared<MenuItem>(
        "Off", "a:", [&](MenuItem& i) { clicked.push_back(i.title()); }, "");
    disabled->setEnabled(false);
    menu->addItem(disabled);
    menu->addItem(std::make_shared<MenuItem>(
        "On", "a:", [&](MenuItem& i) { clicked.push_back(i.title()); }, ""));
    menu->addItem(MenuItem::separatorItem());
    item->setMenu(menu);
    // Gives the item its first rendering, in the light appearance, before the timeline starts; the
    // later check compares against it.
    application.runPending();

    player.deliverUntil(10);
    EXPECT_TRUE(clicked.empty());  // only on the main queue
    application.runPending();
    EXPECT_EQ(clicked, std::vector<std::string>{"On"});

    player.deliverUntil(20);
    application.runPending();
    EXPECT_EQ(bar.appearance(), Appearance::dark);
    EXPECT_EQ(view->appearanceChanges, 1);
    EXPECT_EQ(item->lastRendering()->appearance(),
              Appearance::light);  // the view asked for no redraw

    // Delivers five events. Clicks on 0, 2 and 7 are well formed but can't be performed, so each
    // is journaled with its reason. Index -1 and the appearance "blue" are malformed and become
    // scenario-invalid lines instead.
    player.deliverUntil(40);
    application.runPending();
    EXPECT_EQ(clicked, std::vector<std::string>{"On"});
    auto clicks = lines("statusbar-menu-click");
    // One performed click and three refused ones; the click on -1 isn't among them.
    ASSERT_EQ(clicks.size(), 4u);
    EXPECT_EQ(clicks[0]["performed"], true);
    EXPECT_EQ(clicks[1]["reason"], "disabled");
    EXPECT_EQ(clicks[2]["reason"], "separator");
    EXPECT_EQ(clicks[3]["reason"], "out-of-range");
    EXPECT_EQ(lines("scenario-invalid").size(), 2u);
    auto menus = lines("statusbar-menu");
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0]["menu"]["items"][0]["enabled"], false);
    EXPECT_EQ(menus[0]["menu"]["items"][2]["separator"], true);
}

TEST_F(StatusBarWorld, ButtonsCanBeWithheldAndTooltipsAreJournaled) {
    StatusBarOptions noButton = options();
    noButton.buttonAvailable = false;
    // A second bar can share the application and the journal with the fixture's own. It still
    // hands out an item, but the item's button is null, so callers have to check before using it.
    StatusBar withheld(application, journal, noButton);
    EXPECT_EQ(withheld.statusItem(24)->button(), nullptr);

    auto item = bar.statusItem(24);
    item->button()->setToolTip("Recording");
    // Clearing is journaled like setting, with a null value. Both lines are there without
    // runPending, so tooltips don't wait for a display pass.
    item->button()->setToolTip(std::nullopt);
    auto tips = lines("statusbar-tooltip");
    ASSERT_EQ(tips.size(), 2u);
    EXPECT_EQ(tips[0]["value"], "Recording");
    EXPECT_TRUE(tips[1]["value"].is_null());
    EXPECT_FALSE(item->button()->toolTip().has_value());
}
