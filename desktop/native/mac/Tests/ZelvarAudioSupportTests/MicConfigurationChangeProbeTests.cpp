/*
 * Pins how a microphone configuration change is judged once notifications have settled. A window
 * gathers a burst of notifications into one probe, and the probe then compares the audio accepted
 * since the baseline, and the age of the last frame, to keep, confirm or replace the running
 * engine. Times are passed in as plain milliseconds, so the tests run without waiting. Enum values
 * and readiness answers are turned into short strings so that failures are readable.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/MicConfigurationChangeProbe.h"

namespace zelvar::audio {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

using Decision = MicConfigurationChangeDecision;
using Probe = MicConfigurationChangeProbe;
using Readiness = MicConfigurationChangeProbeReadiness;

const char* name(Decision d) {
    switch (d) {
        case Decision::keepCurrentEngine:
            return "keep";
        case Decision::confirmCurrentEngine:
            return "confirm";
        case Decision::recover:
            return "recover";
    }
    return "?";
}

// Recovery comes first: no advance in accepted audio, no last frame, one later than now, or one
// more than 200 ms old. Otherwise an advance of at least 100 ms with a frame at or after the
// notification keeps the engine. What remains is confirmed if permitted. If not, a small advance
// such as 5050 - 5000 = 50 ms keeps the engine, while a last frame from before the notification,
// 999 against 1000, means recovery. The extreme rows use values whose plain differences would
// overflow 64 bits.
TEST(MicConfigurationChangeProbeTest, DecisionTable) {
    // Notified at 1000 with 5000 ms of microphone audio accepted.
    struct Case {
        const char* name;
        std::int64_t accepted;
        std::optional<std::int64_t> lastFrameAt;
        std::int64_t now;
        Decision permitted;  // with confirmation permitted
        Decision refused;    // without it
    };
    const std::vector<Case> cases = {
        {"small advance, recent frame", 5050, 1290, 1300, Decision::confirmCurrentEngine,
         Decision::keepCurrentEngine},
        {"large advance, recent frame", 5300, 1290, 1300, Decision::keepCurrentEngine,
         Decision::keepCurrentEngine},
        {"advance of exactly the minimum", 5100, 1290, 1300, Decision::keepCurrentEngine,
         Decision::keepCurrentEngine},
        {"advance just below the minimum", 5099, 1290, 1300, Decision::confirmCurrentEngine,
         Decision::keepCurrentEngine},
        {"no advance", 5000, 1290, 1300, Decision::recover, Decision::recover},
        {"accepted duration went back", 4900, 1290, 1300, Decision::recover, Decision::recover},
        {"no last frame", 5300, std::nullopt, 1300, Decision::recover, Decision::recover},
        {"last frame 250 ms old", 5300, 1050, 1300, Decision::recover, Decision::recover},
        {"last frame exactly 200 ms old", 5300, 1100, 1300, Decision::keepCurrentEngine,
         Decision::keepCurrentEngine},
        {"last frame 201 ms old", 5300, 1099, 1300, Decision::recover, Decision::recover},
        {"last frame after now", 5300, 1310, 1300, Decision::recover, Decision::recover},
        {"no frame since the notification", 5300, 999, 1100, Decision::confirmCurrentEngine,
         Decision::recover},
        {"last frame at the notification itself", 5300, 1000, 1100, Decision::keepCurrentEngine,
         Decision::keepCurrentEngine},
        {"last frame at the decision time", 5050, 1300, 1300, Decision::confirmCurrentEngine,
         Decision::keepCurrentEngine},
        {"extreme accepted duration", kMin, 1290, 1300, Decision::recover, Decision::recover},
        {"extreme frame time", 5300, kMin, kMax, Decision::recover, Decision::recover},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name(Probe(5000, 1000, true).decision(c.accepted, c.lastFrameAt, c.now)),
                  name(c.permitted))
            << c.name;
        EXPECT_EQ(name(Probe(5000, 1000, false).decision(c.accepted, c.lastFrameAt, c.now)),
                  name(c.refused))
            << c.name;
    }
}

TEST(MicConfigurationChangeProbeTest, NegativeInputsAreTakenAsZero) {
    const Probe probe(-5, -1, true);
    // Negative values are replaced on construction, so equality and the accessors already see
    // zero.
    EXPECT_EQ(probe, Probe(0, 0, true));
    EXPECT_EQ(probe.acceptedDurationAtNotificationMs(), 0);
    EXPECT_EQ(probe.notificationAtMs(), 0);
    // From a zero baseline: 150 ms accepted, last frame at 100 is at or after the notification.
    EXPECT_EQ(probe.decision(150, 100, 200), Decision::keepCurrentEngine);
    // The permission flag takes part in equality, even when both times match.
    EXPECT_NE(Probe(0, 0, true), Probe(0, 0, false));
}

std::string render(const Readiness& r) {
    switch (r.kind()) {
        case Readiness::Kind::wait:
            return "wait(" + std::to_string(r.milliseconds()) + ")";
        case Readiness::Kind::ready: {
            // A probe is present only in the ready state, so it is dereferenced in this case
            // alone.
            const auto& p = *r.probe();
            return "ready(" + std::to_string(p.acceptedDurationAtNotificationMs()) + "," +
                   std::to_string(p.notificationAtMs()) + "," +
                   (p.permitsConfirmation() ? "permits" : "refuses") + "," +
                   (r.requiresConfirmation() ? "confirm" : "no-confirm") + ")";
        }
        case Readiness::Kind::idle:
            return "idle";
    }
    return "?";
}

// The deadline is the first notification plus 300 ms, and later ones do not move it: with a first
// at 1000, asking at 1250 gives wait(50). The ready probe combines the first notification's
// accepted duration and permission with the latest notification time. Confirmation is required
// only if another notification was merged in and the baseline permits it.
TEST(MicConfigurationChangeProbeWindowTest, BurstsSettleFromTheFirstNotification) {
    // An event on the window: record a probe (answer "opened"/"coalesced") or ask readiness.
    struct Event {
        // When this is set, the event records a probe and `readinessAt` is ignored; when it is
        // empty, the event asks for readiness at that time.
        std::optional<Probe> record;
        std::int64_t readinessAt = 0;
        std::string expected;
    };
    const auto rec = [](std::int64_t accepted, std::int64_t at, bool permits, std::string out) {
        return Event{Probe(accepted, at, permits), 0, std::move(out)};
    };
    const auto at = [](std::int64_t nowMs, std::string out) {
        return Event{std::nullopt, nowMs, std::move(out)};
    };
    struct Scenario {
        const char* name;
        std::vector<Event> events;
    };
    const std::vector<Scenario> scenarios = {
        {"a coalesced burst",
         {at(500, "idle"), rec(5000, 1000, true, "opened"), rec(5200, 1200, false, "coalesced"),
          at(1250, "wait(50)"), at(1299, "wait(1)"), at(1300, "ready(5000,1200,permits,confirm)"),
          at(1300, "idle"), at(5000, "idle")}},
        {"a single notification needs no confirmation",
         {rec(5000, 1000, true, "opened"), at(1000, "wait(300)"),
          at(1400, "ready(5000,1000,permits,no-confirm)")}},
        {"a baseline that refuses confirmation",
         {rec(5000, 1000, false, "opened"), rec(5000, 1100, true, "coalesced"),
          at(1300, "ready(5000,1100,refuses,no-confirm)")}},
        {"late notifications do not push the deadline out",
         {rec(5000, 1000, true, "opened"), rec(5000, 1290, true, "coalesced"), at(1299, "wait(1)"),
          at(1300, "ready(5000,1290,permits,confirm)")}},
        {"an out-of-order notification keeps the latest time",
         {rec(5000, 1000, true, "opened"), rec(5000, 1200, true, "coalesced"),
          rec(5000, 1100, true, "coalesced"), at(1300, "ready(5000,1200,permits,confirm)")}},
        {"after settling a new burst opens a new window",
         {rec(5000, 1000, true, "opened"), rec(5000, 1100, true, "coalesced"),
          at(1300, "ready(5000,1100,permits,confirm)"), rec(7000, 2000, true, "opened"),
          at(2299, "wait(1)"), at(2300, "ready(7000,2000,permits,no-confirm)")}},
    };
    for (const auto& scenario : scenarios) {
        // One window lives through the whole scenario, so the order of the events matters and each
        // answer depends on those before it.
        MicConfigurationChangeProbeWindow window;
        for (std::size_t i = 0; i < scenario.events.size(); ++i) {
            const auto& e = scenario.events[i];
            std::string answer;
            if (e.record) {
                answer = window.record(*e.record) ? "opened" : "coalesced";
            } else {
                // Copied before the call because readiness can change the window: waiting must
                // leave it as it was, while a ready answer uses up the burst and resets it. That
                // is why asking again at 1300 gives idle.
                const auto before = window;
                answer = render(window.readiness(e.readinessAt));
                if (answer.starts_with("wait")) {
                    EXPECT_EQ(window, before) << scenario.name << ", event " << i;
                }
                if (answer.starts_with("ready")) {
                    EXPECT_EQ(window, MicConfigurationChangeProbeWindow())
                        << scenario.name << ", event " << i;
                }
            }
            EXPECT_EQ(answer, e.expected) << scenario.name << ", event " << i;
            // Being pending and having a baseline must agree after each event, whether the window
            // was opened, extended or emptied.
            EXPECT_EQ(window.isPending(), window.baseline().has_value());
        }
    }
}

TEST(MicConfigurationChangeProbeWindowTest, RecordAndCancelMoveBetweenEmptyAndPending) {
    MicConfigurationChangeProbeWindow window;
    EXPECT_FALSE(window.isPending());
    EXPECT_TRUE(window.record(Probe(5000, 1000, true)));
    EXPECT_TRUE(window.isPending());
    EXPECT_EQ(window.baseline(), Probe(5000, 1000, true));
    EXPECT_EQ(window.latestNotificationAtMs(), 1000);
    EXPECT_FALSE(window.hasCoalescedNotification());
    // The second probe's duration of 9000 and its refusal are dropped; it contributes only its
    // time and the coalesced mark.
    EXPECT_FALSE(window.record(Probe(9000, 1200, false)));
    EXPECT_EQ(window.baseline(), Probe(5000, 1000, true));
    EXPECT_EQ(window.latestNotificationAtMs(), 1200);
    EXPECT_TRUE(window.hasCoalescedNotification());
    // Cancelling drops the burst without producing a probe, so even a time far past the old
    // deadline gives idle and not ready.
    window.cancel();
    EXPECT_EQ(window, MicConfigurationChangeProbeWindow());
    EXPECT_EQ(window.readiness(5000), Readiness::idle());
    // The next record opens a fresh burst without the old coalesced mark.
    EXPECT_TRUE(window.record(Probe(6000, 3000, true)));
    EXPECT_FALSE(window.hasCoalescedNotification());
    EXPECT_EQ(MicConfigurationChangeProbeWindow::settleMs, 300);
    // The same delay is exposed in milliseconds and in seconds, and the two must be changed
    // together.
    EXPECT_DOUBLE_EQ(MicConfigurationChangeProbeWindow::settleDelay, 0.3);
}

}  // namespace
}  // namespace zelvar::audio
