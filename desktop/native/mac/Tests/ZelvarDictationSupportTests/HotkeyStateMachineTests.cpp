/*
 * Feeds inputs straight into HotkeyStateMachine and compares the actions it returns and the phase
 * it ends in. Time is just the second argument of handle, in seconds, so no clock or event source
 * takes part. The table and limit tests set the phase by hand, which lets a case start anywhere
 * without replaying the inputs that lead there. The last test sends one machine through a run of
 * inputs instead, because startedFromPill depends on what came before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelvarDictationSupport/HotkeyStateMachine.h"

namespace zelvar::dictation {
namespace {

using I = HotkeyInput;
using Phase = HotkeyStateMachine::Phase;

// Joins the descriptions with single spaces, so one string checks both the actions and their
// order. An empty list gives an empty string, which is how the table writes a cell without
// actions.
std::string actions(const std::vector<HotkeyAction>& list) {
    std::string out;
    for (const auto& a : list) out += (out.empty() ? "" : " ") + describe(a);
    return out;
}

// Every input from every phase: the transition table, cell by cell.
TEST(HotkeyStateMachine, TransitionTable) {
    struct Row {
        Phase from;
        I input;
        Phase to;
        const char* actions;
    };
    const double now = 50;
    // Listening began at 10 and now is 50, so 40 s have passed. That is well short of the 600 s
    // limit, and the tick row can expect no action.
    const Phase listening = Phase::handsFree(10);
    const std::vector<Row> rows = {
        {Phase::idle(), I::hotkeyDown, Phase::armed(), ""},
        {Phase::idle(), I::hotkeyUp, Phase::idle(), ""},
        {Phase::idle(), I::otherKeyDown, Phase::idle(), ""},
        {Phase::idle(), I::escape, Phase::idle(), ""},
        {Phase::idle(), I::startHandsFree, Phase::handsFree(now), "openMic beginListening"},
        {Phase::idle(), I::tick, Phase::idle(), ""},
        {Phase::idle(), I::transcriptionFinished, Phase::idle(), ""},
        {Phase::idle(), I::deviceLost, Phase::idle(), ""},
        {Phase::idle(), I::abort, Phase::idle(), ""},
        {Phase::armed(), I::hotkeyDown, Phase::armed(), ""},
        {Phase::armed(), I::hotkeyUp, Phase::handsFree(now), "openMic beginListening"},
        {Phase::armed(), I::otherKeyDown, Phase::idle(), ""},
        {Phase::armed(), I::escape, Phase::idle(), ""},
        {Phase::armed(), I::startHandsFree, Phase::armed(), ""},
        {Phase::armed(), I::tick, Phase::armed(), ""},
        {Phase::armed(), I::transcriptionFinished, Phase::armed(), ""},
        {Phase::armed(), I::deviceLost, Phase::armed(), ""},
        {Phase::armed(), I::abort, Phase::idle(), ""},
        {listening, I::hotkeyDown, Phase::busy(), "finish"},
        {listening, I::hotkeyUp, listening, ""},
        {listening, I::otherKeyDown, listening, ""},
        {listening, I::escape, Phase::idle(), "cancel(escape) closeMic"},
        {listening, I::startHandsFree, Phase::busy(), "finish"},
        {listening, I::tick, listening, ""},
        {listening, I::transcriptionFinished, listening, ""},
        {listening, I::deviceLost, Phase::busy(), "finish"},
        {listening, I::abort, Phase::idle(), "closeMic"},
        {Phase::busy(), I::hotkeyDown, Phase::busy(), ""},
        {Phase::busy(), I::hotkeyUp, Phase::busy(), ""},
        {Phase::busy(), I::otherKeyDown, Phase::busy(), ""},
        {Phase::busy(), I::escape, Phase::busy(), ""},
        {Phase::busy(), I::startHandsFree, Phase::busy(), ""},
        {Phase::busy(), I::tick, Phase::busy(), ""},
        {Phase::busy(), I::transcriptionFinished, Phase::idle(), ""},
        {Phase::busy(), I::deviceLost, Phase::busy(), ""},
        {Phase::busy(), I::abort, Phase::busy(), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(row.from.kind)) + " + " +
                     std::string(rawValue(row.input)));
        HotkeyStateMachine machine;
        // A fresh machine with an assigned phase keeps the rows independent: a wrong transition in
        // one row cannot spoil the next.
        machine.phase = row.from;
        EXPECT_EQ(actions(machine.handle(row.input, now)), row.actions);
        EXPECT_EQ(machine.phase, row.to);
        // Listening means the hands-free phase alone; armed and busy must both answer false.
        EXPECT_EQ(machine.isListening(), row.to.kind == Phase::Kind::handsFree);
    }
}

TEST(HotkeyStateMachine, HandsFreeLimitIsCheckedOnTicksOnly) {
    struct Case {
        double since;
        double now;
        bool finishes;
    };
    // The limit counts from the start of listening and is inclusive: 600.5 - 0.5 is exactly 600
    // and finishes, while 600.4 gives 599.9 and does not.
    const std::vector<Case> cases = {
        {0.5, 600.4, false}, {0.5, 600.5, true},    {0.5, 601, true},
        {0.5, 0.5, false},   {100, 699.999, false}, {100, 700, true},
    };
    for (const auto& c : cases) {
        HotkeyStateMachine machine;
        machine.phase = Phase::handsFree(c.since);
        EXPECT_EQ(actions(machine.handle(I::tick, c.now)), c.finishes ? "finish" : "")
            << c.since << " " << c.now;
    }
    // The timing argument replaces the limit with 2 s. From a start at 1, the tick at 2.9 leaves
    // the machine listening, so the same one can take the tick at 3.
    HotkeyStateMachine shorter(HotkeyTiming{2});
    shorter.phase = Phase::handsFree(1);
    EXPECT_EQ(actions(shorter.handle(I::tick, 2.9)), "");
    EXPECT_EQ(actions(shorter.handle(I::tick, 3)), "finish");
}

TEST(HotkeyStateMachine, StartedFromPillFollowsTheLastStartFromIdle) {
    HotkeyStateMachine machine;
    machine.handle(I::startHandsFree, 1);
    EXPECT_TRUE(machine.startedFromPill);
    machine.handle(I::startHandsFree, 2);  // finishes
    machine.handle(I::transcriptionFinished, 3);
    EXPECT_TRUE(machine.startedFromPill);  // kept after the session
    // The press alone clears the flag, before any listening has begun.
    machine.handle(I::hotkeyDown, 4);
    EXPECT_FALSE(machine.startedFromPill);
    machine.handle(I::otherKeyDown, 5);  // chord: back to idle
    EXPECT_FALSE(machine.startedFromPill);
    machine.handle(I::startHandsFree, 6);
    EXPECT_TRUE(machine.startedFromPill);
    EXPECT_EQ(machine.phase, Phase::handsFree(6));
}

}  // namespace
}  // namespace zelvar::dictation
