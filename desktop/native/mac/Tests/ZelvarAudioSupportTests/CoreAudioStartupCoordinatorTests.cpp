/*
 * Tests the start-up state machine as plain calls with explicit times, without queues or timers.
 * Small factory functions turn each coordinator event into a Step that holds the call and its
 * expected answer as text; a Scenario applies its steps in order to one coordinator, so each
 * answer depends on the steps before it. A second test runs through all orders of five events to
 * check that the system start is issued at most once and never during a running microphone start.
 * The remaining tests cover the policies that choose budgets, terminal reasons and the fate of a
 * deferred microphone recovery.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/CoreAudioStartupCoordinator.h"

namespace zelvar::audio {
namespace {

// Used to bring acceptance time plus budget to the edge of the integer range.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Gives one compact string per command list, with commands in their original order: an empty list
// becomes "[]", and a system start keeps its flag, as in "[startSystem(true)]".
std::string render(const CoreAudioStartupCommands& commands) {
    std::string out = "[";
    for (const auto& c : commands) {
        // The opening bracket is already in the string, so a size above 1 means that a command
        // precedes this one.
        if (out.size() > 1) out += ",";
        switch (c.kind()) {
            case CoreAudioStartupCommand::Kind::startSystem:
                out += c.revalidateRoute() ? "startSystem(true)" : "startSystem(false)";
                break;
            case CoreAudioStartupCommand::Kind::startMicrophone:
                out += "startMicrophone";
                break;
            case CoreAudioStartupCommand::Kind::terminalizeUnprovenSources:
                out += "terminalize";
                break;
            case CoreAudioStartupCommand::Kind::boundMicrophoneUnavailable:
                out += "boundMicrophone";
                break;
        }
    }
    return out + "]";
}

std::string render(bool value) { return value ? "true" : "false"; }

std::string render(CoreAudioStartupRouteDisposition d) {
    switch (d) {
        case CoreAudioStartupRouteDisposition::coalescedUntilSystemStart:
            return "coalesced";
        case CoreAudioStartupRouteDisposition::forwardToActiveRecovery:
            return "forward";
        case CoreAudioStartupRouteDisposition::ignored:
            return "ignored";
    }
    // Reached only for a value outside the enumerators above; it matches no expected text, so such
    // a value fails the step.
    return "?";
}

// One event reported to the coordinator and the rendering of what it answered.
struct Step {
    // Used in failure messages only; the outcome of a step depends on `apply` and `expected`.
    std::string name;
    std::function<std::string(CoreAudioStartupCoordinator&)> apply;
    std::string expected;
};

// Captures by value because the returned step is run long after this function's parameters are
// gone. An absent budget leaves the coordinator with the deadline given to its constructor.
Step accepted(std::int64_t atMs, bool requiresMic, std::optional<std::int64_t> budget,
              std::string expected) {
    return {"writerAccepted(" + std::to_string(atMs) + ")",
            [=](auto& c) { return render(c.writerAccepted(atMs, requiresMic, budget)); },
            std::move(expected)};
}
// The answer says whether the physical start may go ahead. It is "false" when one is already
// running or when the system start has already been issued.
Step began(std::string expected) {
    return {"microphonePhysicalStartBegan",
            [](auto& c) { return render(c.microphonePhysicalStartBegan()); }, std::move(expected)};
}
// With recoveryPending set, the returned microphone does not release the system start yet; that
// happens when the recovery settles, on a later return without a pending recovery, or at the
// deadline. After a bounding the flag makes no difference, and the late return releases the start
// either way.
Step micReturned(bool recoveryPending, std::string expected) {
    return {"microphonePhysicalStartCompleted",
            [=](auto& c) { return render(c.microphonePhysicalStartCompleted(recoveryPending)); },
            std::move(expected)};
}
Step settled(std::string expected) {
    return {"microphoneRecoverySettled",
            [](auto& c) { return render(c.microphoneRecoverySettled()); }, std::move(expected)};
}
Step route(std::string expected) {
    return {"outputRouteChanged", [](auto& c) { return render(c.outputRouteChanged()); },
            std::move(expected)};
}
// The answer is "true" when a route change was coalesced during the start and now has to be
// handled. It is handed out once: two coalesced changes followed by two commits give "true" and
// then "false".
Step systemCommitted(std::string expected) {
    return {"systemStartCompleted", [](auto& c) { return render(c.systemStartCompleted()); },
            std::move(expected)};
}
// Expected to be "false" even with a coalesced route change waiting, because that change is kept
// until the timed-out work really returns and is then reported by systemLateReturn().
Step systemTimedOut() {
    return {"systemStartTimedOut", [](auto& c) { return render(c.systemStartTimedOut()); },
            "false"};
}
Step systemLateReturn(std::string expected) {
    return {"timedOutSystemPhysicalWorkCompleted",
            [](auto& c) { return render(c.timedOutSystemPhysicalWorkCompleted()); },
            std::move(expected)};
}
// Frames default to absent, so a plain tick asks what happens when no source has delivered
// anything.
Step tick(std::int64_t nowMs, std::string expected, bool micFrames = false,
          bool systemFrames = false) {
    return {
        "tick(" + std::to_string(nowMs) + ")",
        [=](auto& c) { return render(c.livenessDeadlineFired(nowMs, micFrames, systemFrames)); },
        std::move(expected)};
}
// stop() returns nothing, so the step yields an empty string and is there for its effect on the
// steps after it.
Step stop() {
    return {"stop",
            [](auto& c) {
                c.stop();
                return std::string();
            },
            ""};
}
// The three phase queries, as "commit coalesceMic systemTimedOut" flags.
Step queries(std::string expected) {
    // "010" means the microphone's physical start is running within its budget, "100" that a
    // system start may commit, and "001" that a timed-out system start has not returned yet.
    // Bounding the microphone turns "010" into "000" although its call is still running.
    return {"queries",
            [](auto& c) {
                return std::string(c.acceptsSystemStartCommit() ? "1" : "0") +
                       (c.shouldCoalesceMicrophoneConfigurationChange() ? "1" : "0") +
                       (c.systemPhysicalWorkTimedOutAwaitingReturn() ? "1" : "0");
            },
            std::move(expected)};
}

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// The times follow one rule: the deadline is acceptance plus budget and is inclusive. Accepted at
// 1000 with 5000 ms, a tick at 5999 does nothing and one at 6000 acts. If the microphone call is
// running, that tick bounds it; if the microphone is required but no call is running, it starts
// the system; otherwise it gives up. Bounding or starting the system at the deadline opens a
// second budget from there, which ends at 11000 in this example.
TEST(CoreAudioStartupCoordinatorTest, PhaseByPhaseDecisions) {
    // Frames suppress a due deadline just for the tick that reports them: 10000 with frames gives
    // "[]", and 10000 without them still terminates. A larger budget raises the deadline and a
    // smaller one, such as 3000, leaves it at 5000. A negative acceptance time leaves the
    // coordinator unstarted, so a later valid acceptance still works. Acceptance at kMax - 10
    // would overflow when 5000 is added, so the deadline becomes kMax and a tick at kMax - 1 is
    // too early.
    const Scenario scenarios[] = {
        {"microphone first, then the system tap",
         {accepted(1000, true, std::nullopt, "[startMicrophone]"), queries("000"), began("true"),
          queries("010"), began("false"), settled("[]"), tick(5999, "[]"),
          micReturned(false, "[startSystem(true)]"), queries("100"), micReturned(false, "[]"),
          settled("[]"), systemCommitted("false"), queries("000"), route("forward"),
          tick(7000, "[]", false, true)}},
        {"no microphone: the system tap at once",
         {accepted(0, false, std::nullopt, "[startSystem(true)]"), began("false"),
          route("coalesced"), route("coalesced"), systemCommitted("true"), systemCommitted("false"),
          route("forward")}},
        {"microphone recovery holds back the system start",
         {accepted(0, true, std::nullopt, "[startMicrophone]"), began("true"),
          micReturned(true, "[]"), queries("000"), settled("[startSystem(true)]"), settled("[]"),
          micReturned(false, "[]"), began("false")}},
        {"a microphone recovery may begin the physical start again",
         {accepted(0, true, std::nullopt, "[startMicrophone]"), began("true"),
          micReturned(true, "[]"), began("true"), settled("[]"),
          micReturned(false, "[startSystem(true)]")}},
        {"no microphone could be started at all",
         {accepted(0, true, std::nullopt, "[startMicrophone]"), settled("[startSystem(true)]"),
          began("false")}},
        {"in-flight microphone bounded, returns late",
         {accepted(1000, true, std::nullopt, "[startMicrophone]"), began("true"), tick(5999, "[]"),
          tick(6000, "[boundMicrophone]"), queries("000"), tick(6250, "[]"), route("coalesced"),
          micReturned(true, "[startSystem(true)]"), queries("100"),
          // The system start issued now runs on the second budget, counted from the bounding:
          // start-up is given up only when that budget ends without a frame.
          tick(6500, "[]"), tick(10999, "[]"), tick(11000, "[terminalize]"),
          systemCommitted("false"), route("ignored"), tick(20000, "[]")}},
        {"bounded microphone returns late, the system start then commits without frames",
         {accepted(0, true, std::nullopt, "[startMicrophone]"), began("true"),
          tick(5000, "[boundMicrophone]"), micReturned(false, "[startSystem(true)]"),
          tick(6250, "[]"), systemCommitted("false"), tick(9999, "[]"),
          tick(10000, "[terminalize]")}},
        {"bounded microphone returns late, the system start times out",
         {accepted(0, true, std::nullopt, "[startMicrophone]"), began("true"),
          tick(5000, "[boundMicrophone]"), micReturned(false, "[startSystem(true)]"),
          systemTimedOut(), queries("001"), tick(9999, "[]"), tick(10000, "[terminalize]"),
          systemLateReturn("false")}},
        {"after the late return a settled recovery issues nothing; frames hold off the end",
         {accepted(0, true, std::nullopt, "[startMicrophone]"), began("true"),
          tick(5000, "[boundMicrophone]"), micReturned(false, "[startSystem(true)]"), settled("[]"),
          tick(9999, "[]"), tick(10000, "[]", false, true), tick(10000, "[terminalize]")}},
        {"second budget with the bluetooth budget and a late return",
         {accepted(0, true, 10000, "[startMicrophone]"), began("true"),
          tick(10000, "[boundMicrophone]"), tick(12000, "[]"),
          micReturned(false, "[startSystem(true)]"), tick(19999, "[]"),
          tick(20000, "[terminalize]")}},
        {"in-flight microphone bounded, system start commits before the next tick",
         {accepted(0, true, std::nullopt, "[startMicrophone]"), began("true"),
          tick(5000, "[boundMicrophone]"), micReturned(false, "[startSystem(true)]"),
          systemCommitted("false"), tick(5250, "[]", false, true)}},
        {"in-flight microphone bounded, never returns",
         {accepted(1000, true, std::nullopt, "[startMicrophone]"), began("true"),
          tick(6000, "[boundMicrophone]"), settled("[]"), tick(10999, "[]"),
          tick(11000, "[terminalize]"), tick(11250, "[]"), micReturned(false, "[]"),
          settled("[]")}},
        {"bounded microphone: frames hold off the second deadline",
         {accepted(0, true, std::nullopt, "[startMicrophone]"), began("true"),
          tick(5000, "[boundMicrophone]"), tick(10000, "[]", true, false),
          tick(10000, "[terminalize]")}},
        {"deadline exactly at the budget; frames of either source suppress it",
         {accepted(0, false, std::nullopt, "[startSystem(true)]"), tick(4999, "[]"),
          tick(5000, "[]", true, false), tick(5000, "[]", false, true), tick(5000, "[terminalize]"),
          tick(5250, "[]")}},
        {"microphone returned, system start not committed at the deadline",
         {accepted(0, true, std::nullopt, "[startMicrophone]"), began("true"),
          micReturned(false, "[startSystem(true)]"), tick(5000, "[terminalize]"),
          systemCommitted("false"), queries("000")}},
        // With no microphone call running at the deadline the system source is not held back
        // any longer: it starts at once, on a budget of its own.
        {"microphone required but never began at the deadline",
         {accepted(0, true, std::nullopt, "[startMicrophone]"), tick(5000, "[startSystem(true)]"),
          queries("100"), began("false"), tick(9999, "[]"), tick(10000, "[terminalize]")}},
        {"microphone recovery between its attempts at the deadline",
         {accepted(0, true, std::nullopt, "[startMicrophone]"), began("true"),
          micReturned(true, "[]"), tick(4999, "[]"), route("coalesced"),
          tick(5000, "[startSystem(true)]"), tick(5250, "[]"),
          // The microphone's next attempt no longer enters the start-up phase; its recovery
          // settling later issues nothing more.
          began("false"), settled("[]"), micReturned(false, "[]"), systemCommitted("true"),
          tick(10000, "[]", true, false)}},
        {"microphone recovery between its attempts, the system start never delivers",
         {accepted(0, true, 10000, "[startMicrophone]"), began("true"), micReturned(true, "[]"),
          tick(10000, "[startSystem(true)]"), systemTimedOut(), tick(19999, "[]"),
          tick(20000, "[terminalize]")}},
        {"bluetooth budget raises both deadlines",
         {accepted(0, true, 10000, "[startMicrophone]"), began("true"), tick(5000, "[]"),
          tick(9999, "[]"), tick(10000, "[boundMicrophone]"), tick(19999, "[]"),
          tick(20000, "[terminalize]")}},
        {"a smaller budget never lowers the deadline",
         {accepted(0, false, 3000, "[startSystem(true)]"), tick(3000, "[]"), tick(4999, "[]"),
          tick(5000, "[terminalize]")}},
        {"a tick before the writer's acceptance does nothing",
         {accepted(1000, false, std::nullopt, "[startSystem(true)]"), tick(500, "[]"),
          tick(0, "[]"), tick(6000, "[terminalize]")}},
        {"negative acceptance time is ignored and arms no deadline",
         {accepted(-1, false, std::nullopt, "[]"), tick(100000, "[]"),
          accepted(200000, false, std::nullopt, "[startSystem(true)]"),
          accepted(200000, true, std::nullopt, "[]"), tick(204999, "[]"),
          tick(205000, "[terminalize]")}},
        {"timed-out system start keeps a coalesced route change",
         {accepted(0, false, std::nullopt, "[startSystem(true)]"), route("coalesced"),
          systemTimedOut(), queries("001"), systemCommitted("false"), route("coalesced"),
          systemLateReturn("true"), systemLateReturn("false"), queries("000"), route("forward")}},
        {"system timeout outside the starting phase changes nothing",
         {accepted(0, true, std::nullopt, "[startMicrophone]"), systemTimedOut(),
          systemLateReturn("false"), began("true"), micReturned(false, "[startSystem(true)]"),
          systemCommitted("false")}},
        {"deadline sums saturate",
         {accepted(kMax - 10, false, std::nullopt, "[startSystem(true)]"), tick(kMax - 1, "[]"),
          tick(kMax, "[terminalize]")}},
        {"stop ends everything",
         {accepted(0, true, std::nullopt, "[startMicrophone]"), began("true"), route("coalesced"),
          stop(), micReturned(false, "[]"), settled("[]"), tick(100000, "[]"), route("ignored"),
          systemCommitted("false"), systemLateReturn("false"), began("false"),
          accepted(0, false, std::nullopt, "[]"), queries("000")}},
        {"stop after giving up",
         {accepted(0, false, std::nullopt, "[startSystem(true)]"), tick(5000, "[terminalize]"),
          route("ignored"), stop(), route("ignored"), tick(6000, "[]")}},
    };
    for (const auto& scenario : scenarios) {
        // A fresh coordinator per scenario keeps state from crossing over, while the steps within
        // a scenario share it on purpose.
        CoreAudioStartupCoordinator coordinator(5000);
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const auto& step = scenario.steps[i];
            // A mismatch does not stop the scenario. Later steps then run on a state that has
            // already diverged, so the first reported step is the one to look at.
            EXPECT_EQ(step.apply(coordinator), step.expected)
                << scenario.name << ", step " << i << " " << step.name;
        }
    }
}

// Exhaustive rather than scripted: five events give 120 orders, and each order is played twice on
// one coordinator.
TEST(CoreAudioStartupCoordinatorTest, SystemStartIsIssuedAtMostOnce) {
    // Every event order after the acceptance: count startSystem over all of them.
    const std::vector<std::function<CoreAudioStartupCommands(CoreAudioStartupCoordinator&)>>
        events = {
            [](auto& c) {
                // This event answers with a bool and not with commands, so an empty list is
                // returned to fit the common signature. The positions in this table matter,
                // because the checks below refer to indexes 0, 1 and 2.
                c.microphonePhysicalStartBegan();
                return CoreAudioStartupCommands{};
            },
            [](auto& c) { return c.microphonePhysicalStartCompleted(false); },
            [](auto& c) { return c.microphonePhysicalStartCompleted(true); },
            [](auto& c) { return c.microphoneRecoverySettled(); },
            [](auto& c) { return c.livenessDeadlineFired(5000, false, false); },
        };
    std::vector<std::size_t> order(events.size());
    // next_permutation reaches all the orders only when it begins with the ascending one.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
        CoreAudioStartupCoordinator c(5000);
        int systemStarts = 0;
        auto count = [&](const CoreAudioStartupCommands& commands) {
            for (const auto& cmd : commands) {
                if (cmd.kind() == CoreAudioStartupCommand::Kind::startSystem) ++systemStarts;
            }
        };
        count(c.writerAccepted(0, true, std::nullopt));
        // The second pass repeats the events in whatever phase the first one left, where a
        // duplicate system start would be most likely. Ticks stay at 5000 in both passes, so a
        // second budget that opened at 5000 never runs out.
        for (int pass = 0; pass < 2; ++pass) {
            for (auto index : order) {
                // Read before the event is applied, since the return of the microphone clears the
                // flag that the check below needs.
                const bool inFlightBefore = c.microphonePhysicalStartInFlight();
                const auto commands = events[index](c);
                count(commands);
                // Never while the microphone's physical start is still running: on its return,
                // or, with none running, when its recovery settled or the deadline passed.
                if (!commands.empty() &&
                    commands.front().kind() == CoreAudioStartupCommand::Kind::startSystem) {
                    EXPECT_FALSE(c.microphonePhysicalStartInFlight());
                    EXPECT_NE(index, 0u);
                    // Ties the trigger to the state: a system start released by a microphone
                    // return (1 or 2) must have had a call in flight, and one released by a
                    // settled recovery or the deadline must not.
                    EXPECT_EQ(inFlightBefore, index == 1 || index == 2) << index;
                }
            }
        }
        EXPECT_LE(systemStarts, 1);
        // The coordinator's own flag has to agree with the number of commands actually handed out.
        EXPECT_EQ(c.systemStartIssued(), systemStarts == 1);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(CoreAudioStartupCoordinatorDeathTest, NonPositiveLivenessDeadlineStopsTheProcess) {
    // Zero and negative values are both covered, so the constructor has to require a deadline
    // strictly above zero.
    EXPECT_DEATH(CoreAudioStartupCoordinator(0), "positive");
    EXPECT_DEATH(CoreAudioStartupCoordinator(-5000), "positive");
}

TEST(CoreAudioStartupBudgetPolicyTest, BluetoothMicrophoneDoublesTheBudget) {
    // The result is the budget that the engine passes to writerAccepted(). Only Bluetooth gets
    // 10000 ms; an unknown or absent transport falls back to the normal 5000 ms.
    const std::pair<std::optional<AudioInputTransport>, std::int64_t> cases[] = {
        {AudioInputTransport::bluetooth, 10000}, {AudioInputTransport::builtIn, 5000},
        {AudioInputTransport::usb, 5000},        {AudioInputTransport::wired, 5000},
        {AudioInputTransport::unknown, 5000},    {std::nullopt, 5000},
    };
    for (const auto& [transport, budget] : cases) {
        EXPECT_EQ(CoreAudioStartupBudgetPolicy::livenessDeadlineMs(transport), budget);
    }
}

TEST(CoreAudioAggregateTerminalReasonPolicyTest, BlockedOnlyWithoutAnySystemAttemptOrFrame) {
    using R = CoreAudioAggregateTerminalReason;
    struct Case {
        std::int64_t systemStarts;
        std::int64_t micFrames;
        std::int64_t systemFrames;
        bool boundedWithoutSystemAttempt;
        R expected;
    };
    // The first row is the one combination that counts as blocked. Four of the others change a
    // single input of it, so each condition is shown to be necessary by itself. In particular, one
    // system start outweighs the bounded flag even when that flag is still true.
    const Case cases[] = {
        {0, 0, 0, true, R::startupBlockedBeforeSystemAttempt},
        {0, 0, 0, false, R::noAudioSourceUnavailable},
        {1, 0, 0, true, R::noAudioSourceUnavailable},
        {1, 0, 0, false, R::noAudioSourceUnavailable},
        {0, 480, 0, true, R::noAudioSourceUnavailable},
        {0, 0, 960, true, R::noAudioSourceUnavailable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoreAudioAggregateTerminalReasonPolicy::decide(
                      c.systemStarts, c.micFrames, c.systemFrames, c.boundedWithoutSystemAttempt),
                  c.expected)
            << c.systemStarts << " " << c.micFrames << " " << c.systemFrames << " "
            << c.boundedWithoutSystemAttempt;
    }
}

TEST(DeferredMicRecoveryTimeoutPolicyTest, KeepsOnlyAProvenHealthyMicrophone) {
    using D = DeferredMicRecoveryTimeoutDecision;
    struct Case {
        bool deferred;
        AudioTrackState state;
        std::int64_t frames;
        D expected;
    };
    // Without a deferred recovery, state and frames are irrelevant. With one, the microphone is
    // kept only if it is healthy and has delivered at least one frame: healthy with 0 frames
    // fails, and so does recovering with 16000.
    const Case cases[] = {
        {false, AudioTrackState::unavailable, 0, D::noDeferredRecovery},
        {false, AudioTrackState::healthy, 100, D::noDeferredRecovery},
        {true, AudioTrackState::healthy, 1, D::preserveHealthySource},
        {true, AudioTrackState::healthy, 0, D::markUnavailable},
        {true, AudioTrackState::recovering, 16000, D::markUnavailable},
        {true, AudioTrackState::starting, 16000, D::markUnavailable},
        {true, AudioTrackState::disabled, 0, D::markUnavailable},
    };
    for (const auto& c : cases) {
        // The time-out decision is made from these three inputs alone, so the rows need no
        // coordinator and no particular order.
        EXPECT_EQ(DeferredMicRecoveryTimeoutPolicy::decide(c.deferred, c.state, c.frames),
                  c.expected)
            << c.deferred << " " << rawValue(c.state) << " " << c.frames;
    }
}

TEST(CoreAudioStartupCoordinatorTest, ExposesItsBudgetsAndBlockedReasonText) {
    CoreAudioStartupCoordinator c(5000);
    c.writerAccepted(0, true, 10000);
    // The constructor's value stays readable unchanged; the budget from the acceptance affects the
    // resolved deadline alone, which is the larger of the two, here 10000.
    EXPECT_EQ(c.livenessDeadlineMs(), 5000);
    EXPECT_EQ(c.resolvedLivenessDeadlineMs(), 10000);
    // Compared as literal text, so renaming the reason string fails here even though the
    // enum-based policy test would still pass.
    EXPECT_EQ(CoreAudioStartupCoordinator::blockedBeforeSystemAttemptReason,
              "startup-blocked-before-system-attempt");
}

}  // namespace
}  // namespace zelvar::audio
