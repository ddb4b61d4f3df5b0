/*
 * Checks how a microphone input is chosen, how long that choice holds, and when it leads to a new
 * source. The policy resolves call facts to a trusted call or a system default, and descriptors
 * carry the result with a validity window. The state takes a request number before a read, and
 * observe judges the read against that number, its freshness and the present desire. A schedule
 * decision hands out a generation, which promote must be given back together with the desired
 * device. Tables run against fresh states and compare decisions as text.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/MicRuntimeInputAuthorityPolicy.h"
#include "ZelvarAudioSupport/MicRuntimeInputAuthorityState.h"

namespace zelvar::audio {
namespace {

// Largest time, for checking that the end of a validity window saturates.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

using Fallback = MicCallAuthorityFallback;
using Resolution = MicInputAuthorityResolution;
using Provenance = MicInputAuthorityProvenance;
using Trigger = MicInputAuthorityObservationTrigger;
using Decision = MicInputAuthorityObservationDecision;

// The window is derived from the observation time, as in 1000 to 7000; cases that need another
// window overwrite the field afterwards.
MicInputAuthorityDescriptor systemDefault(std::string uid, std::int64_t observedAtMs) {
    return {std::move(uid), AudioInputTransport::builtIn,
            Provenance::systemDefault(Fallback::noCallContext), observedAtMs,
            MicRuntimeInputAuthorityPolicy::validUntilMs(observedAtMs)};
}

// Differs from systemDefault in provenance, which is what gives a desire a lease, and in
// transport.
MicInputAuthorityDescriptor trustedCall(std::string uid, std::int64_t observedAtMs) {
    return {std::move(uid), AudioInputTransport::usb, Provenance::trustedCall(), observedAtMs,
            MicRuntimeInputAuthorityPolicy::validUntilMs(observedAtMs)};
}

std::string render(const Decision& d) {
    switch (d.kind()) {
        case Decision::Kind::scheduleCandidate:
            return "schedule(" + std::to_string(*d.generation()) + ")";
        case Decision::Kind::retainActive:
            return "retain(" + std::to_string(*d.generation()) + ")";
        case Decision::Kind::unchanged:
            // An unchanged decision is expected to carry no generation. The odd text makes a
            // comparison with "unchanged" fail if one is present.
            return d.generation() ? "unchanged(?)" : "unchanged";
        case Decision::Kind::discardStaleRequest:
            return "stale";
        case Decision::Kind::discardExpiredEvidence:
            return "expired";
    }
    // Reached just for a value outside the enumerators handled above.
    return "?";
}

// The tables are compared in both directions, enumerator to token and back, and also fix the order
// in which allCases lists the values.
TEST(MicRuntimeInputAuthorityVocabularyTest, RawTokensRoundTripAndNearMissesAreRejected) {
    const std::vector<std::pair<Fallback, std::string>> fallbacks = {
        {Fallback::noCallContext, "no-call-context"},
        {Fallback::noRunningInput, "no-running-input"},
        {Fallback::ambiguousRunningInput, "ambiguous-running-input"},
        {Fallback::unreadableCallInput, "unreadable-call-input"},
    };
    // Stops the test before the loop indexes allCases by table position; a newly added enumerator
    // also fails here until the table lists it.
    ASSERT_EQ(allCases<Fallback>().size(), fallbacks.size());
    for (std::size_t i = 0; i < fallbacks.size(); ++i) {
        const auto& [value, raw] = fallbacks[i];
        EXPECT_EQ(allCases<Fallback>()[i], value);
        EXPECT_EQ(rawValue(value), raw);
        EXPECT_EQ(fromRaw<Fallback>(raw), value);
    }
    const std::vector<std::pair<Trigger, std::string>> triggers = {
        {Trigger::startup, "startup"},
        {Trigger::callInputChanged, "call-input-changed"},
        {Trigger::defaultInputChanged, "default-input-changed"},
        {Trigger::outputChanged, "output-changed"},
        {Trigger::activeConfigurationChanged, "active-configuration-changed"},
        {Trigger::recoveryRearm, "recovery-rearm"},
        {Trigger::heartbeat, "heartbeat"},
    };
    ASSERT_EQ(allCases<Trigger>().size(), triggers.size());
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        const auto& [value, raw] = triggers[i];
        EXPECT_EQ(allCases<Trigger>()[i], value);
        EXPECT_EQ(rawValue(value), raw);
        EXPECT_EQ(fromRaw<Trigger>(raw), value);
    }
    // Matching is exact: underscores, camel case, other capitals, an empty token and a mere part
    // of a token are refused.
    for (const char* bad :
         {"no_call_context", "noCallContext", "No-Call-Context", "", "unreadable"}) {
        EXPECT_FALSE(fromRaw<Fallback>(bad).has_value()) << bad;
    }
    // "heartbeat " with its trailing space shows that tokens are not trimmed.
    for (const char* bad : {"call_input_changed", "Startup", "heartbeat ", "recovery-re-arm"}) {
        EXPECT_FALSE(fromRaw<Trigger>(bad).has_value()) << bad;
    }
}

TEST(MicRuntimeInputAuthorityPolicyTest, ResolveTable) {
    struct Case {
        bool callContext;
        std::int64_t count;
        bool readable;
        Resolution expected;
    };
    const auto fallback = [](Fallback f) { return Resolution::systemDefault(f); };
    // Readability decides just for a count of one. Zero and two or more running inputs give their
    // own fallback even when the input is readable.
    const std::vector<Case> cases = {
        // Without call context the counts do not matter.
        {false, 0, false, fallback(Fallback::noCallContext)},
        {false, 1, true, fallback(Fallback::noCallContext)},
        {false, 3, true, fallback(Fallback::noCallContext)},
        {true, 0, true, fallback(Fallback::noRunningInput)},
        {true, 1, true, Resolution::trustedCall()},
        {true, 1, false, fallback(Fallback::unreadableCallInput)},
        {true, 2, true, fallback(Fallback::ambiguousRunningInput)},
        {true, 3, true, fallback(Fallback::ambiguousRunningInput)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MicRuntimeInputAuthorityPolicy::resolve(c.callContext, c.count, c.readable),
                  c.expected)
            << c.callContext << " " << c.count << " " << c.readable;
    }
    // Equality has to include the fallback reason, otherwise the table above would accept a wrong
    // reason.
    EXPECT_NE(fallback(Fallback::noRunningInput), fallback(Fallback::noCallContext));
}

TEST(MicRuntimeInputAuthorityPolicyTest, ProvenanceCarriesTheResolution) {
    EXPECT_EQ(Provenance::of(Resolution::trustedCall()), Provenance::trustedCall());
    // The reason must survive the conversion, so each fallback is compared with its own
    // provenance.
    for (const auto fallback : allCases<Fallback>()) {
        EXPECT_EQ(Provenance::of(Resolution::systemDefault(fallback)),
                  Provenance::systemDefault(fallback))
            << rawValue(fallback);
    }
}

TEST(MicInputAuthorityDescriptorTest, ValidityAndFreshnessBounds) {
    EXPECT_EQ(MicInputAuthorityDescriptor::freshnessMs, 6000);
    EXPECT_EQ(MicRuntimeInputAuthorityPolicy::validUntilMs(0), 6000);
    EXPECT_EQ(MicRuntimeInputAuthorityPolicy::validUntilMs(1000), 7000);
    // This is the last start for which adding 6000 fits exactly; the two later starts are clamped
    // to the maximum instead of overflowing.
    EXPECT_EQ(MicRuntimeInputAuthorityPolicy::validUntilMs(kMax - 6000), kMax);
    EXPECT_EQ(MicRuntimeInputAuthorityPolicy::validUntilMs(kMax - 10), kMax);
    EXPECT_EQ(MicRuntimeInputAuthorityPolicy::validUntilMs(kMax), kMax);

    struct Case {
        MicInputAuthorityDescriptor descriptor;
        std::int64_t atMs;
        bool fresh;
    };
    // Its window is just 10 ms long because the end is clamped, yet the final instant still counts
    // as fresh.
    const auto saturated = systemDefault("A", kMax - 10);
    auto backwards = systemDefault("A", 1000);
    // Puts the end before the observation, which leaves no time at which the descriptor could be
    // fresh.
    backwards.validUntilMs = 900;
    // Both ends are inclusive: for an observation at 1000, the times 1000 and 7000 are fresh while
    // 999 and 7001 are not. An empty device identifier or a negative observation time is refused
    // even when the time asked about would fit.
    const std::vector<Case> cases = {
        {systemDefault("A", 1000), 1000, true},
        {systemDefault("A", 1000), 7000, true},
        {systemDefault("A", 1000), 999, false},
        {systemDefault("A", 1000), 7001, false},
        {systemDefault("", 1000), 1000, false},
        {systemDefault("A", -1), 0, false},
        {systemDefault("A", 0), 0, true},
        {saturated, kMax, true},
        {backwards, 1000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.descriptor.isFresh(c.atMs), c.fresh)
            << "'" << c.descriptor.deviceUID << "' observed " << c.descriptor.observedAtMs
            << " until " << c.descriptor.validUntilMs << " at " << c.atMs;
    }

    EXPECT_EQ(trustedCall("A", 0).selectionReason(), MicSelectionReason::callEndpoint);
    for (const auto fallback : allCases<Fallback>()) {
        auto d = systemDefault("A", 0);
        // The helper fixes one fallback, so the provenance is replaced to show that the reason for
        // falling back does not alter the selection reason.
        d.provenance = Provenance::systemDefault(fallback);
        EXPECT_EQ(d.selectionReason(), MicSelectionReason::systemDefault) << rawValue(fallback);
    }
}

TEST(MicInputAuthorityObservationTriggerTest, MergeKeepsTheHigherPriorityAndTheNewerOnATie) {
    struct Case {
        Trigger pending;
        Trigger arriving;
        Trigger kept;
    };
    // Swapped pairs tell a tie from a ranking. Call input and re-arm each win when they arrive
    // second, so they tie. A pending startup outlasts an arriving output change, so it ranks
    // higher, since a tie would have kept the newer one.
    const std::vector<Case> cases = {
        {Trigger::heartbeat, Trigger::startup, Trigger::startup},
        {Trigger::startup, Trigger::heartbeat, Trigger::startup},
        {Trigger::outputChanged, Trigger::heartbeat, Trigger::outputChanged},
        {Trigger::startup, Trigger::outputChanged, Trigger::startup},
        {Trigger::startup, Trigger::defaultInputChanged, Trigger::defaultInputChanged},
        {Trigger::callInputChanged, Trigger::recoveryRearm, Trigger::recoveryRearm},
        {Trigger::recoveryRearm, Trigger::callInputChanged, Trigger::callInputChanged},
        {Trigger::defaultInputChanged, Trigger::callInputChanged, Trigger::callInputChanged},
        {Trigger::heartbeat, Trigger::heartbeat, Trigger::heartbeat},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(merged(c.pending, c.arriving), c.kept)
            << rawValue(c.pending) << " + " << rawValue(c.arriving);
    }
    // A configuration change of the active input wins in either position against each trigger,
    // itself included.
    for (const auto other : allCases<Trigger>()) {
        EXPECT_EQ(merged(Trigger::activeConfigurationChanged, other),
                  Trigger::activeConfigurationChanged)
            << rawValue(other);
        EXPECT_EQ(merged(other, Trigger::activeConfigurationChanged),
                  Trigger::activeConfigurationChanged)
            << rawValue(other);
    }
}

// A state with the given active device whose desire is `desiredUID` (observed at 1000) when
// given; its authority generation is then 0 or 1.
MicRuntimeInputAuthorityState stateWith(std::optional<std::string> activeUID,
                                        std::optional<std::string> desiredUID) {
    MicRuntimeInputAuthorityState state(std::move(activeUID));
    if (desiredUID) {
        // The number must come from the latest request, or observe would drop the read as stale.
        // The generation stays 0 if the desired device is already active, since that first desire
        // needs no action, and becomes 1 otherwise.
        const auto request = state.beginObservationRequest();
        state.observe(systemDefault(*desiredUID, 1000), Trigger::startup, request, 1000,
                      std::nullopt, false);
    }
    return state;
}

// Crosses the active device, the earlier desire, the trigger and the pending candidate, with
// device A observed each time.
TEST(MicRuntimeInputAuthorityStateTest, ObservationDecisionTable) {
    struct Case {
        const char* name;
        std::optional<std::string> active;
        std::optional<std::string> desired;
        Trigger trigger;
        std::optional<std::string> pending;
        std::string expected;
    };
    const std::optional<std::string> none;
    // The expected number shows whether the setup took a generation. With A active and desired it
    // took none, so a configuration change yields schedule(1); with A desired but not active it
    // took 1, so a re-arm yields schedule(2).
    const std::vector<Case> cases = {
        // The desire changes: whatever the trigger, a source is asked for unless the new device
        // is already recording.
        {"first desire, nothing active", none, none, Trigger::heartbeat, none, "schedule(1)"},
        {"new desire, nothing active", none, "B", Trigger::startup, none, "schedule(2)"},
        {"new desire, another device active", "X", none, Trigger::outputChanged, none,
         "schedule(1)"},
        {"new desire, another device active, candidate pending", "X", "B", Trigger::heartbeat, "B",
         "schedule(2)"},
        {"back to the active device", "A", "B", Trigger::heartbeat, "B", "retain(2)"},
        {"first desire is the active device", "A", none, Trigger::startup, none, "unchanged"},
        // The same desire again, its device active.
        {"active, configuration changed", "A", "A", Trigger::activeConfigurationChanged, none,
         "schedule(1)"},
        {"active, configuration changed, candidate pending", "A", "A",
         Trigger::activeConfigurationChanged, "A", "schedule(1)"},
        {"active, default changed", "A", "A", Trigger::defaultInputChanged, none, "unchanged"},
        {"active, heartbeat", "A", "A", Trigger::heartbeat, none, "unchanged"},
        {"active, recovery re-arm", "A", "A", Trigger::recoveryRearm, none, "unchanged"},
        // The same desire again, its device not active.
        {"candidate pending, default changed", none, "A", Trigger::defaultInputChanged, "A",
         "unchanged"},
        {"candidate pending, re-arm", "X", "A", Trigger::recoveryRearm, "A", "unchanged"},
        {"no candidate, default changed", none, "A", Trigger::defaultInputChanged, none,
         "schedule(2)"},
        {"no candidate, call input changed", "X", "A", Trigger::callInputChanged, none,
         "schedule(2)"},
        {"no candidate, re-arm", none, "A", Trigger::recoveryRearm, none, "schedule(2)"},
        {"another device's candidate, default changed", none, "A", Trigger::defaultInputChanged,
         "X", "schedule(2)"},
        {"no candidate, heartbeat", none, "A", Trigger::heartbeat, none, "unchanged"},
        {"no candidate, start-up", none, "A", Trigger::startup, none, "unchanged"},
        {"no candidate, output changed", "X", "A", Trigger::outputChanged, none, "unchanged"},
        {"no candidate, configuration of another device changed", "X", "A",
         Trigger::activeConfigurationChanged, none, "unchanged"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, because observe changes the desire and may advance the
        // generation.
        auto state = stateWith(c.active, c.desired);
        const auto request = state.beginObservationRequest();
        const auto generationBefore = state.generation();
        // Observed later than the setup's 1000, so comparing the whole descriptor below also
        // proves that the desire was refreshed when the device stayed the same.
        const auto observation = systemDefault("A", 2000);
        const auto decision =
            state.observe(observation, c.trigger, request, 2500, c.pending, false);
        EXPECT_EQ(render(decision), c.expected) << c.name;
        // Every accepted observation becomes the desire, refreshed to the newest one.
        EXPECT_EQ(state.desired(), observation) << c.name;
        // Observing leaves the active device alone, even for a retain or schedule decision;
        // promotion is what changes it.
        EXPECT_EQ(state.activeDeviceUID(), c.active) << c.name;
        // Only a decision that asks for action takes a new generation.
        EXPECT_EQ(state.generation(), decision.generation().value_or(generationBefore)) << c.name;
        if (decision.generation()) {
            // Exactly one step is taken, so a generation handed out earlier can no longer match.
            EXPECT_EQ(*decision.generation(), generationBefore + 1) << c.name;
        }
    }
}

TEST(MicRuntimeInputAuthorityStateTest, StaleAndExpiredObservationsChangeNothing) {
    struct Case {
        const char* name;
        MicInputAuthorityDescriptor descriptor;
        std::int64_t requestOffset;  // added to the latest request number
        std::int64_t atMs;
        std::string expected;
    };
    // The request number is judged before the evidence: a read that is both old and expired
    // reports "stale". For the window, 2000 plus 6000 ends at 8000, so a decision at 8001 comes
    // too late.
    const std::vector<Case> cases = {
        {"an older read", systemDefault("B", 2000), -1, 2000, "stale"},
        {"a read never asked for", systemDefault("B", 2000), 1, 2000, "stale"},
        {"an older read with expired evidence", systemDefault("B", 0), -1, 9000, "stale"},
        {"empty identifier", systemDefault("", 2000), 0, 2000, "expired"},
        {"observed after the decision time", systemDefault("B", 2001), 0, 2000, "expired"},
        {"past its validity", systemDefault("B", 2000), 0, 8001, "expired"},
        {"negative observation time", systemDefault("B", -5), 0, 0, "expired"},
    };
    for (const auto& c : cases) {
        // The setup used request 1 and the next line takes 2, so the offsets -1 and 1 present 1
        // and 3.
        auto state = stateWith("A", "A");
        const auto request = state.beginObservationRequest();
        // Copied after the request was taken, because taking one already changes the state; what
        // is compared is the effect of observe alone.
        const auto before = state;
        EXPECT_EQ(render(state.observe(c.descriptor, Trigger::defaultInputChanged,
                                       request + c.requestOffset, c.atMs, std::nullopt, false)),
                  c.expected)
            << c.name;
        // Whole-state equality covers desire, active device and both counters, so a rejected read
        // may not even refresh the desire.
        EXPECT_EQ(state, before) << c.name;
    }
    // Freshness is inclusive at the end of the validity: the last instant still counts.
    auto state = stateWith(std::nullopt, std::nullopt);
    const auto request = state.beginObservationRequest();
    EXPECT_EQ(render(state.observe(systemDefault("B", 2000), Trigger::heartbeat, request, 8000,
                                   std::nullopt, false)),
              "schedule(1)");
}

TEST(MicRuntimeInputAuthorityStateTest, TrustedCallLeaseRetention) {
    struct Case {
        const char* name;
        MicInputAuthorityDescriptor observation;
        std::int64_t atMs;
        bool allowRetention;
        std::string expected;
        std::string desiredAfter;
    };
    // The lease is the validity of the trusted call observed at 1000, so it ends at 7000. A system
    // default at 7000 is held back, and one at 7001 replaces the call input. Another trusted call
    // replaces it even within the lease.
    const std::vector<Case> cases = {
        {"system default of another device while the lease holds", systemDefault("B", 5000), 5000,
         true, "unchanged", "call"},
        {"at the lease's last instant", systemDefault("B", 7000), 7000, true, "unchanged", "call"},
        {"after the lease", systemDefault("B", 7001), 7001, true, "schedule(2)", "B"},
        {"retention not allowed", systemDefault("B", 5000), 5000, false, "schedule(2)", "B"},
        {"a trusted call input displaces it", trustedCall("B", 5000), 5000, true, "schedule(2)",
         "B"},
        {"the same device by default keeps the call provenance", systemDefault("call", 5000), 5000,
         true, "unchanged", "call"},
    };
    for (const auto& c : cases) {
        MicRuntimeInputAuthorityState state(std::nullopt);
        const auto callRequest = state.beginObservationRequest();
        // Must hold before the row is judged: the call input has taken generation 1, hence
        // schedule(2) for a replacement.
        ASSERT_EQ(render(state.observe(trustedCall("call", 1000), Trigger::callInputChanged,
                                       callRequest, 1000, std::nullopt, true)),
                  "schedule(1)");
        // A copy of the desire, kept to compare provenance and times later, not just the device.
        const auto lease = state.desired();
        const auto request = state.beginObservationRequest();
        EXPECT_EQ(render(state.observe(c.observation, Trigger::defaultInputChanged, request, c.atMs,
                                       std::nullopt, c.allowRetention)),
                  c.expected)
            << c.name;
        ASSERT_TRUE(state.desired()) << c.name;
        EXPECT_EQ(state.desired()->deviceUID, c.desiredAfter) << c.name;
        if (c.expected == "unchanged") {
            // Here the desire is not refreshed, unlike in the decision table. System-default reads
            // during the lease therefore do not extend it past 7000.
            EXPECT_EQ(state.desired(), lease) << c.name;
        }
    }
    // A system-default desire holds no lease.
    auto state = stateWith(std::nullopt, "A");
    const auto request = state.beginObservationRequest();
    // Retention is allowed and A is still within its window, yet B takes over, because the earlier
    // desire came from a system default.
    EXPECT_EQ(render(state.observe(systemDefault("B", 2000), Trigger::defaultInputChanged, request,
                                   2000, std::nullopt, true)),
              "schedule(2)");
}

TEST(MicRuntimeInputAuthorityStateTest,
     CandidatesArePromotedOnlyWithTheCurrentGenerationAndDevice) {
    struct Case {
        const char* name;
        std::int64_t generation;
        std::string device;
        bool accepted;
    };
    // Desired A under generation 2, active X.
    const std::vector<Case> cases = {
        {"current generation and desired device", 2, "A", true},
        {"an earlier generation", 1, "A", false},
        {"a generation not handed out", 3, "A", false},
        {"another device", 2, "X", false},
        {"a device differing in case", 2, "a", false},
        {"an empty device", 2, "", false},
    };
    for (const auto& c : cases) {
        // Desiring B first uses up generation 1, which gives the table a real earlier generation
        // to present once A has taken 2.
        auto state = stateWith("X", "B");
        const auto request = state.beginObservationRequest();
        ASSERT_EQ(render(state.observe(systemDefault("A", 2000), Trigger::heartbeat, request, 2000,
                                       std::nullopt, false)),
                  "schedule(2)");
        const auto before = state;
        // Asked before promote and expected to agree with it; the comparison with the copy below
        // would also reveal a change made by the question itself.
        EXPECT_EQ(state.acceptsCandidate(c.generation, c.device), c.accepted) << c.name;
        EXPECT_EQ(state.promote(c.generation, c.device), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(state.activeDeviceUID(), c.device) << c.name;
            // Promotion moves the active device and nothing else checked here: the generation and
            // the desire stay as they were.
            EXPECT_EQ(state.generation(), before.generation()) << c.name;
            EXPECT_EQ(state.desired(), before.desired()) << c.name;
        } else {
            EXPECT_EQ(state, before) << c.name;
        }
    }
    // Nothing is accepted while no device is desired.
    MicRuntimeInputAuthorityState empty(std::nullopt);
    // Generation 0 is the one a new state holds, so the refusal comes from the absent desire and
    // not from a mismatch.
    EXPECT_FALSE(empty.acceptsCandidate(0, "A"));
    EXPECT_FALSE(empty.promote(0, "A"));
    EXPECT_EQ(empty.activeDeviceUID(), std::nullopt);
}

TEST(MicRuntimeInputAuthorityStateTest, InvalidateAndUnavailableActive) {
    auto state = stateWith(std::nullopt, "A");
    // Fixes the starting numbers, one request and one scheduled generation, from which the counts
    // below follow.
    ASSERT_EQ(state.generation(), 1);
    ASSERT_EQ(state.observationRequestGeneration(), 1);
    ASSERT_TRUE(state.promote(1, "A"));

    // Takes request 2 and leaves it unanswered, like a read still under way when the state is
    // invalidated.
    const auto outstanding = state.beginObservationRequest();
    // Advances both counters and clears the desire while the active device stays, so recording may
    // go on although older reads and candidates no longer match.
    state.invalidate();
    EXPECT_EQ(state.generation(), 2);
    EXPECT_EQ(state.observationRequestGeneration(), 3);
    EXPECT_EQ(state.desired(), std::nullopt);
    EXPECT_EQ(state.activeDeviceUID(), "A");
    // The read asked for before invalidation is stale, and the promoted candidate too.
    EXPECT_EQ(render(state.observe(systemDefault("A", 2000), Trigger::heartbeat, outstanding, 2000,
                                   std::nullopt, false)),
              "stale");
    // Refused on two grounds: the generation is now 2, and no device is desired.
    EXPECT_FALSE(state.acceptsCandidate(1, "A"));

    // A fresh read of the active device after invalidation is the first desire again.
    auto request = state.beginObservationRequest();
    EXPECT_EQ(request, 4);
    // A is still active, so wanting it again needs no source and the generation remains 2.
    EXPECT_EQ(render(state.observe(systemDefault("A", 2000), Trigger::heartbeat, request, 2000,
                                   std::nullopt, false)),
              "unchanged");

    // Once the active source is given up, the same desire asks for a source on a re-arm.
    state.markActiveUnavailable();
    // Giving up the source clears the active device alone. The desire and the generation remain,
    // which lets the next re-arm recognise a desired device without a source.
    EXPECT_EQ(state.activeDeviceUID(), std::nullopt);
    EXPECT_EQ(state.generation(), 2);
    ASSERT_TRUE(state.desired());
    request = state.beginObservationRequest();
    // With no pending candidate for A, the re-arm asks for a source and takes the generation after
    // 2.
    EXPECT_EQ(render(state.observe(systemDefault("A", 2100), Trigger::recoveryRearm, request, 2100,
                                   std::nullopt, false)),
              "schedule(3)");
}

}  // namespace
}  // namespace zelvar::audio
