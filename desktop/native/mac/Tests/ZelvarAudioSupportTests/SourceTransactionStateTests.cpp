/*
 * Drives a SourceTransactionState through sequences of events and compares the text of each answer
 * with the expected text. Small builder functions turn an event into a Step holding a name, a
 * callable and the expected rendering; the render overloads turn answers and state into compact
 * strings, so one comparison checks the decision and the data it carries. The scenario table runs
 * its steps in order on one state object, so a step depends on those before it. The remaining
 * tests compare whole copies of the state, follow the growth of generation numbers, and check the
 * preconditions that stop the process.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ZelvarAudioSupport/SourceTransactionState.h"

namespace zelvar::audio {
namespace {

// Used as a clock reading near the top of the range, where adding the time budget or the retry
// delay would overflow a signed 64-bit value.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

using Generation = SourceTransactionGeneration;
using Decision = SourceTransactionDecision;
using AttemptDecision = SourceCandidateAttemptDecision;

// "c<generation>:<endpoint>@<authority> <start>..<deadline> base=<frames> tries=<attempts>"
std::string render(const CandidateSourceTransaction& c) {
    return "c" + std::to_string(c.generation.rawValue()) + ":" + c.endpointIdentity + "@" +
           std::to_string(c.authorityGeneration) + " " + std::to_string(c.startedAtMs) + ".." +
           std::to_string(c.deadlineMs) +
           " base=" + std::to_string(c.activeWriterAcceptedRealFramesAtStart) +
           " tries=" + std::to_string(c.attemptCount);
}

// An empty optional prints as "none". The same overload therefore serves the state line, the
// retired part of a promotion and the result of markActiveUnavailable, where having no active
// source is a normal answer.
std::string render(const std::optional<ActiveSourceTransaction>& a) {
    if (!a) return "none";
    return "a" + std::to_string(a->generation.rawValue()) + ":" + a->endpointIdentity +
           " frames=" + std::to_string(a->writerAcceptedRealFrames);
}

// Only the optional parts that belong to the kind at hand are dereferenced: candidate() for the
// first five kinds, discarded() for a replacement alone. A replacement prints the dropped
// candidate first and the new one second. The retired source of a promotion is passed on without
// dereferencing, because it may be absent.
std::string render(const Decision& d) {
    switch (d.kind()) {
        case Decision::Kind::prepareCandidate:
            return "prepare(" + render(*d.candidate()) + ")";
        case Decision::Kind::candidateAlreadyPending:
            return "pending(" + render(*d.candidate()) + ")";
        case Decision::Kind::discardCandidate:
            return "discard(" + render(*d.candidate()) + ")";
        case Decision::Kind::replaceCandidate:
            return "replace(" + render(*d.discarded()) + " -> " + render(*d.candidate()) + ")";
        case Decision::Kind::promote:
            return "promote(" + render(*d.candidate()) + ", retired " + render(d.retired()) + ")";
        case Decision::Kind::unchanged:
            return "unchanged";
        case Decision::Kind::staleGeneration:
            return "stale";
        case Decision::Kind::closed:
            return "closed";
    }
    // Reached only if kind() holds a value outside the listed enumerators. Having no default label
    // lets the compiler warn when a new kind is added and not rendered here.
    return "?";
}

// The candidate inside a begun attempt already includes that attempt in its count, so the first
// one prints as begin#1(... tries=1). A wait carries a point in time on the same clock as the
// events, not a length of time.
std::string render(const AttemptDecision& d) {
    switch (d.kind()) {
        case AttemptDecision::Kind::begin:
            return "begin#" + std::to_string(d.attempt()->number) + "(" +
                   render(d.attempt()->candidate) + ")";
        case AttemptDecision::Kind::wait:
            return "wait(" + std::to_string(*d.untilMs()) + ")";
        case AttemptDecision::Kind::exhausted:
            return "exhausted(" + render(*d.candidate()) + ")";
        case AttemptDecision::Kind::staleGeneration:
            return "stale";
        case AttemptDecision::Kind::closed:
            return "closed";
    }
    return "?";
}

// Pointers convert to bool implicitly, so a string literal passed to render would also land in
// this overload and print "true". Pass only real bool results here.
std::string render(bool value) { return value ? "true" : "false"; }

// One event and the rendering of its answer; "state" renders the readable fields.
struct Step {
    std::string name;
    // Takes the state by reference, so what one step changes is what the next step sees.
    std::function<std::string(SourceTransactionState&)> apply;
    std::string expected;
};

// The lambdas in these builders capture by copy because a Step outlives the builder's parameters.
// Moving expected after the lambda is fine, since the lambda does not use it and so does not
// capture it. The force flag comes last with a default, as few steps need it.
Step request(std::string endpoint, std::int64_t authority, std::int64_t atMs, std::string expected,
             bool force = false) {
    return {"request(" + endpoint + ")",
            [=](auto& s) { return render(s.requestCandidate(endpoint, authority, atMs, force)); },
            std::move(expected)};
}
Step begin(std::int64_t generation, std::int64_t atMs, std::string expected) {
    return {"begin(" + std::to_string(generation) + "," + std::to_string(atMs) + ")",
            [=](auto& s) { return render(s.beginCandidateAttempt(Generation(generation), atMs)); },
            std::move(expected)};
}
// Reports the failure at atMs. The rendering is either a wait until atMs + 1000, or exhausted once
// the candidate may not be tried again.
Step failed(std::int64_t generation, std::int64_t atMs, std::string expected) {
    return {"failed(" + std::to_string(generation) + "," + std::to_string(atMs) + ")",
            [=](auto& s) { return render(s.candidateAttemptFailed(Generation(generation), atMs)); },
            std::move(expected)};
}
// Promotion needs generation, authority and endpoint to match the candidate together, so all three
// are parameters. The step name shows only the generation; use the step index to tell neighbouring
// frame steps apart.
Step frame(std::int64_t generation, std::int64_t authority, std::string endpoint,
           std::string expected) {
    return {"frame(" + std::to_string(generation) + ")",
            [=](auto& s) {
                return render(s.candidateWriterAcceptedRealFrame(Generation(generation), authority,
                                                                 endpoint));
            },
            std::move(expected)};
}
Step failCandidate(std::int64_t generation, std::string expected) {
    return {"failCandidate(" + std::to_string(generation) + ")",
            [=](auto& s) { return render(s.failCandidate(Generation(generation))); },
            std::move(expected)};
}
// Counts a frame for the active source. The answer is true only if the generation is that of the
// current active source, so late frames from a retired one give "false".
Step activeFrame(std::int64_t generation, std::string expected) {
    return {"activeFrame(" + std::to_string(generation) + ")",
            [=](auto& s) {
                return render(s.noteActiveWriterAcceptedRealFrame(Generation(generation)));
            },
            std::move(expected)};
}
Step unavailable(std::string expected) {
    return {"markActiveUnavailable", [](auto& s) { return render(s.markActiveUnavailable()); },
            std::move(expected)};
}
// Renders the retired generations in the order close() returns them. The order is part of the
// expectation: "[3,1]" means candidate 3 came before active source 1.
Step close(std::string expected) {
    return {"close",
            [](auto& s) {
                std::string out = "[";
                for (const auto& g : s.close()) {
                    // The opening bracket alone has size 1, so the first number gets no comma
                    // before it and an empty result stays "[]".
                    if (out.size() > 1) out += ",";
                    out += std::to_string(g.rawValue());
                }
                return out + "]";
            },
            std::move(expected)};
}
// Only reads the state, so it can be put between any two steps without altering the outcome of the
// later ones. The closed marker is appended only when set, which keeps the other expectations
// short.
Step state(std::string expected) {
    return {"state",
            [](auto& s) {
                return "active " + render(s.active()) + ", candidate " +
                       (s.candidate() ? render(*s.candidate()) : std::string("none")) +
                       (s.isClosed() ? ", closed" : "");
            },
            std::move(expected)};
}

struct Scenario {
    const char* name;
    // Endpoint that is active from the start, or empty for none. It decides the numbering in the
    // steps: an initial active source takes generation 1 and the first candidate gets 2, while
    // without one the first candidate gets 1.
    std::optional<std::string> active;
    std::vector<Step> steps;
};

// The expected strings rest on three limits: a candidate has a budget of 5000 ms from its request,
// at most two attempts, and a retry no sooner than 1000 ms after a failure. With a start at 500
// the deadline is 5500. A failure at 4499 gives a retry at 5499, still before the deadline, so the
// answer is wait; at 4500 the retry would fall on 5500 and the candidate is exhausted. A new
// attempt at 5499 is allowed, while one at 5500, or at 499 before the start, is not.
TEST(SourceTransactionStateTest, Scenarios) {
    // Stands for "no active source at the start" in the table below.
    const std::optional<std::string> none;
    // The base value in a candidate is the active source's frame count when the request was made:
    // after two accepted frames it reads base=2. The frame that promotes a candidate counts as its
    // own first, so the new active source starts at frames=1, not 0. Near the end of the clock
    // range the deadline is capped: kMax - 10 plus 5000 becomes kMax. A failure at kMax - 500 has
    // no representable retry time and ends the candidate.
    const Scenario scenarios[] = {
        {"two attempts one second apart, then exhausted",
         none,
         {state("active none, candidate none"),
          request("X", 7, 1000, "prepare(c1:X@7 1000..6000 base=0 tries=0)"),
          begin(1, 1200, "begin#1(c1:X@7 1000..6000 base=0 tries=1)"),
          failed(1, 1500, "wait(2500)"),
          state("active none, candidate c1:X@7 1000..6000 base=0 tries=1"),
          begin(1, 2500, "begin#2(c1:X@7 1000..6000 base=0 tries=2)"),
          failed(1, 3000, "exhausted(c1:X@7 1000..6000 base=0 tries=2)"),
          state("active none, candidate none"), begin(1, 3100, "stale"), failed(1, 3100, "stale")}},
        {"a third attempt is refused even inside the budget",
         none,
         {request("X", 1, 0, "prepare(c1:X@1 0..5000 base=0 tries=0)"),
          begin(1, 0, "begin#1(c1:X@1 0..5000 base=0 tries=1)"),
          begin(1, 100, "begin#2(c1:X@1 0..5000 base=0 tries=2)"),
          begin(1, 200, "exhausted(c1:X@1 0..5000 base=0 tries=2)")}},
        {"the budget's bounds for a new attempt",
         none,
         {request("X", 1, 500, "prepare(c1:X@1 500..5500 base=0 tries=0)"),
          begin(1, 499, "exhausted(c1:X@1 500..5500 base=0 tries=0)"),
          request("X", 1, 500, "prepare(c2:X@1 500..5500 base=0 tries=0)"),
          begin(2, 5500, "exhausted(c2:X@1 500..5500 base=0 tries=0)"),
          request("X", 1, 500, "prepare(c3:X@1 500..5500 base=0 tries=0)"),
          begin(3, 5499, "begin#1(c3:X@1 500..5500 base=0 tries=1)"),
          begin(3, 500, "begin#2(c3:X@1 500..5500 base=0 tries=2)")}},
        {"a failure late in the budget ends the candidate",
         none,
         {request("X", 1, 500, "prepare(c1:X@1 500..5500 base=0 tries=0)"),
          begin(1, 600, "begin#1(c1:X@1 500..5500 base=0 tries=1)"), failed(1, 4499, "wait(5499)"),
          failed(1, 4500, "exhausted(c1:X@1 500..5500 base=0 tries=1)")}},
        {"a failure whose retry time overflows",
         none,
         {request("X", 1, kMax - 10,
                  "prepare(c1:X@1 9223372036854775797..9223372036854775807 "
                  "base=0 tries=0)"),
          failed(1, kMax - 500,
                 "exhausted(c1:X@1 9223372036854775797..9223372036854775807 "
                 "base=0 tries=0)")}},
        {"the active endpoint needs nothing unless forced",
         "X",
         {state("active a1:X frames=0, candidate none"), request("X", 3, 1000, "unchanged"),
          request("X", 3, 1000, "prepare(c2:X@3 1000..6000 base=0 tries=0)", true),
          request("X", 3, 1000, "pending(c2:X@3 1000..6000 base=0 tries=0)"),
          frame(2, 3, "X", "promote(c2:X@3 1000..6000 base=0 tries=0, retired a1:X frames=0)"),
          state("active a2:X frames=1, candidate none")}},
        {"the same request stays pending, another authority reading replaces it",
         none,
         {request("X", 1, 1000, "prepare(c1:X@1 1000..6000 base=0 tries=0)"),
          begin(1, 1000, "begin#1(c1:X@1 1000..6000 base=0 tries=1)"),
          request("X", 1, 1500, "pending(c1:X@1 1000..6000 base=0 tries=1)"),
          request("X", 2, 1600,
                  "replace(c1:X@1 1000..6000 base=0 tries=1 -> c2:X@2 1600..6600 base=0 tries=0)"),
          request("Y", 2, 1700,
                  "replace(c2:X@2 1600..6600 base=0 tries=0 -> c3:Y@2 1700..6700 base=0 tries=0)"),
          begin(2, 1800, "stale"), failCandidate(2, "stale"),
          state("active none, candidate c3:Y@2 1700..6700 base=0 tries=0")}},
        {"asking for the active endpoint replaces a candidate for another one",
         "X",
         {request("Y", 4, 1000, "prepare(c2:Y@4 1000..6000 base=0 tries=0)"),
          request(
              "X", 5, 1200,
              "replace(c2:Y@4 1000..6000 base=0 tries=0 -> c3:X@5 1200..6200 base=0 tries=0)")}},
        {"only the matching first frame promotes",
         "X",
         {activeFrame(1, "true"), activeFrame(1, "true"), activeFrame(2, "false"),
          request("Y", 4, 1000, "prepare(c2:Y@4 1000..6000 base=2 tries=0)"),
          frame(2, 5, "Y", "stale"), frame(2, 4, "Z", "stale"), frame(1, 4, "Y", "stale"),
          frame(3, 4, "Y", "stale"),
          state("active a1:X frames=2, candidate c2:Y@4 1000..6000 base=2 tries=0"),
          frame(2, 4, "Y", "promote(c2:Y@4 1000..6000 base=2 tries=0, retired a1:X frames=2)"),
          state("active a2:Y frames=1, candidate none"), activeFrame(1, "false"),
          activeFrame(2, "true"), state("active a2:Y frames=2, candidate none"),
          frame(2, 4, "Y", "stale")}},
        {"failing the candidate",
         none,
         {request("X", 1, 0, "prepare(c1:X@1 0..5000 base=0 tries=0)"), failCandidate(2, "stale"),
          failCandidate(1, "discard(c1:X@1 0..5000 base=0 tries=0)"), failCandidate(1, "stale"),
          request("X", 1, 0, "prepare(c2:X@1 0..5000 base=0 tries=0)")}},
        {"the active source given up, the candidate stays",
         "X",
         {request("Y", 1, 100, "prepare(c2:Y@1 100..5100 base=0 tries=0)"),
          unavailable("a1:X frames=0"), unavailable("none"), activeFrame(1, "false"),
          state("active none, candidate c2:Y@1 100..5100 base=0 tries=0"),
          frame(2, 1, "Y", "promote(c2:Y@1 100..5100 base=0 tries=0, retired none)"),
          request("X", 2, 200, "prepare(c3:X@2 200..5200 base=1 tries=0)")}},
        {"invalid requests",
         "X",
         {request("", 1, 0, "stale"), request("Y", -1, 0, "stale"), request("Y", 1, -1, "stale"),
          state("active a1:X frames=0, candidate none"),
          request("Y", 0, 0, "prepare(c2:Y@0 0..5000 base=0 tries=0)")}},
        {"close retires the candidate, then the active source",
         "X",
         {request("Y", 1, 0, "prepare(c2:Y@1 0..5000 base=0 tries=0)"),
          request("Z", 2, 0,
                  "replace(c2:Y@1 0..5000 base=0 tries=0 -> c3:Z@2 0..5000 base=0 "
                  "tries=0)"),
          close("[3,1]"), state("active none, candidate none, closed"), close("[]"),
          request("X", 3, 0, "closed"), begin(3, 0, "closed"), failed(3, 0, "closed"),
          frame(3, 2, "Z", "closed"), failCandidate(3, "closed"), activeFrame(1, "false"),
          unavailable("none"), state("active none, candidate none, closed")}},
        {"close with only a candidate, and with nothing",
         none,
         {request("Y", 1, 0, "prepare(c1:Y@1 0..5000 base=0 tries=0)"), close("[1]"), close("[]")}},
        {"close with nothing", none, {close("[]"), request("Y", 1, 0, "closed")}},
    };
    // An exhausted, failed or promoted candidate is gone from the state, so a later event with its
    // generation is answered "stale". After close, the events with a decision answer "closed",
    // whatever generation they name, while activeFrame gives "false" and markActiveUnavailable
    // gives "none".
    for (const auto& scenario : scenarios) {
        // A new state for each scenario, so generation numbers start over and the scenarios can be
        // reordered or removed freely.
        SourceTransactionState s(scenario.active);
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const auto& step = scenario.steps[i];
            // EXPECT rather than ASSERT lets the remaining steps run after a mismatch. Later steps
            // build on the state the earlier ones left, so the first reported step is the one to
            // look at.
            EXPECT_EQ(step.apply(s), step.expected)
                << scenario.name << ", step " << i << " " << step.name;
        }
    }
}

TEST(SourceTransactionStateTest, AnsweringAStaleOrClosedEventChangesNothing) {
    // X becomes active as generation 1, and the request for Y below becomes candidate 2 with a
    // deadline of 5100. The generation arguments further down are chosen against these two
    // numbers.
    SourceTransactionState s(std::string("X"));
    s.requestCandidate("Y", 1, 100, false);
    const auto before = s;
    // Same endpoint and authority, only later. The candidate must keep its start at 100; moving it
    // to 900 would extend the budget and break the comparison with the saved copy.
    EXPECT_EQ(s.requestCandidate("Y", 1, 900, false).kind(),
              Decision::Kind::candidateAlreadyPending);
    // Generation 1 exists but belongs to the active source, so it must not start an attempt for
    // the candidate.
    EXPECT_EQ(s.beginCandidateAttempt(Generation(1), 200), AttemptDecision::staleGeneration());
    EXPECT_EQ(s.candidateAttemptFailed(Generation(3), 200), AttemptDecision::staleGeneration());
    // The generation and endpoint are right and only the authority differs, 2 instead of 1. That
    // alone must prevent the promotion.
    EXPECT_EQ(s.candidateWriterAcceptedRealFrame(Generation(2), 2, "Y"),
              Decision::staleGeneration());
    EXPECT_EQ(s.failCandidate(Generation(1)), Decision::staleGeneration());
    // The mirror case: generation 2 is the candidate, and its frames must not be counted for the
    // active source.
    EXPECT_FALSE(s.noteActiveWriterAcceptedRealFrame(Generation(2)));
    EXPECT_EQ(s, before);
    // A failed attempt that may be retried leaves the candidate as it was.
    ASSERT_EQ(s.beginCandidateAttempt(Generation(2), 200).kind(), AttemptDecision::Kind::begin);
    // Copied after the attempt has begun, because beginning one raises the attempt count. The
    // failure that follows must add nothing to it: 300 + 1000 gives the wait until 1300.
    const auto begun = s;
    EXPECT_EQ(s.candidateAttemptFailed(Generation(2), 300), AttemptDecision::wait(1300));
    EXPECT_EQ(s, begun);

    s.close();
    const auto closed = s;
    // Even a forced request is refused once the state is closed.
    EXPECT_EQ(s.requestCandidate("Y", 1, 100, true), Decision::closed());
    EXPECT_EQ(s.markActiveUnavailable(), std::nullopt);
    // The first close already handed back both generations, so a second one has nothing left to
    // retire and no generation is reported twice.
    EXPECT_TRUE(s.close().empty());
    EXPECT_EQ(s, closed);
}

TEST(SourceTransactionStateTest, GenerationsOnlyGrow) {
    // Every way a candidate ends, followed by a new request: each new generation is above all
    // earlier ones, and none is handed out twice.
    SourceTransactionState s(std::string("A"));
    // Starts with 1 because the constructor gave that generation to the initial active source A.
    std::unordered_set<Generation> seen{Generation(1)};
    std::int64_t last = 1;
    // The lambda has to return void for ASSERT_TRUE to compile. A failed assertion leaves only the
    // lambda, and the test goes on with last unchanged.
    const auto next = [&](const Decision& d) {
        ASSERT_TRUE(d.candidate());
        const auto g = d.candidate()->generation;
        EXPECT_GT(g.rawValue(), last);
        // insert reports false for a value already in the set, which would reveal a generation
        // handed out twice.
        EXPECT_TRUE(seen.insert(g).second);
        last = g.rawValue();
    };
    // The requests yield 2, 3, 4, 5 and 6 in turn.
    next(s.requestCandidate("B", 1, 0, false));
    next(s.requestCandidate("C", 1, 0, false));  // replaced
    s.failCandidate(Generation(last));
    next(s.requestCandidate("B", 2, 0, false));
    // Candidate 4 started at 0 and its budget ends at 5000, so an attempt at 10000 is refused and
    // the candidate dropped, which clears the way for the next request.
    s.beginCandidateAttempt(Generation(last), 10000);  // exhausted by time
    next(s.requestCandidate("B", 3, 0, false));
    // Promotion keeps the candidate's number: 5 becomes the active generation and no new one is
    // used up.
    s.candidateWriterAcceptedRealFrame(Generation(last), 3, "B");
    EXPECT_EQ(s.active()->generation, Generation(last));
    // B is active by now, so without force the answer would be unchanged, with no candidate for
    // next to inspect.
    next(s.requestCandidate("B", 4, 0, true));
    EXPECT_EQ(last, 6);
}

// Each EXPECT_DEATH runs its statement in a child process and matches the text against what that
// process writes to stderr, so the test itself survives. An empty identity is fatal only in the
// constructor; requestCandidate answers "stale" to an empty endpoint and lives on.
TEST(SourceTransactionStateDeathTest, BrokenPreconditionsStopTheProcess) {
    EXPECT_DEATH(Generation(0), "generation must be positive");
    EXPECT_DEATH(Generation(-1), "generation must be positive");
    EXPECT_DEATH(SourceTransactionState(std::string()), "identity must not be empty");
}

}  // namespace
}  // namespace zelvar::audio
