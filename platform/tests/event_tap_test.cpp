/*
 * Checks how key and mouse events pass through a session's taps and end up in its flags and in the
 * journal. Each test puts a session on a virtual dispatcher's main queue, adds taps that record
 * what they see, and then presses keys directly or lets a scenario player deliver timed events.
 * Direct presses take effect before the call returns, while scenario events wait until the
 * dispatcher runs. A tap callback returns the event, changed or not, to pass it on, or an empty
 * optional to drop it. The tap handle has to be kept, since releasing it ends the tap.
 */
#include "zelvar/platform/events/event_tap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvar/platform/virtual_dispatcher.h"

using namespace zelvar::platform;
using namespace zelvar::platform::events;

namespace {

std::vector<std::string> journalKinds(const sim::Journal& journal) {
    std::vector<std::string> kinds;
    for (const auto& line : journal.lines()) kinds.push_back(line["kind"].get<std::string>());
    return kinds;
}

TEST(EventSession, ModifierKeysChangeTheSessionFlags) {
    VirtualDispatcher dispatcher;
    sim::Journal journal;
    EventSession session(dispatcher.mainQueue(), journal);
    std::vector<Event> seen;
    // Inverting an empty mask sets every bit, so the tap asks for all event types.
    auto tap = session.createTap(~EventMask{0}, [&](EventType, const Event& e) {
        seen.push_back(e);
        return std::optional(e);
    });
    ASSERT_TRUE(tap);
    session.pressKey(KeyCode::option);
    session.pressKey(KeyCode::rightOption);
    session.pressKey(KeyCode::function);
    session.releaseKey(KeyCode::rightOption);  // the left one still holds the flag
    EXPECT_EQ(session.flagsState(), EventFlag::alternate | EventFlag::secondaryFn);
    session.pressKey(12);
    session.releaseKey(KeyCode::option);
    session.pressMouse(EventSession::MouseButton::other);
    // Each event carries the flags as they are after the change. Releasing 61 still shows
    // alternate because 58 is down; releasing 58 later clears it. Key 63 is never let go, so
    // secondaryFn stays to the end. Modifiers arrive as flagsChanged, not as key down or key up.
    const std::vector<Event> expected = {
        {EventType::flagsChanged, 58, EventFlag::alternate},
        {EventType::flagsChanged, 61, EventFlag::alternate},
        {EventType::flagsChanged, 63, EventFlag::alternate | EventFlag::secondaryFn},
        {EventType::flagsChanged, 61, EventFlag::alternate | EventFlag::secondaryFn},
        {EventType::keyDown, 12, EventFlag::alternate | EventFlag::secondaryFn},
        {EventType::flagsChanged, 58, EventFlag::secondaryFn},
        {EventType::otherMouseDown, 0, EventFlag::secondaryFn},
    };
    EXPECT_EQ(seen, expected);
}

TEST(EventSession, NewestTapFirstAndADroppedEventGoesNoFurther) {
    VirtualDispatcher dispatcher;
    sim::Journal journal;
    EventSession session(dispatcher.mainQueue(), journal);
    std::vector<std::string> order;
    auto older =
        session.createTap(eventMaskBit(EventType::keyDown), [&](EventType, const Event& e) {
            order.push_back("older " + std::to_string(e.keyCode));
            return std::optional(e);
        });
    auto newer =
        session.createTap(eventMaskBit(EventType::keyDown), [&](EventType, const Event& e) {
            order.push_back("newer " + std::to_string(e.keyCode));
            // An empty result ends the event's way: the older tap is not called for this press and
            // pressKey returns false.
            if (e.keyCode == 53) return std::optional<Event>();
            Event changed = e;
            // The replacement is what travels on, so for key 1 the older tap and the journal both
            // get 101.
            changed.keyCode = e.keyCode + 100;
            return std::optional(changed);
        });
    EXPECT_TRUE(session.pressKey(1));
    EXPECT_FALSE(session.pressKey(53));
    EXPECT_TRUE(session.releaseKey(1));  // key up is in neither mask
    newer->setEnabled(false);
    EXPECT_TRUE(session.pressKey(53));
    newer->setEnabled(true);
    newer.reset();  // a released tap sees nothing
    EXPECT_TRUE(session.pressKey(2));
    older->invalidate();
    older->setEnabled(true);  // an invalid tap stays off
    EXPECT_TRUE(session.pressKey(3));
    // Key 1 reaches both taps, and the first 53 stops at the newer one. The second 53 and key 2
    // reach only the older tap. The key up and key 3 leave no entry.
    EXPECT_EQ(order, (std::vector<std::string>{"newer 1", "older 101", "newer 53", "older 53",
                                               "older 2"}));
    auto lines = journal.lines();
    // One line for each of the six press and release calls, whether or not a tap saw the event.
    // The second line is the dropped 53.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0]["keyCode"], 101);
    EXPECT_EQ(lines[1]["delivered"], false);
}

TEST(EventSession, DisablingTellsEachEnabledTapOnce) {
    VirtualDispatcher dispatcher;
    sim::Journal journal;
    EventSession session(dispatcher.mainQueue(), journal);
    std::vector<EventType> told;
    auto tap =
        session.createTap(eventMaskBit(EventType::keyDown), [&](EventType type, const Event& e) {
            told.push_back(type);
            return std::optional(e);
        });
    session.disableTaps(EventSession::DisableReason::timeout);
    EXPECT_FALSE(tap->isEnabled());
    session.disableTaps(EventSession::DisableReason::userInput);  // already off: not told
    session.pressKey(1);                                          // passes the switched-off tap by
    tap->setEnabled(true);
    session.disableTaps(EventSession::DisableReason::userInput);
    EXPECT_EQ(told, (std::vector<EventType>{EventType::tapDisabledByTimeout,
                                            EventType::tapDisabledByUserInput}));
}

TEST(EventSession, ScenarioEventsArePlayedOnTheMainQueueAndBadOnesJournaled) {
    // The five entries at 20 ms are each wrong in one way: a negative key code, a string for
    // unseen, an unknown button, an unknown reason, and a permission without its allowed value.
    auto scenario = sim::Scenario::parse(R"({"input":{"tapsAllowed":false},"timeline":[
        {"atMs":10,"type":"key-down","keyCode":63},
        {"atMs":20,"type":"key-down","keyCode":-1},
        {"atMs":20,"type":"key-up","keyCode":63,"unseen":"yes"},
        {"atMs":20,"type":"mouse-down","button":"middle"},
        {"atMs":20,"type":"event-tap-disabled","reason":"sleep"},
        {"atMs":20,"type":"event-tap-permission"},
        {"atMs":30,"type":"event-tap-permission","allowed":true},
        {"atMs":40,"type":"key-up","keyCode":63,"unseen":true},
        {"atMs":50,"type":"mouse-down","button":"left"}]})");
    ASSERT_TRUE(scenario.has_value());
    auto options = EventSessionOptions::fromScenario(scenario->section("input"));
    ASSERT_TRUE(options.has_value());
    VirtualDispatcher dispatcher;
    sim::Journal journal;
    EventSession session(dispatcher.mainQueue(), journal, *options);
    sim::ScenarioPlayer player(scenario->timeline(), journal);
    session.attach(player);
    // Refused because the scenario starts with tapsAllowed false; the entry at 30 ms lifts that
    // for the second attempt below.
    EXPECT_EQ(session.createTap(~EventMask{0}, [](EventType, const Event& e) { return e; }),
              nullptr);
    player.deliverUntil(10);
    EXPECT_EQ(session.flagsState(), 0u);  // not yet: it runs on the main queue
    dispatcher.runUntilIdle();
    EXPECT_EQ(session.flagsState(), EventFlag::secondaryFn);
    player.deliverUntil(30);
    dispatcher.runUntilIdle();
    std::vector<Event> seen;
    auto tap = session.createTap(~EventMask{0}, [&](EventType, const Event& e) {
        seen.push_back(e);
        return std::optional(e);
    });
    ASSERT_TRUE(tap);
    player.deliverUntil(50);
    dispatcher.runUntilIdle();
    EXPECT_EQ(session.flagsState(), 0u);
    // The key up at 40 ms is marked unseen: it clears the flag and is journaled, but the tap is
    // not told. Only the mouse press arrives, with no flags left.
    EXPECT_EQ(seen, (std::vector<Event>{{EventType::leftMouseDown, 0, 0}}));
    // One key down, the five bad entries, then the unseen key up and the mouse press. Granting the
    // permission writes no line.
    EXPECT_EQ(journalKinds(journal),
              (std::vector<std::string>{"input-event", "scenario-invalid", "scenario-invalid",
                                        "scenario-invalid", "scenario-invalid", "scenario-invalid",
                                        "input-event", "input-event"}));
    EXPECT_EQ(journal.lines()[6]["unseen"], true);

    // The setting must be a JSON boolean; the number 1 is an error, not a true.
    EXPECT_FALSE(EventSessionOptions::fromScenario(
                     sim::Scenario::parse(R"({"input":{"tapsAllowed":1}})")->section("input"))
                     .has_value());
}

}  // namespace
