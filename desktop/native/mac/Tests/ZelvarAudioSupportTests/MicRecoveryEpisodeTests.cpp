/*
 * Drives MicRecoveryEpisode through scripted calls and compares the text of each result with the
 * text expected. The factories below wrap one call and its expected text in a Step, and the render
 * overloads turn booleans, attempts, decisions or the whole episode into that text. A scenario
 * applies its steps in order to one episode, so a step depends on the state left by those before
 * it. The last test covers the configuration change count, which outlives an episode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/MicRecoveryEpisode.h"

namespace zelvar::audio {
namespace {

// Used to start an episode within 100 ms of the largest time, where adding the 5000 ms up to the
// deadline would overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// An attempt without a pinned device prints "current", so a lost pin shows up as a different text.
std::string render(const std::optional<MicRecoveryAttempt>& a) {
    if (!a) return "none";
    return "attempt#" + std::to_string(a->number) + " g" + std::to_string(a->generation) + " " +
           a->pinnedDeviceUID.value_or("current");
}

std::string render(const MicRecoveryDecision& d) {
    if (d.kind() == MicRecoveryDecision::Kind::exhausted) return "exhausted";
    // The delay is read after the exhausted case has returned, because the optional is
    // dereferenced unchecked.
    std::string seconds = std::to_string(*d.after());
    // std::to_string gives six decimals, so 1.5 arrives as "1.500000" and is cut to "1.5". For 1.0
    // the cut leaves "1.", and the next line drops the point. The point also stops the trimming,
    // so zeros before it survive.
    seconds.erase(seconds.find_last_not_of('0') + 1);
    if (seconds.ends_with('.')) seconds.pop_back();
    return "retry(" + seconds + ")";
}

std::string render(const std::optional<MicRecoveryDecision>& d) { return d ? render(*d) : "none"; }

std::string render(bool value) { return value ? "true" : "false"; }

// "idle|waiting|awaiting g<generation> tries=<n> [pinned start..deadline route=<g> rearm]"
std::string render(const MicRecoveryEpisode& e) {
    std::string out = !e.isActive() ? "idle" : e.isAwaitingFrames() ? "awaiting" : "waiting";
    // Awaiting frames without an active episode gets a text of its own, so a state step that
    // expects "idle" fails on that combination.
    if (!e.isActive() && e.isAwaitingFrames()) out = "idle+awaiting";
    out += " g" + std::to_string(e.generation()) + " tries=" + std::to_string(e.attemptCount());
    // The optional parts are printed just when set. A shorter expected text such as "idle g2
    // tries=0" therefore also asserts that pin, times, route and re-arm flag were cleared.
    if (e.pinnedDeviceUID()) out += " " + *e.pinnedDeviceUID();
    if (e.startedAtMs()) out += " " + std::to_string(*e.startedAtMs()) + "..";
    if (e.deadlineMs()) out += std::to_string(*e.deadlineMs());
    if (e.physicalRouteGeneration() != 0) {
        out += " route=" + std::to_string(e.physicalRouteGeneration());
    }
    if (e.isRouteRearm()) out += " rearm";
    return out;
}

// The episode is passed by reference so that changes carry over to the next step; the name serves
// the failure message.
struct Step {
    std::string name;
    std::function<std::string(MicRecoveryEpisode&)> apply;
    std::string expected;
};

// The order differs from the method's: the time comes first and the route precedes the pin, so
// that short calls can rely on the defaults. The lambda captures copies because it runs after this
// function has returned.
Step beginIfIdle(std::int64_t nowMs, std::string expected, std::int64_t route = 0,
                 std::optional<std::string> pinned = std::nullopt, double delay = 1.0,
                 bool rearm = false) {
    return {"beginIfIdle(" + std::to_string(nowMs) + ")",
            [=](auto& e) { return render(e.beginIfIdle(pinned, delay, nowMs, route, rearm)); },
            std::move(expected)};
}
// Attempt numbers restart with an episode while generations keep growing: after frames resume at
// g2, the next episode opens with attempt#1 g3.
Step attempt(std::string expected) {
    return {"beginAttempt", [](auto& e) { return render(e.beginAttempt()); }, std::move(expected)};
}
// A decision comes back just for the attempt being awaited. With g1 awaited, failed(0) gives
// "none", failed(1) gives the retry, and a second failed(1) gives "none" because the first ended
// the wait.
Step failed(std::int64_t generation, std::string expected) {
    return {"noteAttemptFailed(" + std::to_string(generation) + ")",
            [=](auto& e) { return render(e.noteAttemptFailed(generation)); }, std::move(expected)};
}
// Nothing is rendered here, so the effect has to be checked by the steps that follow.
Step failedUnjudged() {
    return {"noteAttemptFailed()",
            [](auto& e) {
                e.noteAttemptFailed();
                return std::string();
            },
            ""};
}
// Derived from the attempts used, so it can be asked repeatedly: one used gives a retry, two give
// "exhausted", even after markUnavailable.
Step afterFailure(std::string expected) {
    return {"decisionAfterFailure", [](auto& e) { return render(e.decisionAfterFailure()); },
            std::move(expected)};
}
// Asking does not end the wait: in the first scenario the state still reads "awaiting g1" after
// timeout(1) returned true.
Step timeout(std::int64_t generation, std::string expected) {
    return {"shouldHandleTimeout(" + std::to_string(generation) + ")",
            [=](auto& e) { return render(e.shouldHandleTimeout(generation)); },
            std::move(expected)};
}
Step resumed(std::string expected) {
    return {"noteFramesResumed", [](auto& e) { return render(e.noteFramesResumed()); },
            std::move(expected)};
}
// Succeeds while an episode waits between attempts; it is refused when idle and while frames are
// awaited.
Step deferredResolved(std::string expected) {
    return {"resolveDeferredWithoutReplacement",
            [](auto& e) { return render(e.resolveDeferredWithoutReplacement()); },
            std::move(expected)};
}
Step unavailable() {
    return {"markUnavailable",
            [](auto& e) {
                e.markUnavailable();
                return std::string();
            },
            ""};
}
Step state(std::string expected) {
    return {"state", [](auto& e) { return render(e); }, std::move(expected)};
}

TEST(MicRecoveryEpisodeTest, Scenarios) {
    struct Scenario {
        const char* name;
        std::vector<Step> steps;
    };
    // Deadlines lie 5000 ms after the start, so 1000 gives 6000, and retries do not move them. Two
    // failed attempts use up an episode, yet it stays active as "waiting g2 tries=2".
    const Scenario scenarios[] = {
        {"two attempts, then exhausted",
         {state("idle g0 tries=0"),
          attempt("none"),
          beginIfIdle(1000, "true", 3, "mic-1", 1.5, true),
          state("waiting g0 tries=0 mic-1 1000..6000 route=3 rearm"),
          attempt("attempt#1 g1 mic-1"),
          attempt("none"),
          timeout(1, "true"),
          timeout(0, "false"),
          failed(0, "none"),
          state("awaiting g1 tries=1 mic-1 1000..6000 route=3 rearm"),
          failed(1, "retry(1.5)"),
          failed(1, "none"),
          timeout(1, "false"),
          afterFailure("retry(1.5)"),
          attempt("attempt#2 g2 mic-1"),
          failed(1, "none"),
          failed(2, "exhausted"),
          afterFailure("exhausted"),
          attempt("none"),
          state("waiting g2 tries=2 mic-1 1000..6000 route=3 rearm")}},
        {"frames resume during an attempt",
         {beginIfIdle(0, "true"), resumed("false"), attempt("attempt#1 g1 current"),
          resumed("true"), state("idle g2 tries=0"), resumed("false"), timeout(1, "false"),
          failed(1, "none"), attempt("none"), beginIfIdle(100, "true"),
          attempt("attempt#1 g3 current")}},
        {"a deferred recovery no longer needed",
         {deferredResolved("false"), beginIfIdle(0, "true", 2, "mic-1"),
          attempt("attempt#1 g1 mic-1"), deferredResolved("false"), failed(1, "retry(1)"),
          deferredResolved("true"), state("idle g2 tries=0"), deferredResolved("false")}},
        {"marked unavailable after two attempts keeps the count",
         {beginIfIdle(0, "true", 4, "mic-1", 1.0, true), attempt("attempt#1 g1 mic-1"),
          failed(1, "retry(1)"), attempt("attempt#2 g2 mic-1"), unavailable(),
          state("idle g3 tries=2"), failed(2, "none"), timeout(2, "false"),
          afterFailure("exhausted"), beginIfIdle(10, "true"), state("waiting g3 tries=0 10..5010"),
          attempt("attempt#1 g4 current")}},
        {"marked unavailable while idle still advances the generation",
         {unavailable(), unavailable(), state("idle g2 tries=0")}},
        {"refused beginnings",
         {beginIfIdle(-1, "false"), beginIfIdle(0, "false", -1),
          beginIfIdle(0, "false", 0, std::nullopt, std::nan("")),
          beginIfIdle(0, "false", 0, std::nullopt, std::numeric_limits<double>::infinity()),
          state("idle g0 tries=0"), beginIfIdle(0, "true"), beginIfIdle(50, "false", 1, "other"),
          state("waiting g0 tries=0 0..5000")}},
        {"the deadline saturates",
         {beginIfIdle(kMax - 100, "true"),
          state("waiting g0 tries=0 9223372036854775707..9223372036854775807")}},
        {"a failure reported without a generation only stops awaiting",
         {beginIfIdle(0, "true"), attempt("attempt#1 g1 current"), failedUnjudged(),
          state("waiting g1 tries=1 0..5000"), timeout(1, "false"), failed(1, "none"),
          attempt("attempt#2 g2 current"), failedUnjudged(), attempt("none"),
          afterFailure("exhausted")}},
    };
    for (const auto& scenario : scenarios) {
        // A new episode per scenario makes generations start at 0 again, which the expected texts
        // rely on.
        MicRecoveryEpisode episode;
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const auto& step = scenario.steps[i];
            // EXPECT lets the later steps run, so one wrong transition may be followed by further
            // failures; the first one reported is the one to look at.
            EXPECT_EQ(step.apply(episode), step.expected)
                << scenario.name << ", step " << i << " " << step.name;
        }
    }
}

TEST(MicRecoveryEpisodeTest, ConfigurationChangesOutliveEpisodes) {
    MicRecoveryEpisode episode;
    // Recorded before an episode exists, and again during one below, so both count towards the 2
    // expected.
    episode.recordConfigurationChange();
    ASSERT_TRUE(episode.beginIfIdle(std::nullopt, 1.0, 0, 0, false));
    episode.recordConfigurationChange();
    ASSERT_TRUE(episode.beginAttempt());
    ASSERT_TRUE(episode.noteFramesResumed());
    EXPECT_EQ(episode.configurationChangeCount(), 2);
    episode.markUnavailable();
    // Starting again checks that a new episode does not reset the count, unlike the attempt count.
    ASSERT_TRUE(episode.beginIfIdle(std::nullopt, 1.0, 10, 0, false));
    EXPECT_EQ(episode.configurationChangeCount(), 2);
}

}  // namespace
}  // namespace zelvar::audio
