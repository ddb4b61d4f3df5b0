/*
 * Drives the state machine that lets one hardware start run at a time. A start passes from begin,
 * optionally through physicalStartBegan, to completed, which either makes it active or discards
 * it; a deadline or a stop in between tombstones it. Callbacks are matched by generation number,
 * so late or foreign ones cannot affect a newer start. The tests pass in every time as a number,
 * which keeps the deadline edges exact.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ZelvarAudioSupport/MicHALStartCoordinator.h"

namespace zelvar::audio {
namespace {

using Completion = MicHALStartCompletionDisposition;
using Deadline = MicHALStartDeadlineDisposition;
using Config = MicHALConfigurationDisposition;

const std::string kUID = "BuiltInMicrophoneDevice";

// Begins a start that the test expects to be accepted, as attempt 0 on route generation 4 unless
// told otherwise. A refusal is recorded as a failure and a default request is returned, so the
// caller can go on without reading an empty optional.
MicHALStartRequest beginOrFail(MicHALStartCoordinator& c, std::int64_t nowMs,
                               std::optional<std::int64_t> budgetMs = std::nullopt,
                               std::int64_t routeGeneration = 4) {
    auto request = c.begin(kUID, routeGeneration, 0, nowMs, budgetMs);
    EXPECT_TRUE(request.has_value());
    return request.value_or(MicHALStartRequest{});
}

TEST(MicRouteIdentityRelationshipTest, RawValuesRoundTrip) {
    EXPECT_EQ(rawValue(MicRouteIdentityRelationship::same), "same");
    EXPECT_EQ(rawValue(MicRouteIdentityRelationship::different), "different");
    for (auto r : {MicRouteIdentityRelationship::same, MicRouteIdentityRelationship::different}) {
        EXPECT_EQ(fromRaw<MicRouteIdentityRelationship>(rawValue(r)), r);
    }
    EXPECT_EQ(fromRaw<MicRouteIdentityRelationship>("Same"), std::nullopt);
    EXPECT_EQ(fromRaw<MicRouteIdentityRelationship>(""), std::nullopt);
}

// Bluetooth gets 8000 ms and the other transports 1200 ms, including an unknown one.
TEST(MicHALStartBudgetPolicyTest, BluetoothGetsTheLongBudget) {
    const std::pair<AudioInputTransport, std::int64_t> cases[] = {
        {AudioInputTransport::bluetooth, 8000}, {AudioInputTransport::builtIn, 1200},
        {AudioInputTransport::usb, 1200},       {AudioInputTransport::wired, 1200},
        {AudioInputTransport::unknown, 1200},
    };
    for (const auto& [transport, budget] : cases) {
        EXPECT_EQ(MicHALStartBudgetPolicy::timeoutMs(transport), budget) << rawValue(transport);
    }
}

// A timeout of 0 would make each start overdue at once, so the constructor ends the process.
TEST(MicHALStartCoordinatorDeathTest, TimeoutBelowOneStopsTheProcess) {
    EXPECT_DEATH(MicHALStartCoordinator(0), "at least 1");
}

// The constructor's value is a floor for the requested budget. With a start at 100000, a request
// of 8000 gives 108000, while 500, 0, -5 or no request all give 100000 + 1200 = 101200.
TEST(MicHALStartCoordinatorTest, BudgetIsTheLargerOfRequestAndMinimum) {
    struct Case {
        std::optional<std::int64_t> budget;
        std::int64_t expectedDeadline;
    };
    const Case cases[] = {
        {8000, 108000}, {1200, 101200}, {500, 101200},
        {0, 101200},    {-5, 101200},   {std::nullopt, 101200},
    };
    for (const auto& c : cases) {
        MicHALStartCoordinator coordinator(1200);
        const auto request = beginOrFail(coordinator, 100000, c.budget);
        EXPECT_EQ(request.deadlineMs, c.expectedDeadline) << c.budget.value_or(-1);
        EXPECT_EQ(request.startedAtMs, 100000);
        EXPECT_EQ(request.generation, 1);
        EXPECT_EQ(coordinator.attemptBudgetMs(), c.expectedDeadline - 100000);
        EXPECT_EQ(coordinator.maximumObservedInFlightCount(), 1);
    }
}

// Four things block a new start: an empty device UID, a start in flight, an active stream and an
// earlier stop. An active stream has to be retired before begin works again.
TEST(MicHALStartCoordinatorTest, BeginRefusesWhileBusyStoppedOrWithoutDevice) {
    MicHALStartCoordinator empty(1200);
    EXPECT_EQ(empty.begin("", 1, 0, 0, std::nullopt), std::nullopt);
    // A refused begin does not count as a start in flight.
    EXPECT_EQ(empty.maximumObservedInFlightCount(), 0);

    MicHALStartCoordinator inFlight(1200);
    beginOrFail(inFlight, 0);
    EXPECT_EQ(inFlight.begin(kUID, 1, 1, 10, std::nullopt), std::nullopt);

    MicHALStartCoordinator active(1200);
    const auto request = beginOrFail(active, 0);
    ASSERT_EQ(active.completed(request.generation, kUID, MicHALStartResult::started).kind(),
              Completion::Kind::activate);
    EXPECT_EQ(active.begin(kUID, 1, 1, 10, std::nullopt), std::nullopt);
    active.retireActive();
    const auto next = active.begin(kUID, 5, 1, 20, std::nullopt);
    ASSERT_TRUE(next.has_value());
    // The number is 2 although begin was called three times, because the refused call used up no
    // generation.
    EXPECT_EQ(next->generation, 2);
    EXPECT_EQ(next->attempt, 1);

    MicHALStartCoordinator stopped(1200);
    EXPECT_EQ(stopped.stop(), MicHALStopDisposition::idle());
    EXPECT_EQ(stopped.begin(kUID, 1, 0, 0, std::nullopt), std::nullopt);
}

// Once the device is really being started, the full budget runs again from that moment: 1000 +
// 1200 = 2200. This works only for the matching generation and strictly before the current
// deadline.
TEST(MicHALStartCoordinatorTest, PhysicalStartRearmsTheDeadlineOnlyBeforeItPassed) {
    MicHALStartCoordinator c(1200);
    const auto request = beginOrFail(c, 0);
    EXPECT_EQ(c.physicalStartBegan(request.generation + 1, 100), std::nullopt);
    const auto rearmed = c.physicalStartBegan(request.generation, 1000);
    ASSERT_TRUE(rearmed.has_value());
    EXPECT_EQ(rearmed->startedAtMs, 1000);
    EXPECT_EQ(rearmed->deadlineMs, 2200);
    EXPECT_EQ(c.inFlight(), rearmed);
    // The old deadline no longer fires; the new one does.
    EXPECT_EQ(c.deadlineFired(request.generation, 1200), Deadline::ignored());

    MicHALStartCoordinator late(1200);
    // The request's own budget of 8000 is reused here, not the 1200 minimum.
    const auto slow = beginOrFail(late, 0, 8000);
    EXPECT_EQ(late.physicalStartBegan(slow.generation, 8000), std::nullopt);
    EXPECT_EQ(late.physicalStartBegan(slow.generation, 9000), std::nullopt);
    // The earlier refusals changed nothing, so a time of 7999 is still accepted and gives 7999 +
    // 8000 = 15999.
    const auto bluetooth = late.physicalStartBegan(slow.generation, 7999);
    ASSERT_TRUE(bluetooth.has_value());
    EXPECT_EQ(bluetooth->deadlineMs, 15999);
}

// The deadline counts as reached at exactly 1200, not at 1199. It reports the timeout once;
// further calls for the same start are ignored.
TEST(MicHALStartCoordinatorTest, DeadlineTombstonesTheStartOnce) {
    MicHALStartCoordinator c(1200);
    const auto request = beginOrFail(c, 0);
    EXPECT_EQ(c.deadlineFired(request.generation, 1199), Deadline::ignored());
    EXPECT_EQ(c.deadlineFired(request.generation + 1, 5000), Deadline::ignored());
    EXPECT_EQ(c.deadlineFired(request.generation, 1200), Deadline::timedOut(request));
    EXPECT_EQ(c.deadlineFired(request.generation, 1300), Deadline::ignored());
    // A tombstoned start can no longer begin physically and owns no configuration callbacks.
    EXPECT_EQ(c.physicalStartBegan(request.generation, 1100), std::nullopt);
    EXPECT_EQ(c.configurationDisposition(request.generation, 4), Config::tombstoned);
    // Still in flight until it returns; its late return is discarded and clears the tombstone.
    EXPECT_EQ(c.inFlight(), request);
    // A timed-out start still blocks new ones. Allowing a second start before the first has
    // returned would put two in flight at once.
    EXPECT_EQ(c.begin(kUID, 4, 1, 1300, std::nullopt), std::nullopt);
    // The result says started, yet the late return must not become active because its deadline has
    // already been reported.
    EXPECT_EQ(c.completed(request.generation, kUID, MicHALStartResult::started),
              Completion::discardLateReturn(request));
    EXPECT_EQ(c.inFlight(), std::nullopt);
    EXPECT_EQ(c.active(), std::nullopt);
    EXPECT_EQ(c.configurationDisposition(request.generation, 4), Config::tombstoned);
    const auto retry = c.begin(kUID, 4, 1, 1400, std::nullopt);
    ASSERT_TRUE(retry.has_value());
    EXPECT_EQ(retry->generation, 2);
}

// A successful start becomes active only if the observed device UID equals the requested one; a
// missing UID counts as different. When the start threw, the outcome is failed whatever UID was
// seen. Every outcome ends the in-flight state.
TEST(MicHALStartCoordinatorTest, CompletionOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> observedUID;
        MicHALStartResult result;
        Completion::Kind expected;
        bool becomesActive;
    };
    const Case cases[] = {
        {"same device", kUID, MicHALStartResult::started, Completion::Kind::activate, true},
        {"other device", std::string("USBHeadset"), MicHALStartResult::started,
         Completion::Kind::discardDifferentIdentity, false},
        {"no device", std::nullopt, MicHALStartResult::started,
         Completion::Kind::discardDifferentIdentity, false},
        {"threw", kUID, MicHALStartResult::threw, Completion::Kind::failed, false},
        {"threw without device", std::nullopt, MicHALStartResult::threw, Completion::Kind::failed,
         false},
    };
    for (const auto& c : cases) {
        MicHALStartCoordinator coordinator(1200);
        const auto request = beginOrFail(coordinator, 50);
        const auto disposition = coordinator.completed(request.generation, c.observedUID, c.result);
        EXPECT_EQ(disposition.kind(), c.expected) << c.name;
        EXPECT_EQ(disposition.request(), request) << c.name;
        EXPECT_EQ(coordinator.inFlight(), std::nullopt) << c.name;
        EXPECT_EQ(coordinator.active().has_value(), c.becomesActive) << c.name;
        if (c.becomesActive) {
            EXPECT_EQ(disposition.identity(), MicRouteIdentityRelationship::same);
        }
    }

    MicHALStartCoordinator coordinator(1200);
    const auto request = beginOrFail(coordinator, 0);
    // A completion for another generation is ignored, and the real start stays in flight.
    EXPECT_EQ(coordinator.completed(request.generation + 1, kUID, MicHALStartResult::started),
              Completion::ignored());
    EXPECT_EQ(coordinator.inFlight(), request);
}

// Frames need an active start with matching hardware and route generations. Configuration
// callbacks are already current while the start is in flight, since they can arrive before it
// completes.
TEST(MicHALStartCoordinatorTest, FramesAndConfigurationBelongToTheCurrentRoute) {
    MicHALStartCoordinator c(1200);
    const auto request = beginOrFail(c, 0, std::nullopt, 7);
    // While in flight: configuration callbacks are current, frames are not yet accepted.
    EXPECT_EQ(c.configurationDisposition(request.generation, 7), Config::current);
    EXPECT_FALSE(c.acceptsFrames(request.generation, 7));
    c.completed(request.generation, kUID, MicHALStartResult::started);

    struct Case {
        std::int64_t hal;
        std::int64_t route;
        Config config;
        bool frames;
    };
    // A wrong route generation on the right start is reported as stale, while an unknown start,
    // including number 0, is tombstoned. Neither gets its frames accepted.
    const Case cases[] = {
        {request.generation, 7, Config::current, true},
        {request.generation, 8, Config::staleRouteGeneration, false},
        {request.generation + 1, 7, Config::tombstoned, false},
        {0, 7, Config::tombstoned, false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.configurationDisposition(k.hal, k.route), k.config) << k.hal << "/" << k.route;
        EXPECT_EQ(c.acceptsFrames(k.hal, k.route), k.frames) << k.hal << "/" << k.route;
    }

    c.retireActive();
    EXPECT_FALSE(c.acceptsFrames(request.generation, 7));
    EXPECT_EQ(c.configurationDisposition(request.generation, 7), Config::tombstoned);
}

// A start in flight cannot be cleaned up until it returns, so stop hands back its request for
// later cleanup. The late completion is then discarded even though it succeeded, and a second stop
// finds nothing left.
TEST(MicHALStartCoordinatorTest, StopDefersCleanupOfAnInFlightStart) {
    MicHALStartCoordinator c(1200);
    const auto request = beginOrFail(c, 0);
    EXPECT_EQ(c.stop(), MicHALStopDisposition::deferCleanup(request));
    EXPECT_TRUE(c.stopped());
    EXPECT_EQ(c.configurationDisposition(request.generation, 4), Config::tombstoned);
    EXPECT_EQ(c.physicalStartBegan(request.generation, 10), std::nullopt);
    EXPECT_EQ(c.completed(request.generation, kUID, MicHALStartResult::started),
              Completion::discardLateReturn(request));
    EXPECT_EQ(c.active(), std::nullopt);
    EXPECT_EQ(c.stop(), MicHALStopDisposition::idle());

    MicHALStartCoordinator running(1200);
    const auto started = beginOrFail(running, 0);
    running.completed(started.generation, kUID, MicHALStartResult::started);
    // With an active stream and nothing in flight there is no cleanup to defer, so stop reports
    // idle and clears the active start.
    EXPECT_EQ(running.stop(), MicHALStopDisposition::idle());
    EXPECT_EQ(running.active(), std::nullopt);
    EXPECT_FALSE(running.acceptsFrames(started.generation, 4));
}

// The start time plus 1200 would pass the 64-bit maximum by 1100. The process ends instead of
// wrapping to a deadline in the past.
TEST(MicHALStartCoordinatorDeathTest, DeadlineBeyondTheRangeStopsTheProcess) {
    MicHALStartCoordinator c(1200);
    EXPECT_DEATH(c.begin(kUID, 1, 0, std::numeric_limits<std::int64_t>::max() - 100, 1200),
                 "64-bit");
}

}  // namespace
}  // namespace zelvar::audio
