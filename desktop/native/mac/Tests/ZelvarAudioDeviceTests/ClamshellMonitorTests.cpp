/*
 * Checks that a ClamshellMonitor reports lid, sleep and display state as State values, only when
 * they differ from the last one, and that it releases what it registered. A monitor built by the
 * fixture appends to states, is started on the main queue, and reacts when a test changes the
 * world and lets the dispatcher run idle. The vector is shared by the monitors of one test, so
 * earlier entries stay until it is cleared.
 */
#include <gmock/gmock.h>

#include "WorldFixture.h"
#include "ZelvarAudio/ClamshellMonitor.h"

namespace zelvar::audio {
namespace {

using namespace platform::audio;
using testing::WorldTest;
using State = ClamshellMonitor::State;

class ClamshellMonitorTest : public WorldTest {
protected:
    void SetUp() override {
        // Replaces the default world with an open lid and one built-in display.
        makeWorld(R"({"power": {"lid": "open", "displays": [{"id": 1, "builtIn": true}]}})");
    }
    std::unique_ptr<ClamshellMonitor> monitor() {
        return std::make_unique<ClamshellMonitor>(*world, main,
                                                  [this](State s) { states.push_back(s); });
    }
    // The monitor lives on the main queue: start it there.
    bool startOnMain(ClamshellMonitor& m) {
        bool started = false;
        main->async([&] { started = m.start(); });
        // The block writes to a local by reference, so the queue has to be drained before this
        // function returns.
        dispatcher.runUntilIdle();
        return started;
    }
    std::shared_ptr<platform::DispatchQueue> main = dispatcher.makeSerialQueue("main");
    std::vector<State> states;
};

TEST_F(ClamshellMonitorTest, ReportsOnlyChanges) {
    auto m = monitor();
    ASSERT_TRUE(startOnMain(*m));
    ASSERT_TRUE(startOnMain(*m));  // already running: nothing new registered
    EXPECT_EQ(world->counts().registryObjects, 2);
    EXPECT_EQ(states, (std::vector<State>{State{false, true, false}}));
    world->sleep();
    world->wake(0);
    dispatcher.runUntilIdle();
    // Sleep and wake each give a reason to look again, but the state read is the same, so nothing
    // is added.
    EXPECT_EQ(states.size(), 1u);
    world->setLid(true);
    dispatcher.runUntilIdle();
    EXPECT_EQ(states.back(), (State{true, true, false}));
    // A display arrives without a notification of its own; the next one reports it.
    world->setDisplay(7, false, true);
    dispatcher.runUntilIdle();
    EXPECT_EQ(states.size(), 2u);
    world->sleep();
    dispatcher.runUntilIdle();
    EXPECT_EQ(states.back(), (State{true, true, true}));
    m->stop();
    m->stop();
    EXPECT_EQ(world->counts().registryObjects, 0);
    EXPECT_EQ(world->counts().notificationPorts, 0);
    world->setLid(false);
    dispatcher.runUntilIdle();
    // The lid opened after stop, and no fourth state arrives.
    EXPECT_EQ(states.size(), 3u);
}

TEST_F(ClamshellMonitorTest, MissingPropertiesAndFailedStarts) {
    makeWorld(R"({"power": {"lid": "absent"}})");
    auto noLid = monitor();
    ASSERT_TRUE(startOnMain(*noLid));
    world->setLid(std::nullopt);
    dispatcher.runUntilIdle();
    // Without a lid property the start succeeds but there is no state to report.
    EXPECT_TRUE(states.empty());
    noLid->stop();

    makeWorld(R"({"power": {"lid": "closed", "lidClosingCausesSleep": null, "displays": []}})");
    auto noSleepKey = monitor();
    ASSERT_TRUE(startOnMain(*noSleepKey));
    // A missing sleep property counts as true, the second field.
    EXPECT_EQ(states, (std::vector<State>{State{true, true, false}}));
    noSleepKey->stop();

    for (const char* call : {"IOServiceGetMatchingService", "IONotificationPortCreate",
                             "IOServiceAddInterestNotification"}) {
        makeWorld(R"({"power": {"lid": "open"}})");
        world->failCall({call, std::nullopt, std::nullopt}, -1);
        auto failing = monitor();
        EXPECT_FALSE(startOnMain(*failing)) << call;
        EXPECT_EQ(world->counts().registryObjects, 0) << call;
        // Whatever was created before the failing call must be released by start itself.
        EXPECT_EQ(world->counts().notificationPorts, 0) << call;
    }

    makeWorld(R"({"power": {"lid": "open", "displays": [{"id": 3, "builtIn": false}]}})");
    world->failCall({"CGGetOnlineDisplayList", std::nullopt, std::nullopt}, kCGErrorFailure);
    // Drops the entry left by noSleepKey above.
    states.clear();
    auto noDisplays = monitor();
    ASSERT_TRUE(startOnMain(*noDisplays));
    // Display 3 is external, but an unreadable list counts as no external display.
    EXPECT_EQ(states, (std::vector<State>{State{false, true, false}}));
}

}  // namespace
}  // namespace zelvar::audio
