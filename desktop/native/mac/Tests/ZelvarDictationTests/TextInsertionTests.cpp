// Text insertion and frontmost tracking on virtual time against the simulated desktop: the focus
// probe's answers, the waiting rule for trees built on request, activation, and the pasteboard
// and keys that reach the application.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "DictationWorld.h"
#include "ZelvarDictation/TextInsertion.h"

namespace zelvar::dictation::testing {
namespace {

// Both members keep their initial values until the done callback runs, so an empty plan and a time
// of -1 mean that delivery never finished.
struct Delivery {
    std::optional<InsertionPlan> plan;
    std::int64_t doneAtMs = -1;
};

class Insertion : public ::testing::Test {
protected:
    // Replaces the world and then makes an inserter bound to it, so each call starts with a fresh
    // virtual clock and journal. That lets one test loop over many cases that all expect
    // completion at 0 ms.
    void build(json::Value extra = json::Value::object()) {
        world = std::make_unique<DictationWorld>(laptop(std::move(extra)));
        inserter = TextInserter::make(*world->workspace, *world->desktop, world->dispatcher);
    }
    // runMs is a point on the virtual clock, not a duration: after runUntil(100), a value of 1000
    // lets 900 ms pass. It has to lie beyond the expected completion, because the callback writes
    // into the local d.
    Delivery deliver(const std::optional<std::string>& target, bool activate,
                     std::int64_t runMs = 5000) {
        Delivery d;
        inserter->deliver("hello there", target, activate, [&](InsertionPlan plan) {
            EXPECT_FALSE(d.plan) << "done called twice";
            d.plan = plan;
            d.doneAtMs = world->elapsedMs();
        });
        world->runUntil(runMs);
        return d;
    }
    // Reduces the journal to the kinds that matter for a delivery, in journal order, so that tests
    // can compare the sequence and not just the presence of steps.
    std::vector<std::string> seen() const {
        std::vector<std::string> kinds;
        for (const auto& line :
             world->journalOf({"pasteboard-cleared", "pasteboard-set", "key-posted", "paste",
                               "workspace-app-activated"}))
            kinds.push_back(line["kind"]);
        return kinds;
    }

