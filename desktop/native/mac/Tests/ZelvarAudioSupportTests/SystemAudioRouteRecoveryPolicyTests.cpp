/*
 * Drives the route recovery policy with reported events and explicit millisecond times, and
 * compares the commands it returns. No clock runs: a returned command names a deadline, and the
 * test plays the timer by calling the matching fired method. An episode goes from a trigger,
 * through settling after a route change, to a replacement start, a first frame and probation, and
 * ends with a promoted generation or, after failed attempts, in exhaustion. Commands and states
 * are rendered as short strings, so a scenario reads as a list of steps. Separate tests cover
 * settle deadlines, negative times, the probation rule, raw names and configuration limits.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/SystemAudioRouteRecoveryPolicy.h"

namespace zelvar::audio {
namespace {

using Policy = SystemAudioRouteRecoveryPolicy;
using Config = SystemAudioRouteRecoveryConfiguration;
using Command = SystemAudioRouteRecoveryCommand;
using PhaseKind = SystemAudioRouteRecoveryPhase::Kind;
using G = SystemAudioTapGeneration;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// In the strings g marks a generation and t a timer token, so the two kinds of number can't be
// mixed up in an expected value.
std::string gen(G g) { return "g" + std::to_string(g.rawValue); }
std::string num(std::int64_t v) { return std::to_string(v); }

// In the output # precedes the attempt and @ the deadline, so begin(g2#1 route-change) is attempt
// 1 with generation 2. Reading a field that the command's kind doesn't carry ends the process, so
// a case must stay with the accessors of its own kind.
std::string render(const Command& c) {
    using K = Command::Kind;
    switch (c.kind()) {
        case K::scheduleSettle:
            return "settle(t" + num(c.token()) + "@" + num(c.deadlineMs()) + ")";
        case K::beginReplacement:
            return "begin(" + gen(c.request().generation) + "#" + num(c.request().attempt) + " " +
                   std::string(rawValue(c.request().trigger)) + ")";
        case K::scheduleReplacementTimeout:
            return "replacementTimeout(" + gen(c.generation()) + "@" + num(c.deadlineMs()) + ")";
        case K::scheduleFirstFrameTimeout:
            return "firstFrameTimeout(" + gen(c.generation()) + "@" + num(c.deadlineMs()) + ")";
        case K::scheduleProbationDeadline:
            return "probation(" + gen(c.generation()) + "@" + num(c.deadlineMs()) + ")";
        case K::scheduleRetry:
            return "retry(t" + num(c.token()) + "@" + num(c.deadlineMs()) + ")";
        case K::discardReplacement:
            return "discard(" + gen(c.generation()) + ")";
        case K::retireGeneration:
            return "retire(" + gen(c.generation()) + ")";
        // Both make the candidate active and differ in whether frames have proved it. The retire
        // part is left out when there was no active generation to replace, as in promote(g1).
        case K::promoteReplacement:
        case K::armReplacementUnproven: {
            std::string out = c.kind() == K::promoteReplacement ? "promote(" : "arm(";
            out += gen(c.generation());
            if (const auto retire = c.retireGenerationAfter()) out += " retire " + gen(*retire);
            return out + ")";
        }
        case K::retainAdvancingActive:
            return "retain(" + gen(c.generation()) + " " + std::string(rawValue(c.trigger())) + ")";
        case K::cancelRecoveryTimers:
            return "cancelTimers";
        case K::markSystemUnavailable:
            return "unavailable";
    }
    // Returned for a kind that no case above handles. Leaving out a default label lets the
    // compiler warn when one is missing.
    return "?";
}

// The order of the commands is part of the result. The size test is true once something follows
// the opening bracket, so separators go between commands and an empty list gives [].
std::string render(const SystemAudioRouteRecoveryCommands& commands) {
    std::string out = "[";
    for (const auto& c : commands) {
        if (out.size() > 1) out += ", ";
        out += render(c);
    }
    return out + "]";
}

// suppressedActive is the answer for the old tap once a candidate frame was observed.
// candidateProof can be given before that, from the reported start of the candidate up to its
// first-frame deadline.
std::string render(SystemAudioFrameGenerationDisposition d) {
    switch (d) {
        case SystemAudioFrameGenerationDisposition::active:
            return "active";
        case SystemAudioFrameGenerationDisposition::candidateProof:
            return "candidateProof";
        case SystemAudioFrameGenerationDisposition::suppressedActive:
            return "suppressedActive";
        case SystemAudioFrameGenerationDisposition::stale:
            return "stale";
    }
    return "?";
}

// The phase with its payload, the attempt count and the fence, e.g.
// "probation(g2#1 from 1600@2350 frames 3 last 2200) attempts=1 active=g1 candidate=g2 observed".
std::string renderState(const Policy& p) {
    // The kind is switched on before the payload is read, because an accessor of another phase
    // ends the process.
    const auto& ph = p.phase();
    std::string out;
    switch (ph.kind()) {
        case PhaseKind::settling:
            out = "settling(t" + num(ph.token()) + "@" + num(ph.deadlineMs()) + ")";
            break;
        // Both waiting phases carry the same payload, so one branch serves them. The deadline
        // shown is the last moment that counts, hence @1850 here against @1851 in the timer
        // command.
        case PhaseKind::awaitingReplacement:
        case PhaseKind::awaitingFirstAcceptedFrame:
            out = std::string(ph.kind() == PhaseKind::awaitingReplacement
                                  ? "awaitingReplacement("
                                  : "awaitingFirstAcceptedFrame(") +
                  gen(ph.generation()) + "#" + num(ph.attempt()) + "@" + num(ph.deadlineMs()) + ")";
            break;
        // "from" is the first accepted frame and "last" the latest. The outcome depends on the
        // time between them and on the silence from the latest up to the deadline.
        case PhaseKind::probation:
            out = "probation(" + gen(ph.generation()) + "#" + num(ph.attempt()) + " from " +
                  num(ph.startedAtMs()) + "@" + num(ph.deadlineMs()) + " frames " +
                  num(ph.acceptedFrames()) + " last " + num(ph.lastAcceptedFrameAtMs()) + ")";
            break;
        // Retry timers are numbered apart from settle timers, so after settle t1 the first retry
        // is t1 again.
        case PhaseKind::backingOff:
            out = "backingOff(t" + num(ph.token()) + " after #" + num(ph.completedAttempt()) + "@" +
                  num(ph.deadlineMs()) + ")";
            break;
        case PhaseKind::stopping:
            out = "stopping(cut " + std::to_string(ph.cutoffFrameSequence()) + ")";
            break;
        case PhaseKind::idle:
            out = "idle";
            break;
        case PhaseKind::exhausted:
            out = "exhausted";
            break;
        case PhaseKind::stopped:
            out = "stopped";
            break;
    }
    // The attempt count goes back to 0 on promotion, on resume and on a new route change. It stays
    // visible after exhaustion, for example as 2 when both attempts failed.
    out += " attempts=" + num(p.attemptCount());
    const auto& fence = p.generationFence();
    if (fence.active()) out += " active=" + gen(*fence.active());
    if (fence.candidate()) out += " candidate=" + gen(*fence.candidate());
    if (fence.candidateFrameObserved()) out += " observed";
    return out;
}

// One event reported to the policy and the rendering of its answer.
struct Step {
    // The policy's methods return command lists, dispositions, a boolean or nothing. Turning the
    // result into a string here lets one comparison serve them all.
    std::string name;
    std::function<std::string(Policy&)> apply;
    std::string expected;
};

// A default output change sets the settle deadline 300 ms later, capped at 1200 ms after the
// episode's first change. It also drops a running candidate and begins the attempt count again:
// with changes at 0 and 1000 the answer is discard(g2) and t2@1200, not t2@1300.
Step route(std::int64_t at, std::string expected,
           SystemAudioRouteEventKind kind = SystemAudioRouteEventKind::defaultOutputChanged) {
    return {"routeChanged(" + std::string(rawValue(kind)) + ", " + num(at) + ")",
            [=](Policy& p) { return render(p.routeChanged(kind, at)); }, std::move(expected)};
}
// The lambda outlives this call, so it copies its arguments. A firing before the deadline sets the
// same timer again, and a token replaced by a later change is ignored: once t3 is set, t1 and t2
// give [].
Step settle(std::int64_t token, std::int64_t now, std::string expected) {
    return {"settleTimerFired(t" + num(token) + ", " + num(now) + ")",
            [=](Policy& p) { return render(p.settleTimerFired(token, now)); }, std::move(expected)};
}
// Reports that the start call was entered, which gives the candidate 1200 ms for a first frame:
// entered at 1400, the last valid time is 2600 and the timer is set for 2601. Entry past the
// replacement deadline fails the attempt. The late start of an abandoned generation yields a
// discard, so that its tap doesn't stay behind.
Step started(std::int64_t g, std::int64_t at, std::string expected) {
    return {"replacementStarted(g" + num(g) + ", " + num(at) + ")",
            [=](Policy& p) { return render(p.replacementStarted(G{g}, at)); }, std::move(expected)};
}
// A return at 1500 moves the first-frame timer from 2601 to 2701. It is ignored if the start
// wasn't reported before it. After an initial start failure the return itself arms the candidate,
// with no frame awaited.
Step returned(std::int64_t g, std::int64_t at, std::string expected) {
    return {"replacementStartReturned(g" + num(g) + ", " + num(at) + ")",
            [=](Policy& p) { return render(p.replacementStartReturned(G{g}, at)); },
            std::move(expected)};
}
// A failure of the current candidate discards it and, with an attempt left, sets a retry 250 ms
// later, so 500 gives 750. If the active tap has delivered since the latest route change, the
// episode ends with retain instead. Failures of older generations give [].
Step failed(std::int64_t g, std::int64_t at, std::string expected,
            SystemAudioReplacementFailure failure = SystemAudioReplacementFailure::startFailed) {
    return {"replacementFailed(g" + num(g) + ", " + num(at) + ")",
            [=](Policy& p) { return render(p.replacementFailed(G{g}, failure, at)); },
            std::move(expected)};
}
// The timer is set one past the deadline: begun at 300, the attempt has until 300 + 550 = 850, and
// 851 is the first expired moment. A firing at 850 sets the timer again.
Step replacementTimeout(std::int64_t g, std::int64_t now, std::string expected) {
    return {"replacementTimeoutFired(g" + num(g) + ", " + num(now) + ")",
            [=](Policy& p) { return render(p.replacementTimeoutFired(G{g}, now)); },
            std::move(expected)};
}
// Expiry follows the deadline held by the phase, not the timer that happened to fire, since both
// the start and its return set one.
Step firstFrameTimeout(std::int64_t g, std::int64_t now, std::string expected) {
    return {"firstFrameTimeoutFired(g" + num(g) + ", " + num(now) + ")",
            [=](Policy& p) { return render(p.firstFrameTimeoutFired(G{g}, now)); },
            std::move(expected)};
}
// Unlike the two time-outs above, this timer is set for the deadline itself, 1600 + 750 = 2350. A
// firing then decides between promote and discard, and an earlier one sets the timer again.
Step probation(std::int64_t g, std::int64_t now, std::string expected) {
    return {"probationDeadlineFired(g" + num(g) + ", " + num(now) + ")",
            [=](Policy& p) { return render(p.probationDeadlineFired(G{g}, now)); },
            std::move(expected)};
}
// Begins the next attempt with the same trigger and a new generation. A discarded number isn't
// used again, so g2#1 is followed by g3#2. Once the episode deadline has passed, the retry
// exhausts the episode even with an attempt left.
Step retry(std::int64_t token, std::int64_t now, std::string expected) {
    return {"retryTimerFired(t" + num(token) + ", " + num(now) + ")",
            [=](Policy& p) { return render(p.retryTimerFired(token, now)); }, std::move(expected)};
}
// Despite the method's name, it is also called for later frames of the candidate. The first one
// inside the window opens probation and returns its timer; the following ones are counted and
// return [], hence the default.
Step frame(std::int64_t g, std::int64_t at, std::string expected = "[]") {
    return {"writerAcceptedFirstFrame(g" + num(g) + ", " + num(at) + ")",
            [=](Policy& p) { return render(p.writerAcceptedFirstFrame(G{g}, at)); },
            std::move(expected)};
}
// There is no answer to compare here. The effect shows when a later failure gives retain instead
// of retry.
Step activeFrame(std::int64_t g) {
    return {"writerAcceptedActiveFrame(g" + num(g) + ")",
            [=](Policy& p) {
                p.writerAcceptedActiveFrame(G{g});
                return std::string();
            },
            ""};
}
// A gap of exactly 1000 ms is tolerated. From 10000 to 11001 the watchdog triggers, but a resume
// at 10500 moves the start of the gap, which is then 501 ms. The same anchor dates the episode,
// which ends at 15500 with that resume and at 15000 without it. A suspended watchdog answers [].
Step watchdog(std::int64_t last, std::int64_t now, std::string expected, bool suspended = false,
              std::optional<std::int64_t> resumed = std::nullopt) {
    return {
        "frameGapWatchdogFired(" + num(last) + ", " + num(now) + ")",
        [=](Policy& p) { return render(p.frameGapWatchdogFired(last, now, suspended, resumed)); },
        std::move(expected)};
}
// Begins a replacement at once, with no settle timer: 10000 gives a replacement timer at 10000 +
// 550 + 1 = 10551.
Step cadence(std::int64_t at, std::string expected) {
    return {"cadenceMismatch(" + num(at) + ")",
            [=](Policy& p) { return render(p.cadenceMismatch(at)); }, std::move(expected)};
}
// Skips settling too. The tap armed on this path becomes active without probation, so a
// first-frame timer that still fires finds an idle policy and changes nothing.
Step initialFailure(std::int64_t at, std::string expected) {
    return {"initialStartFailed(" + num(at) + ")",
            [=](Policy& p) { return render(p.initialStartFailed(at)); }, std::move(expected)};
}
// Leads to exhaustion from idle or from a running attempt, with the candidate discarded before the
// active tap is retired. It is ignored when already exhausted, stopping or stopped.
Step gateInvalidated(std::string expected) {
    return {"physicalStartGateInvalidated",
            [](Policy& p) { return render(p.physicalStartGateInvalidated()); },
            std::move(expected)};
}
// Leaves exhaustion through a fresh settle, 9000 + 300 = 9300. From idle or stopped it is ignored.
Step rearm(std::int64_t at, std::string expected) {
    return {"rearmAfterWake(" + num(at) + ")",
            [=](Policy& p) { return render(p.rearmAfterWake(at)); }, std::move(expected)};
}
// Ends a running episode, discards its candidate if there is one and keeps the active tap. In
// idle, exhausted or stopping it changes nothing.
Step resume(std::int64_t at, std::string expected) {
    return {"resume(" + num(at) + ")", [=](Policy& p) { return render(p.resume(at)); },
            std::move(expected)};
}
// Cancels the timers and discards a candidate, but keeps the active tap for frames up to and
// including the cut-off. A second call doesn't move it: 10 stays 10 after beginStopping(20).
Step beginStopping(std::uint64_t cutoff, std::string expected) {
    return {"beginStopping(" + std::to_string(cutoff) + ")",
            [=](Policy& p) { return render(p.beginStopping(cutoff)); }, std::move(expected)};
}
Step finishStopping(std::string expected) {
    return {"finishStopping", [](Policy& p) { return render(p.finishStopping()); },
            std::move(expected)};
}
// From idle it cancels the timers and retires the active tap. From stopping just the retire is
// left, as the timers were cancelled when stopping began.
Step stop(std::string expected) {
    return {"stop", [](Policy& p) { return render(p.stop()); }, std::move(expected)};
}
// The sequence matters while stopping: with cut-off 10, frame 10 of the active tap is active and
// frame 11 is stale. The candidate is stale before its start is reported, after its first-frame
// deadline and once stopping begins.
Step disposition(std::int64_t g, std::int64_t at, std::uint64_t sequence, std::string expected) {
    return {"frameDisposition(g" + num(g) + ", " + num(at) + ", " + std::to_string(sequence) + ")",
            [=](Policy& p) { return render(p.frameDisposition(G{g}, at, sequence)); },
            std::move(expected)};
}
// True when the frame is noted, which suppresses the active tap. That needs a reported start and a
// time within the current deadline: in a probation up to 1350, a frame at 1350 is accepted and one
// at 1351 isn't.
Step observe(std::int64_t g, std::int64_t at, std::string expected) {
    return {"observeCandidateFrame(g" + num(g) + ", " + num(at) + ")",
            [=](Policy& p) {
                return std::string(p.observeCandidateFrame(G{g}, at) ? "true" : "false");
            },
            std::move(expected)};
}
// Undoes the observation, so that the active tap counts again. Once an accepted frame has opened
// probation it has no effect and the active tap stays suppressed.
Step rollback(std::int64_t g) {
    return {"rollbackCandidateFrameObservation(g" + num(g) + ")",
            [=](Policy& p) {
                p.rollbackCandidateFrameObservation(G{g});
                return std::string();
            },
            ""};
}
Step state(std::string expected) {
    return {"state", [](Policy& p) { return renderState(p); }, std::move(expected)};
}

// Unless a scenario says otherwise it starts with g1 active, so the first candidate is g2.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::optional<G> active = G{1};
    Config configuration = Config::recorder();
};

// One policy lives through the whole scenario, so a step depends on the ones before it. EXPECT
// lets the run go on after a mismatch, and one wrong step can make later ones fail, so read the
// lowest step number first.
void run(const Scenario& scenario) {
    Policy policy(scenario.configuration, scenario.active);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        const auto& step = scenario.steps[i];
        EXPECT_EQ(step.apply(policy), step.expected)
            << scenario.name << ", step " << i << ": " << step.name;
    }
}

// The expected numbers follow from the recorder configuration: settle 300 and at most 1200,
// replacement 550, first frame 1200, probation 750, back-off 250, episode 5000 and two attempts.
// When the second attempt fails too, the active tap is retired along with the discarded candidate.
TEST(SystemAudioRouteRecoveryPolicyTest, RecoveryEpisodesAsOrderedCommandLists) {
    // The budget scenario shows the episode cap. Its first change is at 0, so the episode ends at
    // 5000. A start returned at 4000 would allow frames until 5200 but gets the timer 5001; a
    // first frame at 4400 would end probation at 5150 but gets 5000; a retry due at 5250 is set
    // for 5000.
    const Scenario scenarios[] = {
        {"clean replacement after a route change",
         {route(1000, "[settle(t1@1300)]"), state("settling(t1@1300) attempts=0 active=g1"),
          settle(1, 1299, "[settle(t1@1300)]"),
          settle(1, 1300, "[begin(g2#1 route-change), replacementTimeout(g2@1851)]"),
          state("awaitingReplacement(g2#1@1850) attempts=1 active=g1 candidate=g2"),
          // Before its start is entered the candidate's frames prove nothing.
          disposition(2, 1300, 0, "stale"), disposition(1, 1300, 0, "active"),
          started(2, 1400, "[firstFrameTimeout(g2@2601)]"), started(2, 1450, "[]"),
          // The first-frame window restarts when the start call returns.
          returned(2, 1500, "[firstFrameTimeout(g2@2701)]"), observe(2, 1600, "true"),
          disposition(1, 1600, 0, "suppressedActive"), disposition(2, 1600, 0, "candidateProof"),
          frame(2, 1600, "[probation(g2@2350)]"), frame(2, 1900), frame(2, 2200),
          state("probation(g2#1 from 1600@2350 frames 3 last 2200) attempts=1 active=g1 "
                "candidate=g2 observed"),
          probation(2, 2349, "[probation(g2@2350)]"), probation(2, 2350, "[promote(g2 retire g1)]"),
          state("idle attempts=0 active=g2"),
          // Deadlines of the finished episode that still fire change nothing.
          firstFrameTimeout(2, 2701, "[]"), replacementTimeout(2, 1851, "[]"),
          probation(2, 2350, "[]"), settle(1, 1300, "[]"), disposition(1, 2400, 0, "stale"),
          disposition(2, 2400, 0, "active")}},
        {"replacement times out twice: system audio is given up",
         {route(0, "[settle(t1@300)]"),
          settle(1, 300, "[begin(g2#1 route-change), replacementTimeout(g2@851)]"),
          replacementTimeout(2, 850, "[replacementTimeout(g2@851)]"),
          replacementTimeout(2, 851, "[discard(g2), retry(t1@1101)]"),
          state("backingOff(t1 after #1@1101) attempts=1 active=g1"),
          // The abandoned tap's start, entered late, is torn down.
          started(2, 900, "[discard(g2)]"), retry(1, 1100, "[retry(t1@1101)]"),
          retry(1, 1101, "[begin(g3#2 route-change), replacementTimeout(g3@1652)]"),
          replacementTimeout(3, 1651, "[replacementTimeout(g3@1652)]"),
          replacementTimeout(3, 1652, "[discard(g3), cancelTimers, retire(g1), unavailable]"),
          state("exhausted attempts=2"), disposition(1, 1700, 0, "stale"), retry(1, 1101, "[]"),
          gateInvalidated("[]"), watchdog(0, 5000, "[]"), cadence(5000, "[]"), resume(5000, "[]")}},
        {"a start entered after its deadline fails the attempt",
         {route(0, "[settle(t1@300)]"),
          settle(1, 300, "[begin(g2#1 route-change), replacementTimeout(g2@851)]"),
          started(2, 851, "[discard(g2), retry(t1@1101)]")}},
        {"first frame never comes",
         {cadence(10000, "[begin(g2#1 cadence-mismatch), replacementTimeout(g2@10551)]"),
          started(2, 10100, "[firstFrameTimeout(g2@11301)]"),
          returned(2, 10200, "[firstFrameTimeout(g2@11401)]"),
          // The timer armed at the start fires first and is re-armed for the later deadline.
          firstFrameTimeout(2, 11301, "[firstFrameTimeout(g2@11401)]"),
          firstFrameTimeout(2, 11400, "[firstFrameTimeout(g2@11401)]"),
          firstFrameTimeout(2, 11401, "[discard(g2), retry(t1@11651)]"), frame(2, 11500),
          retry(1, 11651, "[begin(g3#2 cadence-mismatch), replacementTimeout(g3@12202)]"),
          started(3, 11700, "[firstFrameTimeout(g3@12901)]"),
          // A frame after the window is no proof.
          frame(3, 12901), disposition(3, 12901, 0, "stale"),
          disposition(3, 12900, 0, "candidateProof"),
          firstFrameTimeout(3, 12901, "[discard(g3), cancelTimers, retire(g1), unavailable]"),
          state("exhausted attempts=2")}},
        {"probation fails on a trailing gap, the retry is proven",
         {route(0, "[settle(t1@300)]"),
          settle(1, 300, "[begin(g2#1 route-change), replacementTimeout(g2@851)]"),
          started(2, 400, "[firstFrameTimeout(g2@1601)]"), frame(2, 1000, "[probation(g2@1750)]"),
          frame(2, 1100), frame(2, 1400),
          // Three frames over 400 ms, but silent for the last 350 ms (more than 250).
          probation(2, 1750, "[discard(g2), retry(t1@2000)]"),
          retry(1, 2000, "[begin(g3#2 route-change), replacementTimeout(g3@2551)]"),
          started(3, 2100, "[firstFrameTimeout(g3@3301)]"), frame(3, 2200, "[probation(g3@2950)]"),
          frame(3, 2500), frame(3, 2800), probation(3, 2950, "[promote(g3 retire g1)]"),
          state("idle attempts=0 active=g3")}},
        {"exhaustion after the episode budget",
         {route(0, "[settle(t1@300)]"),
          settle(1, 300, "[begin(g2#1 route-change), replacementTimeout(g2@851)]"),
          route(1000, "[discard(g2), settle(t2@1200)]"),
          settle(2, 1200, "[begin(g3#1 route-change), replacementTimeout(g3@1751)]"),
          started(3, 1300, "[firstFrameTimeout(g3@2501)]"),
          // Past the maximum settle of the episode the settle deadline is already due.
          route(2400, "[discard(g3), settle(t3@1200)]"),
          settle(3, 2400, "[begin(g4#1 route-change), replacementTimeout(g4@2951)]"),
          started(4, 2500, "[firstFrameTimeout(g4@3701)]"),
          // Every deadline is capped by the episode deadline, 5000.
          returned(4, 4000, "[firstFrameTimeout(g4@5001)]"), frame(4, 4400, "[probation(g4@5000)]"),
          frame(4, 4500), probation(4, 5000, "[discard(g4), retry(t1@5000)]"),
          retry(1, 5001, "[cancelTimers, retire(g1), unavailable]"),
          state("exhausted attempts=1")}},
        {"the active tap kept delivering: a failed attempt keeps it",
         {route(0, "[settle(t1@300)]"), activeFrame(1),
          settle(1, 300, "[begin(g2#1 route-change), replacementTimeout(g2@851)]"),
          failed(2, 500, "[discard(g2), cancelTimers, retain(g1 route-change)]"),
          state("idle attempts=0 active=g1"), disposition(1, 600, 0, "active")}},
        {"a later route change forgets that the active tap delivered",
         {route(0, "[settle(t1@300)]"), activeFrame(1), route(100, "[settle(t2@400)]"),
          settle(2, 400, "[begin(g2#1 route-change), replacementTimeout(g2@951)]"),
          // Frames of the candidate or of an old generation do not count as the active's.
          activeFrame(2), activeFrame(7),
          failed(2, 500, "[discard(g2), retry(t1@750)]",
                 SystemAudioReplacementFailure::prepareFailed)}},
        {"initial start failure arms the replacement without proof",
         {initialFailure(0, "[begin(g2#1 initial-start-failure), replacementTimeout(g2@551)]"),
          started(2, 100, "[firstFrameTimeout(g2@1301)]"), returned(2, 200, "[arm(g2 retire g1)]"),
          state("idle attempts=0 active=g2"), firstFrameTimeout(2, 1301, "[]"),
          initialFailure(-1, "[]")}},
        {"frame-gap watchdog",
         {watchdog(10000, 11000, "[]"), watchdog(10000, 11001, "[]", true),
          watchdog(10000, 11001, "[]", false, 10500), watchdog(10000, 9000, "[]"),
          watchdog(10000, 11001, "[begin(g2#1 frame-gap-watchdog), replacementTimeout(g2@11552)]"),
          watchdog(10000, 12000, "[]"), started(2, 11500, "[firstFrameTimeout(g2@12701)]"),
          // The episode runs 5000 ms from the last frame.
          returned(2, 14500, "[firstFrameTimeout(g2@15001)]")}},
        {"watchdog anchored at the resume",
         {watchdog(10000, 11600, "[begin(g2#1 frame-gap-watchdog), replacementTimeout(g2@12151)]",
                   false, 10500),
          returned(2, 0, "[]"), started(2, 11700, "[firstFrameTimeout(g2@12901)]"),
          returned(2, 15400, "[firstFrameTimeout(g2@15501)]")}},
        {"route changes while settling push the settle out",
         {route(0, "[settle(t1@300)]"), route(250, "[settle(t2@550)]"),
          route(500, "[settle(t3@800)]"), settle(1, 300, "[]"), settle(2, 550, "[]"),
          settle(3, 800, "[begin(g2#1 route-change), replacementTimeout(g2@1351)]")}},
        {"route change during probation drops the candidate and restores the active tap",
         {route(0, "[settle(t1@300)]"),
          settle(1, 300, "[begin(g2#1 route-change), replacementTimeout(g2@851)]"),
          started(2, 400, "[firstFrameTimeout(g2@1601)]"), observe(2, 500, "true"),
          frame(2, 500, "[probation(g2@1250)]"), disposition(1, 600, 0, "suppressedActive"),
          route(700, "[discard(g2), settle(t2@1000)]"), disposition(1, 700, 0, "active"),
          disposition(2, 700, 0, "stale"), state("settling(t2@1000) attempts=0 active=g1"),
          probation(2, 1250, "[]"),
          settle(2, 1000, "[begin(g3#1 route-change), replacementTimeout(g3@1551)]")}},
        {"route change while backing off starts the count over",
         {route(0, "[settle(t1@300)]"),
          settle(1, 300, "[begin(g2#1 route-change), replacementTimeout(g2@851)]"),
          failed(2, 400, "[discard(g2), retry(t1@650)]"), route(500, "[settle(t2@800)]"),
          state("settling(t2@800) attempts=0 active=g1"), retry(1, 650, "[]"),
          settle(2, 800, "[begin(g3#1 route-change), replacementTimeout(g3@1351)]")}},
        {"route change after exhaustion opens a new episode",
         {gateInvalidated("[cancelTimers, retire(g1), unavailable]"), state("exhausted attempts=0"),
          rearm(50, "[settle(t1@350)]"), route(100, "[settle(t2@400)]"),
          settle(2, 400, "[begin(g2#1 route-change), replacementTimeout(g2@951)]"),
          started(2, 500, "[firstFrameTimeout(g2@1701)]"), frame(2, 600, "[probation(g2@1350)]"),
          frame(2, 800), frame(2, 1200), probation(2, 1350, "[promote(g2)]"),
          state("idle attempts=0 active=g2"), rearm(2000, "[]")}},
        {"wake rearm after exhaustion",
         {route(0, "[settle(t1@300)]"),
          settle(1, 300, "[begin(g2#1 route-change), replacementTimeout(g2@851)]"),
          gateInvalidated("[cancelTimers, discard(g2), retire(g1), unavailable]"),
          gateInvalidated("[]"), rearm(-1, "[]"), rearm(9000, "[settle(t2@9300)]"),
          settle(2, 9300, "[begin(g3#1 route-change), replacementTimeout(g3@9851)]")}},
        {"route changes during a stop are ignored",
         {beginStopping(10, "[cancelTimers]"), route(0, "[]"), finishStopping("[retire(g1)]"),
          route(100, "[]"), rearm(100, "[]"), state("stopped attempts=0")}},
        {"late results of an old generation are ignored",
         {route(0, "[settle(t1@300)]"),
          settle(1, 300, "[begin(g2#1 route-change), replacementTimeout(g2@851)]"),
          started(2, 400, "[firstFrameTimeout(g2@1601)]"),
          failed(2, 500, "[discard(g2), retry(t1@750)]",
                 SystemAudioReplacementFailure::incompatibleFormat),
          retry(1, 750, "[begin(g3#2 route-change), replacementTimeout(g3@1301)]"),
          returned(2, 800, "[]"), frame(2, 800), failed(2, 800, "[]"),
          firstFrameTimeout(2, 1601, "[]"), replacementTimeout(2, 851, "[]"),
          probation(2, 2000, "[]"), observe(2, 800, "false"), rollback(2),
          disposition(2, 800, 0, "stale"), retry(1, 750, "[]"), settle(1, 300, "[]"),
          // A late start of the old generation has its tap torn down.
          started(2, 800, "[discard(g2)]"),
          state("awaitingReplacement(g3#2@1300) attempts=2 active=g1 candidate=g3"),
          started(3, 900, "[firstFrameTimeout(g3@2101)]"),
          // The active generation's own start report is not a replacement's.
          started(1, 900, "[]")}},
        {"stop from idle",
         {stop("[cancelTimers, retire(g1)]"), state("stopped attempts=0"), stop("[]"),
          route(0, "[]"), watchdog(0, 5000, "[]"), gateInvalidated("[]"), resume(10, "[]"),
          beginStopping(5, "[]"), finishStopping("[]"), disposition(1, 10, 0, "stale")}},
        {"stopping drains the active tap up to the cut-off",
         {route(0, "[settle(t1@300)]"),
          settle(1, 300, "[begin(g2#1 route-change), replacementTimeout(g2@851)]"),
          started(2, 400, "[firstFrameTimeout(g2@1601)]"), observe(2, 500, "true"),
          beginStopping(10, "[cancelTimers, discard(g2)]"), disposition(1, 600, 10, "active"),
          disposition(1, 600, 11, "stale"), disposition(2, 600, 5, "stale"),
          disposition(1, -1, 5, "stale"),
          // Losing the HAL start gate while stopping must not drop the drain.
          gateInvalidated("[]"), resume(700, "[]"), beginStopping(20, "[]"),
          state("stopping(cut 10) attempts=1 active=g1"), stop("[retire(g1)]"),
          finishStopping("[]")}},
        {"resume ends a running episode",
         {route(0, "[settle(t1@300)]"), resume(100, "[cancelTimers]"),
          state("idle attempts=0 active=g1"), settle(1, 300, "[]"),
          cadence(1000, "[begin(g2#1 cadence-mismatch), replacementTimeout(g2@1551)]"),
          started(2, 1100, "[firstFrameTimeout(g2@2301)]"), resume(-1, "[]"),
          resume(1200, "[cancelTimers, discard(g2)]"), state("idle attempts=0 active=g1"),
          resume(1300, "[]"), firstFrameTimeout(2, 2301, "[]")}},
        {"candidate-frame observation can be rolled back before the first accepted frame",
         {route(0, "[settle(t1@300)]"),
          settle(1, 300, "[begin(g2#1 route-change), replacementTimeout(g2@851)]"),
          observe(2, 350, "false"), started(2, 400, "[firstFrameTimeout(g2@1601)]"),
          observe(2, -1, "false"), observe(3, 500, "false"), observe(2, 1601, "false"),
          observe(2, 500, "true"), disposition(1, 500, 0, "suppressedActive"), rollback(2),
          disposition(1, 500, 0, "active"), observe(2, 600, "true"),
          frame(2, 600, "[probation(g2@1350)]"), rollback(2),
          disposition(1, 700, 0, "suppressedActive"), observe(2, 1350, "true"),
          observe(2, 1351, "false")}},
        {"without an active tap the first replacement is generation 1",
         {watchdog(0, 1001, "[begin(g1#1 frame-gap-watchdog), replacementTimeout(g1@1552)]"),
          started(1, 1100, "[firstFrameTimeout(g1@2301)]"), frame(1, 1200, "[probation(g1@1950)]"),
          frame(1, 1500), frame(1, 1800), probation(1, 1950, "[promote(g1)]"),
          state("idle attempts=0 active=g1")},
         std::nullopt},
        {"the generation counter at its end exhausts instead of wrapping",
         {route(0, "[settle(t1@300)]"),
          settle(1, 300, "[cancelTimers, retire(g9223372036854775807), unavailable]"),
          state("exhausted attempts=0")},
         G{kMax}},
        {"times near the end of the clock saturate",
         {route(kMax - 100, "[settle(t1@9223372036854775807)]"),
          settle(1, kMax, "[begin(g2#1 route-change), replacementTimeout(g2@9223372036854775807)]"),
          started(2, kMax, "[firstFrameTimeout(g2@9223372036854775807)]")}},
    };
    // The last two scenarios test the top of the number range. A generation at the maximum has no
    // successor, so settling ends in exhaustion. A deadline at the maximum stays there, both when
    // its duration is added and when the timer goes one past it.
    for (const auto& scenario : scenarios) run(scenario);
}

// Changes at 0, 250 and 500 give 500 + 300 = 800, while changes up to 1000 would give 1300 and are
// held at 0 + 1200. With 0 and 1300 the deadline of 1200 is earlier than the last change itself.
TEST(SystemAudioRouteRecoveryPolicyTest, SettleDeadlineFollowsTheLatestChangeUpToTheMaximum) {
    struct Case {
        std::vector<std::int64_t> changesAtMs;
        std::int64_t expectedDeadlineMs;
    };
    const Case cases[] = {
        {{0}, 300},        {{0, 250, 500}, 800}, {{0, 250, 500, 750, 1000}, 1200},
        {{0, 1300}, 1200}, {{1000, 1000}, 1300},
    };
    for (const auto& c : cases) {
        Policy policy(Config::recorder(), G{1});
        SystemAudioRouteRecoveryCommands last;
        for (const auto at : c.changesAtMs) {
            last = policy.routeChanged(SystemAudioRouteEventKind::defaultOutputChanged, at);
        }
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0].kind(), Command::Kind::scheduleSettle);
        EXPECT_EQ(last[0].deadlineMs(), c.expectedDeadlineMs) << c.changesAtMs.size();
        // A change takes a new token, counted from 1, so the last token equals the number of
        // changes.
        EXPECT_EQ(last[0].token(), static_cast<std::int64_t>(c.changesAtMs.size()));
        // The settle fires into a replacement once its deadline has been reached.
        const auto begun = policy.settleTimerFired(last[0].token(), c.changesAtMs.back() + 2000);
        // The firing comes 2000 ms after the last change. That is past the settle deadline in
        // these cases and, at 3300 for the latest of them, still within the 5000 ms of the
        // episode.
        ASSERT_FALSE(begun.empty());
        EXPECT_EQ(begun[0].kind(), Command::Kind::beginReplacement);
    }
}

TEST(SystemAudioRouteRecoveryPolicyTest, OnlyADefaultOutputChangeOpensAnEpisode) {
    for (const auto kind : allCases<SystemAudioRouteEventKind>()) {
        Policy policy(Config::recorder(), G{1});
        // The copy lets the comparison below catch state that moved without a command being
        // returned.
        const auto before = policy;
        const auto commands = policy.routeChanged(kind, 1000);
        if (kind == SystemAudioRouteEventKind::defaultOutputChanged) {
            EXPECT_EQ(render(commands), "[settle(t1@1300)]");
        } else {
            EXPECT_TRUE(commands.empty()) << rawValue(kind);
            EXPECT_EQ(policy, before) << rawValue(kind);
        }
    }
}

TEST(SystemAudioRouteRecoveryPolicyTest, NegativeTimesChangeNothing) {
    // A policy in the middle of an attempt; no operation given a negative time may move it.
    Policy policy(Config::recorder(), G{1});
    // A change at 0, a settle at 300 and a start at 400 leave g2 waiting for its first frame, so
    // the calls below name the current candidate and not an old generation.
    policy.routeChanged(SystemAudioRouteEventKind::defaultOutputChanged, 0);
    policy.settleTimerFired(1, 300);
    policy.replacementStarted(G{2}, 400);
    const auto before = policy;
    const std::vector<std::function<SystemAudioRouteRecoveryCommands(Policy&)>> operations = {
        [](Policy& p) {
            return p.routeChanged(SystemAudioRouteEventKind::defaultOutputChanged, -1);
        },
        [](Policy& p) { return p.replacementStarted(G{2}, -1); },
        [](Policy& p) { return p.replacementStartReturned(G{2}, -1); },
        [](Policy& p) {
            return p.replacementFailed(G{2}, SystemAudioReplacementFailure::startFailed, -1);
        },
        [](Policy& p) { return p.firstFrameTimeoutFired(G{2}, -1); },
        [](Policy& p) { return p.writerAcceptedFirstFrame(G{2}, -1); },
        [](Policy& p) { return p.resume(-1); },
    };
    // The operations share one policy, which works because each must leave it equal to the copy.
    for (std::size_t i = 0; i < operations.size(); ++i) {
        EXPECT_TRUE(operations[i](policy).empty()) << i;
        EXPECT_EQ(policy, before) << i;
    }
    EXPECT_EQ(policy.frameDisposition(G{2}, -1, 0), SystemAudioFrameGenerationDisposition::stale);
    EXPECT_FALSE(policy.observeCandidateFrame(G{2}, -1));

    // These events open an episode from idle, so a policy without a running attempt is needed to
    // show that the negative time is what stops them.
    Policy idle(Config::recorder(), G{1});
    const auto idleBefore = idle;
    EXPECT_TRUE(idle.cadenceMismatch(-1).empty());
    EXPECT_TRUE(idle.initialStartFailed(-1).empty());
    // From -5000 to 1 the gap is 5001 ms, which would trigger if the negative time were let
    // through.
    EXPECT_TRUE(idle.frameGapWatchdogFired(-5000, 1, false, std::nullopt).empty());
    EXPECT_TRUE(idle.frameGapWatchdogFired(0, -1, false, std::nullopt).empty());
    // A negative resume time is refused and not read as a missing one, which with a gap of 5000 ms
    // would trigger.
    EXPECT_TRUE(idle.frameGapWatchdogFired(0, 5000, false, -1).empty());
    EXPECT_EQ(idle, idleBefore);
}

// Drives a recorder-configured (or given) policy into probation starting at 1000, feeds the
// accepted frames and fires the probation deadline.
std::string probationOutcome(const Config& configuration,
                             const std::vector<std::int64_t>& framesAt) {
    // The cadence mismatch makes g2 the candidate without settling. Its start at 100 allows a
    // first frame up to 1300, which includes the 1000 used by the cases.
    Policy policy(configuration, G{1});
    policy.cadenceMismatch(0);
    policy.replacementStarted(G{2}, 100);
    std::int64_t deadline = 0;
    for (const auto at : framesAt) {
        const auto commands = policy.writerAcceptedFirstFrame(G{2}, at);
        // The first frame returns the probation timer and the frames counted after it return
        // nothing, so the deadline stays that of the first: 1000 + 750 = 1750 with the recorder
        // values.
        if (!commands.empty()) deadline = commands[0].deadlineMs();
    }
    const auto commands = policy.probationDeadlineFired(G{2}, deadline);
    if (commands.empty()) return "none";
    return commands[0].kind() == Command::Kind::promoteReplacement ? "proven" : "failed";
}

// With a probation of 750, three conditions must hold together: enough frames, at least 375 ms
// from first to last, and at most 250 ms of silence before the deadline. Frames at 1000, 1200 and
// 1500 have a span of 500 and a gap of 250 and are proven; moving the last one to 1499 makes the
// gap 251 and fails.
TEST(SystemAudioRouteRecoveryPolicyTest, ProbationNeedsFramesSpreadOverItsLength) {
    const auto withProbation = [](std::int64_t probationMs, std::int64_t minimumFrames) {
        return Config({.settleMs = 300,
                       .maximumSettleMs = 1200,
                       .replacementTimeoutMs = 550,
                       .firstFrameTimeoutMs = 1200,
                       .retryBackoffMs = 250,
                       .watchdogTriggerMs = 1000,
                       .watchdogGapMs = 5000,
                       .maxAttempts = 2,
                       .probationMs = probationMs,
                       .probationMinimumAcceptedFrames = minimumFrames});
    };
    struct Case {
        const char* name;
        Config configuration;
        std::vector<std::int64_t> framesAt;
        const char* expected;
    };
    // Very short probations still need a span: with 2 ms the deadline is 1002, and frames at 1000
    // and 1001 have a span and a gap of 1, while two frames at 1000 have no span and fail. A frame
    // at 1751 is past 1750, which leaves that row with two counted frames.
    const Case cases[] = {
        {"span 500, trailing gap exactly 250", Config::recorder(), {1000, 1200, 1500}, "proven"},
        {"two frames only", Config::recorder(), {1000, 1600}, "failed"},
        {"span 300 below 375", Config::recorder(), {1000, 1100, 1300}, "failed"},
        {"trailing gap 251", Config::recorder(), {1000, 1200, 1499}, "failed"},
        {"frames up to the deadline", Config::recorder(), {1000, 1400, 1750}, "proven"},
        {"a frame after the deadline does not count",
         Config::recorder(),
         {1000, 1200, 1751},
         "failed"},
        {"two frames are enough when configured", withProbation(750, 2), {1000, 1500}, "proven"},
        {"short probation: span and gap of 1", withProbation(2, 2), {1000, 1001}, "proven"},
        {"short probation: no span", withProbation(2, 2), {1000, 1000}, "failed"},
        {"probation of 3 ms", withProbation(3, 3), {1000, 1001, 1002}, "proven"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probationOutcome(c.configuration, c.framesAt), c.expected) << c.name;
    }
}

// The distance must be greater than the gap: 6000 - 1000 = 5000 is no boundary, 6001 - 1000 = 5001
// is. A missing or negative previous time, a time that went backwards and a gap of 0 or less give
// false.
TEST(SystemAudioRouteRecoveryPolicyTest, ResumeBoundaryIsAHeartbeatGapBeyondTheWatchdogGap) {
    struct Case {
        std::optional<std::int64_t> previous;
        std::int64_t current;
        std::int64_t gap;
        bool expected;
    };
    const Case cases[] = {
        {1000, 6000, 5000, false}, {1000, 6001, 5000, true},  {std::nullopt, 9000, 5000, false},
        {-1, 9000, 5000, false},   {6001, 1000, 5000, false}, {1000, 6001, 0, false},
        {1000, 1001, -1, false},   {0, kMax, 5000, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemAudioHeartbeatDiscontinuity::isResumeBoundary(c.previous, c.current, c.gap),
                  c.expected)
            << c.previous.value_or(-99) << " " << c.current << " " << c.gap;
    }
}

TEST(SystemAudioRouteRecoveryPolicyTest, RawValues) {
    const std::pair<SystemAudioRecoveryTrigger, std::string_view> triggers[] = {
        {SystemAudioRecoveryTrigger::routeChange, "route-change"},
        {SystemAudioRecoveryTrigger::frameGapWatchdog, "frame-gap-watchdog"},
        {SystemAudioRecoveryTrigger::cadenceMismatch, "cadence-mismatch"},
        {SystemAudioRecoveryTrigger::initialStartFailure, "initial-start-failure"},
    };
    for (const auto& [value, raw] : triggers) {
        EXPECT_EQ(rawValue(value), raw);
        EXPECT_EQ(fromRaw<SystemAudioRecoveryTrigger>(raw), value);
    }
    const std::string_view failures[] = {"prepare-failed",        "start-failed",
                                         "replacement-timed-out", "incompatible-format",
                                         "first-frame-timed-out", "cadence-mismatch"};
    // The sizes are compared first and with ASSERT because the loop indexes both lists by
    // position. The names must therefore stay in the order in which allCases returns the values.
    ASSERT_EQ(allCases<SystemAudioReplacementFailure>().size(), std::size(failures));
    for (std::size_t i = 0; i < std::size(failures); ++i) {
        const auto value = allCases<SystemAudioReplacementFailure>()[i];
        EXPECT_EQ(rawValue(value), failures[i]);
        EXPECT_EQ(fromRaw<SystemAudioReplacementFailure>(failures[i]), value);
    }
    const std::string_view kinds[] = {"default-output-changed", "input-only-changed",
                                      "volume-or-mute-changed", "non-default-device-changed",
                                      "same-default-output-reasserted"};
    ASSERT_EQ(allCases<SystemAudioRouteEventKind>().size(), std::size(kinds));
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const auto value = allCases<SystemAudioRouteEventKind>()[i];
        EXPECT_EQ(rawValue(value), kinds[i]);
        EXPECT_EQ(fromRaw<SystemAudioRouteEventKind>(kinds[i]), value);
    }
    // Parsing is exact: an underscore in place of a hyphen or a capital letter gives no value.
    EXPECT_FALSE(fromRaw<SystemAudioRecoveryTrigger>("route_change"));
    EXPECT_FALSE(fromRaw<SystemAudioReplacementFailure>(""));
    EXPECT_FALSE(fromRaw<SystemAudioRouteEventKind>("Default-Output-Changed"));
}

TEST(SystemAudioRouteRecoveryConfigurationTest, RecorderValuesAndTheTightestAcceptedBudget) {
    const Config recorder = Config::recorder();
    // The deadlines written out in the scenarios above are computed from these values, so a change
    // to the recorder configuration breaks them as well.
    EXPECT_EQ(recorder.settleMs(), 300);
    EXPECT_EQ(recorder.maximumSettleMs(), 1200);
    EXPECT_EQ(recorder.replacementTimeoutMs(), 550);
    EXPECT_EQ(recorder.firstFrameTimeoutMs(), 1200);
    EXPECT_EQ(recorder.retryBackoffMs(), 250);
    EXPECT_EQ(recorder.watchdogTriggerMs(), 1000);
    EXPECT_EQ(recorder.watchdogGapMs(), 5000);
    EXPECT_EQ(recorder.maxAttempts(), 2);
    EXPECT_EQ(recorder.probationMs(), 750);
    EXPECT_EQ(recorder.probationMinimumAcceptedFrames(), 3);
    // Attempt budget 3750: the gap must cover 1200 + 3750.
    Config::Values tight{300, 1200, 550, 1200, 250, 1000, 4950, 2, 750, 3};
    // The 3750 are two attempts of 550 + 1200 and one back-off of 250. With 1200 of settling the
    // need is 4950, which the gap meets exactly; the death test below shows that 4949 is refused.
    EXPECT_EQ(Config(tight).watchdogGapMs(), 4950);
}

TEST(SystemAudioRouteRecoveryConfigurationDeathTest, InvalidConfigurationStopsTheProcess) {
    struct Case {
        const char* name;
        std::function<void(Config::Values&)> breakIt;
        const char* message;
    };
    // The rows start from a valid set. In the trigger row settling needs just 300 + 3750 = 4050,
    // but 3750 + 2000 = 5750 exceeds the gap of 5000. In the attempts row kMax / 1000 attempts of
    // 550 + 1200 ms come to about 1.75 times kMax.
    const Case cases[] = {
        {"negative settle", [](auto& v) { v.settleMs = -1; }, "settle"},
        {"maximum settle below settle", [](auto& v) { v.maximumSettleMs = 299; }, "settle"},
        {"zero replacement time-out", [](auto& v) { v.replacementTimeoutMs = 0; }, "time-outs"},
        {"zero first-frame time-out", [](auto& v) { v.firstFrameTimeoutMs = 0; }, "time-outs"},
        {"negative back-off", [](auto& v) { v.retryBackoffMs = -1; }, "time-outs"},
        {"zero watchdog trigger", [](auto& v) { v.watchdogTriggerMs = 0; }, "watchdog"},
        {"zero attempts", [](auto& v) { v.maxAttempts = 0; }, "watchdog"},
        {"zero probation", [](auto& v) { v.probationMs = 0; }, "probation"},
        {"one probation frame", [](auto& v) { v.probationMinimumAcceptedFrames = 1; }, "probation"},
        {"gap below maximum settle plus budget", [](auto& v) { v.watchdogGapMs = 4949; },
         "cannot hold"},
        {"gap below budget plus trigger",
         [](auto& v) {
             v.maximumSettleMs = 300;
             v.watchdogTriggerMs = 2000;
         },
         "cannot hold"},
        {"attempt budget overflows", [](auto& v) { v.maxAttempts = kMax / 1000; }, "overflows"},
        {"time-outs overflow", [](auto& v) { v.replacementTimeoutMs = kMax; }, "overflows"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, because breakIt writes into it and the edits must not add up.
        Config::Values values{300, 1200, 550, 1200, 250, 1000, 5000, 2, 750, 3};
        c.breakIt(values);
        // The statement runs in a child process and the message is matched as a pattern against
        // its error output, so a word or two of it is enough.
        EXPECT_DEATH(Config{values}, c.message) << c.name;
    }
}

// A field that the value doesn't carry ends the process instead of yielding a made-up number,
// which is why the render functions above look at the kind first.
TEST(SystemAudioRouteRecoveryPolicyDeathTest, ReadingAFieldAPhaseOrCommandDoesNotCarryStops) {
    EXPECT_DEATH((void)SystemAudioRouteRecoveryPhase::idle().deadlineMs(), "no deadline");
    EXPECT_DEATH((void)SystemAudioRouteRecoveryPhase::settling(1, 300).generation(),
                 "no generation");
    EXPECT_DEATH((void)Command::cancelRecoveryTimers().generation(), "no generation");
    EXPECT_DEATH((void)Command::discardReplacement(G{2}).request(), "no replacement request");
}

}  // namespace
}  // namespace zelvar::audio
