/*
 * Covers the three parts the simulated worlds rest on: Scenario parses and orders the events,
 * ScenarioPlayer hands them to handlers by type as time advances, and Journal records what
 * happened as timestamped JSON lines. An event nobody handles isn't lost but becomes a journal
 * line. The journal can be kept in memory, written to a file, or tied to a manual clock to make
 * its stamps predictable.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/clock.h"
#include "zelvar/platform/sim/world.h"

using namespace zelvar::platform;
using namespace zelvar::platform::sim;

TEST(Scenario, TimelineIsOrderedByTimeThenFileOrder) {
    // The events are out of order on purpose: "a" at 10 has to move to the front, while "b" and
    // "c", both at 50, keep their order in the file.
    auto scenario = Scenario::parse(R"({"apps":[{"name":"A"}],"timeline":[
        {"atMs":50,"type":"b"},{"atMs":10,"type":"a"},{"atMs":50,"type":"c"}]})");
    ASSERT_TRUE(scenario.has_value());
    ASSERT_EQ(scenario->timeline().size(), 3u);
    EXPECT_EQ(scenario->timeline()[0].type, "a");
    EXPECT_EQ(scenario->timeline()[1].type, "b");
    EXPECT_EQ(scenario->timeline()[2].type, "c");
    EXPECT_EQ(scenario->section("apps")[0]["name"], "A");
    EXPECT_TRUE(scenario->section("missing").is_null());
}

TEST(Scenario, RejectsMalformedFiles) {
    // The root has to be an object and the timeline an array, and atMs is required as a whole
    // number of at least zero.
    const char* cases[] = {"[]",
                           "not json",
                           R"({"timeline":{}})",
                           R"({"timeline":[{"type":"x"}]})",
                           R"({"timeline":[{"atMs":-1,"type":"x"}]})",
                           R"({"timeline":[{"atMs":1.5,"type":"x"}]})"};
    for (const char* text : cases) EXPECT_FALSE(Scenario::parse(text).has_value()) << text;
}

TEST(ScenarioPlayer, DeliversDueEventsAndJournalsUnhandledOnes) {
    auto scenario = Scenario::parse(
        R"({"timeline":[{"atMs":10,"type":"click","index":2},{"atMs":20,"type":"odd"}]})");
    ASSERT_TRUE(scenario.has_value());
    Journal journal;
    ScenarioPlayer player(scenario->timeline(), journal);
    std::vector<int> clicks;
    player.on("click",
              [&](const ScenarioEvent& e) { clicks.push_back(e.body["index"].get<int>()); });
    player.deliverUntil(5);
    EXPECT_TRUE(clicks.empty());
    // The limit is inclusive, so this one call delivers the events at 10 and at 20. The handled
    // click leaves no journal line; the "odd" event leaves the only one.
    player.deliverUntil(20);
    EXPECT_EQ(clicks, std::vector<int>{2});
    EXPECT_TRUE(player.finished());
    auto lines = journal.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "scenario-unhandled");
    EXPECT_EQ(lines[0]["type"], "odd");
}

TEST(Journal, WritesWholeJsonLinesToItsFile) {
    zelvar::base::testing::TempDir dir("sim-journal");
    const std::string path = dir.file("journal.jsonl");
    {
        auto journal = Journal::open(path);
        ASSERT_TRUE(journal.has_value());
        // Takes ownership so that the journal is destroyed at the end of this block, before the
        // file is read back.
        std::unique_ptr<Journal> owned(*journal);
        json::OrderedValue fields;
        fields["text"] = "hello";
        EXPECT_TRUE(owned->append("paste", fields));
        json::OrderedValue bad;
        // JSON has no way to write NaN, so the append fails as a whole and leaves no partial line;
        // the file ends up with one line.
        bad["x"] = std::nan("");
        EXPECT_FALSE(owned->append("bad", bad));
    }
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    auto value = json::Value::parse(lines[0]);
    EXPECT_EQ(value["kind"], "paste");
    EXPECT_EQ(value["text"], "hello");
    EXPECT_TRUE(value["atMs"].is_number_integer());
}

TEST(Journal, StampsLinesOnTheAwakeTimelineOfItsClock) {
    ManualClock clock;
    Journal journal(clock);
    journal.append("first");
    clock.advance(std::chrono::milliseconds(250));
    journal.append("second");
    clock.simulateSleep(std::chrono::seconds(10));  // a sleeping machine adds no journal time
    journal.append("third");
    const auto lines = journal.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["atMs"], 0);
    EXPECT_EQ(lines[1]["atMs"], 250);
    // Still 250: had the ten seconds of sleep counted, this would read 10250.
    EXPECT_EQ(lines[2]["atMs"], 250);
}