    std::unique_ptr<DictationWorld> world;
    std::shared_ptr<TextInserter> inserter;
};

TEST_F(Insertion, TheFocusedElementDecidesThePlan) {
    struct Case {
        const char* name;
        json::Value focus;
        std::optional<std::string> target;
        InsertionPlan plan;
    };
    // An editable role, a settable value or a selected range is enough to paste. When the focus
    // can't be determined the editor gets pasteAndKeep, while Finder and a missing target fall
    // back to copyOnly.
    const std::vector<Case> cases = {
        {"text field", {{"role", "AXTextField"}}, "com.example.editor", InsertionPlan::paste},
        {"search field", {{"role", "AXSearchField"}}, "com.example.editor", InsertionPlan::paste},
        {"settable value",
         {{"role", "AXWebArea"}, {"valueSettable", true}},
         "com.example.editor",
         InsertionPlan::paste},
        {"selected range",
         {{"role", nullptr}, {"selectedTextRange", true}},
         "com.example.editor",
         InsertionPlan::paste},
        {"button", {{"role", "AXButton"}}, "com.example.editor", InsertionPlan::copyOnly},
        {"no element", {{"hasValue", false}}, "com.example.editor", InsertionPlan::pasteAndKeep},
        {"not an element",
         {{"isElement", false}},
         "com.example.editor",
         InsertionPlan::pasteAndKeep},
        {"read fails",
         {{"error", "cannotComplete"}},
         "com.example.editor",
         InsertionPlan::pasteAndKeep},
        {"finder unknown", {{"error", "failure"}}, "com.apple.finder", InsertionPlan::copyOnly},
        {"no target", {{"role", "AXTextField"}}, std::nullopt, InsertionPlan::copyOnly},
        {"no focus, no target", {{"error", "noValue"}}, std::nullopt, InsertionPlan::copyOnly},
    };
    for (const auto& c : cases) {
        build({{"desktop", {{"focus", c.focus}, {"pasteboard", "earlier"}}}});
        const Delivery d = deliver(c.target, false, 100);
        EXPECT_EQ(d.plan, c.plan) << c.name;
        // Nothing is activated and no tree was requested, so the callback has to come without any
        // virtual time passing.
        EXPECT_EQ(d.doneAtMs, 0) << c.name;
        // The text replaces the pasteboard's contents and stays there in every plan.
        EXPECT_EQ(world->desktop->pasteboardString(), "hello there") << c.name;
        std::vector<std::string> expected{"pasteboard-cleared", "pasteboard-set"};
        // The paste is journaled between the two key events because the application reacts to the
        // key going down, before the key comes up. A copyOnly plan posts no keys at all.
        if (c.plan != InsertionPlan::copyOnly)
            expected.insert(expected.end(), {"key-posted", "paste", "key-posted"});
        EXPECT_EQ(seen(), expected) << c.name;
    }
}

TEST_F(Insertion, CommandVPastesIntoTheApplicationInFront) {
    build();
    (void)deliver("com.example.editor", false, 100);
    const auto keys = world->journalOf({"key-posted"});
    ASSERT_EQ(keys.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(keys[i]["keyCode"], 9);
        EXPECT_EQ(keys[i]["flags"], 0x100000);
        // The first event is the press and the second the release. Both must carry the same key
        // code and modifier flag.
        EXPECT_EQ(keys[i]["down"], i == 0);
    }
    const auto paste = world->journalOf({"paste"});
    ASSERT_EQ(paste.size(), 1u);
    // Process 501 is the editor, which is in front when the world starts.
    EXPECT_EQ(paste[0]["pid"], 501);
    EXPECT_EQ(paste[0]["text"], "hello there");
}

TEST_F(Insertion, ATargetBehindIsActivatedAndProbedAfterTheWait) {
    build();
    // Starting at 100 ms separates a wait counted from the activation (100 + 150 = 250) from one
    // counted from the start of the clock (150).
    world->runUntil(100);
    const Delivery d = deliver("com.apple.finder", true, 1000);
    EXPECT_EQ(d.plan, InsertionPlan::paste);
    EXPECT_EQ(d.doneAtMs, 250);  // 0.15 s after the activation at 0.1 s
    EXPECT_EQ(world->workspace->frontmostApplication()->processIdentifier, 502);
    // Activation must come before the pasteboard is touched or keys are posted, or the text would
    // go to the application that was in front before.
    EXPECT_EQ(seen().front(), "workspace-app-activated");
    EXPECT_EQ(world->journalOf({"paste"})[0]["bundleId"], "com.apple.finder");
}

TEST_F(Insertion, ATargetThatDoesNotRunIsNeitherActivatedNorWaitedFor) {
    build();
    const Delivery d = deliver("com.example.absent", true, 100);
    EXPECT_EQ(d.plan, InsertionPlan::paste);  // the system-wide focus decides
    EXPECT_EQ(d.doneAtMs, 0);
    EXPECT_EQ(world->journalOf({"workspace-app-activated"}).size(), 0u);
}

TEST_F(Insertion, AnApplicationBuildingItsTreeOnRequestIsAskedAgainUntilReady) {
    // The editor answers "no value" until its tree was requested; preparing at the start of
    // listening makes the focus readable at once.
    build({{"desktop", {{"treeOnRequest", {501}}}}});
    inserter->prepare("com.example.editor");
    // Preparing records one tree request for the process. This record is what later allows a "no
    // value" answer to be retried.
    EXPECT_EQ(inserter->treeRequestedAt().size(), 1u);
    const Delivery d = deliver("com.example.editor", false, 100);
    EXPECT_EQ(d.plan, InsertionPlan::paste);
    EXPECT_EQ(d.doneAtMs, 0);
}

TEST_F(Insertion, NoValueIsRetriedForThreeSecondsFromTheFirstTreeRequest) {
    build({{"desktop", {{"focus", {{"error", "noValue"}}}}}});
    // Preparation at 1000 and delivery at 2000 tell the two possible window starts apart: three
    // seconds from the request end at 4000, from the delivery they would end at 5000.
    world->runUntil(1000);
    inserter->prepare("com.example.editor");  // the window starts here
    world->runUntil(2000);
    const Delivery d = deliver("com.example.editor", false, 6000);
    EXPECT_EQ(d.plan, InsertionPlan::copyOnly);  // notEditable once the window has passed
    EXPECT_GE(d.doneAtMs, 4000);
    // The 100 ms of slack leaves room for the last retry to fall a little after the window closes.
    EXPECT_LT(d.doneAtMs, 4100);
    // Without a tree request for the process the answer comes at once.
    build({{"desktop", {{"focus", {{"error", "noValue"}}}, {"accessibilityTrusted", true}}}});
    EXPECT_EQ(inserter->probeFocus(std::nullopt), FocusProbe::notEditable);
}

TEST(FrontmostTracker, ReportsEachChangeOnceAndKnowsFullScreen) {
    DictationWorld world(laptop({{"desktop", {{"fullScreen", {502}}}}}));
    FrontmostAppTracker tracker(*world.workspace, *world.desktop, world.dispatcher);
    std::vector<std::optional<AppInfo>> changes;
    tracker.onChange = [&](const std::optional<AppInfo>& app) { changes.push_back(app); };
    EXPECT_EQ(tracker.current(), (AppInfo{"com.example.editor", "Editor", std::nullopt}));
    EXPECT_FALSE(tracker.isFullScreen());

    world.workspace->activate(501);  // already in front: no change
    world.runUntil(500);
    EXPECT_TRUE(changes.empty());
    world.workspace->activate(502);
    world.runUntil(1000);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]->bundleId, "com.apple.finder");
    // Only process 502 is listed as full screen, so the answer has to follow the frontmost
    // application.
    EXPECT_TRUE(tracker.isFullScreen());
    // The three applications quit with no virtual time in between. Just one further change is
    // expected, to no application at all, so the ones briefly in front are not reported.
    world.workspace->quit(502);
    world.workspace->quit(501);
    world.workspace->quit(600);
    world.runUntil(1500);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1], std::nullopt);
    EXPECT_FALSE(tracker.isFullScreen());
}

}  // namespace
}  // namespace zelvar::dictation::testing
