/*
 * Pins down how echo cancellation use is decided, recorded and exchanged. The policy turns an
 * input and an output transport into an on or off decision, and the ledger turns a sequence of
 * such decisions with times into closed epochs. The media cursor converts two track positions in
 * seconds into one boundary in milliseconds. The evidence functions check a list of epochs and
 * carry it through JSON. The ledger tests share the two fixed decisions below, while the other
 * tests build their own values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/EchoCancellationEpoch.h"

namespace zelvar::audio {
namespace {

using Json = platform::json::Value;
using T = AudioInputTransport;
using Reason = MicEchoCancellationReason;
using Transition = EchoCancellationEpochTransition;
using Epochs = std::vector<EchoCancellationEpoch>;

const MicEchoCancellationDecision kOn{true, Reason::pairedBuiltIn};
const MicEchoCancellationDecision kOff{false, Reason::outputNotBuiltIn};

// Cancellation is on for the pairing of built-in input with built-in output. The input is judged
// first, so Bluetooth on both sides reports inputNotBuiltIn, and the output reason appears once
// the input has passed.
TEST(MicEchoCancellationPolicyTest, DecisionTable) {
    struct Case {
        T input;
        T output;
        MicEchoCancellationDecision expected;
    };
    const std::vector<Case> cases = {
        {T::builtIn, T::builtIn, {true, Reason::pairedBuiltIn}},
        {T::usb, T::builtIn, {false, Reason::inputNotBuiltIn}},
        {T::builtIn, T::bluetooth, {false, Reason::outputNotBuiltIn}},
        {T::bluetooth, T::bluetooth, {false, Reason::inputNotBuiltIn}},
        {T::unknown, T::builtIn, {false, Reason::inputNotBuiltIn}},
        {T::builtIn, T::unknown, {false, Reason::outputNotBuiltIn}},
        {T::builtIn, T::wired, {false, Reason::outputNotBuiltIn}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MicEchoCancellationPolicy::decide(c.input, c.output), c.expected)
            << rawValue(c.input) << " -> " << rawValue(c.output);
    }
}

TEST(MicEchoCancellationPolicyTest, ReasonTokens) {
    const std::vector<std::pair<Reason, std::string>> cases = {
        {Reason::pairedBuiltIn, "paired-built-in"},
        {Reason::inputNotBuiltIn, "input-not-built-in"},
        {Reason::outputNotBuiltIn, "output-not-built-in"},
        {Reason::outputMonitoringUnavailable, "output-monitoring-unavailable"}};
    for (const auto& [value, raw] : cases) {
        EXPECT_EQ(rawValue(value), raw);
        EXPECT_EQ(fromRaw<Reason>(raw), value);
    }
    // Tokens match by exact spelling, and an unknown one gives no value instead of a default
    // reason.
    EXPECT_FALSE(fromRaw<Reason>("paired_built_in").has_value());
    // A decision that nobody has filled in is off, so a forgotten assignment cannot look like
    // active cancellation.
    const MicEchoCancellationDecision initial;
    EXPECT_EQ(initial, (MicEchoCancellationDecision{false, Reason::outputMonitoringUnavailable}));
}

// Each case feeds a fresh ledger step by step and then checks what it holds. An enable opens an
// epoch, a repeated enable keeps the first start, and a disable closes the epoch if its end is
// later than its start. Enabling at 1000 and 2000 and disabling at 3000 therefore gives the single
// epoch 1000 to 3000.
TEST(EchoCancellationEpochLedgerTest, ObserveSequences) {
    struct Step {
        bool enabled;
        std::int64_t at;
        Transition expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Epochs completed;
        // Start of the epoch still open after the last step. It separates a disable that dropped
        // an empty span, which leaves nothing open, from one ignored for its negative time, which
        // leaves 1000 open.
        std::optional<std::int64_t> open;
    };
    const std::vector<Case> cases = {
        {"open then close",
         {{true, 1000, Transition::opened(1000)}, {false, 4000, Transition::closed({1000, 4000})}},
         {{1000, 4000}},
         std::nullopt},
        {"second enable keeps the start",
         {{true, 1000, Transition::opened(1000)},
          {true, 2000, Transition::unchanged()},
          {false, 3000, Transition::closed({1000, 3000})}},
         {{1000, 3000}},
         std::nullopt},
        {"empty span is dropped",
         {{true, 5000, Transition::opened(5000)}, {false, 5000, Transition::unchanged()}},
         {},
         std::nullopt},
        {"reversed span is dropped",
         {{true, 5000, Transition::opened(5000)}, {false, 4000, Transition::unchanged()}},
         {},
         std::nullopt},
        {"disable without an open epoch",
         {{false, 1000, Transition::unchanged()}},
         {},
         std::nullopt},
        {"negative time is ignored, the epoch stays open",
         {{true, 1000, Transition::opened(1000)}, {false, -1, Transition::unchanged()}},
         {},
         1000},
        {"negative time never opens", {{true, -1, Transition::unchanged()}}, {}, std::nullopt},
        {"zero is a valid time",
         {{true, 0, Transition::opened(0)}, {false, 1, Transition::closed({0, 1})}},
         {{0, 1}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        EchoCancellationEpochLedger ledger;
        for (const auto& step : c.steps) {
            EXPECT_EQ(ledger.observe(step.enabled ? kOn : kOff, step.at), step.expected)
                << c.name << " at " << step.at;
        }
        EXPECT_EQ(ledger.completed(), c.completed) << c.name;
        EXPECT_EQ(ledger.openStartMs(), c.open) << c.name;
        // Dropped spans and ignored times do not spoil the evidence in these cases.
        EXPECT_TRUE(ledger.evidenceReliable()) << c.name;
    }
}

// A ledger with `count` closed epochs of 10 ms each, 20 ms apart.
EchoCancellationEpochLedger ledgerWithClosed(int count) {
    EchoCancellationEpochLedger ledger;
    // Epoch i runs from 20 * i to 20 * i + 10, so 256 of them end at 5110 and the later times used
    // by the caller, from 6000 on, still move forwards.
    for (int i = 0; i < count; ++i) {
        ledger.observe(kOn, i * 20);
        ledger.observe(kOff, i * 20 + 10);
    }
    return ledger;
}

// The ledger holds at most 256 epochs, and the one being opened counts towards that limit. Rather
// than keep a partial list, it discards everything and stays unreliable.
TEST(EchoCancellationEpochLedgerTest, Bound256InvalidatesTheEvidence) {
    auto full = ledgerWithClosed(256);
    EXPECT_EQ(full.completed().size(), 256u);
    EXPECT_EQ(full.snapshot(100000).size(), 256u);

    // The overflow is reported when the 257th epoch opens, not when it would close, so no start is
    // recorded for it.
    EXPECT_EQ(full.observe(kOn, 6000), Transition::evidenceInvalidated());
    EXPECT_FALSE(full.evidenceReliable());
    EXPECT_TRUE(full.completed().empty());
    EXPECT_FALSE(full.openStartMs().has_value());
    // Once invalidated, the ledger answers unchanged to further decisions, so the invalidation is
    // announced a single time by observe.
    EXPECT_EQ(full.observe(kOn, 7000), Transition::unchanged());
    EXPECT_EQ(full.observe(kOff, 8000), Transition::unchanged());
    EXPECT_TRUE(full.snapshot(9000).empty());
    EXPECT_TRUE(full.finish(9000).empty());
    EXPECT_FALSE(full.evidenceReliable());

    // With 255 closed there is room for one more: the snapshot at 6500 adds the open epoch as 6000
    // to 6500, which makes 256 without breaking the limit.
    auto almost = ledgerWithClosed(255);
    EXPECT_EQ(almost.observe(kOn, 6000), Transition::opened(6000));
    EXPECT_EQ(almost.snapshot(6500).size(), 256u);
    const auto finished = almost.finish(7000);
    EXPECT_EQ(finished.size(), 256u);
    EXPECT_EQ(finished.back(), (EchoCancellationEpoch{6000, 7000}));
    EXPECT_TRUE(almost.evidenceReliable());
    EXPECT_FALSE(almost.openStartMs().has_value());
}

TEST(EchoCancellationEpochLedgerTest, SnapshotAndFinish) {
    EchoCancellationEpochLedger ledger;
    ledger.observe(kOn, 1000);
    ledger.observe(kOff, 4000);
    ledger.observe(kOn, 5000);
    // A copy taken beforehand shows that snapshots leave the ledger as it was, so they can be
    // taken at any moment while an epoch is open.
    const auto before = ledger;
    // The snapshot ends the open epoch at the given time in its result only. At 6000 that adds
    // 5000 to 6000, while at 5000 the span would be empty and at 4000 reversed, so both leave it
    // out.
    EXPECT_EQ(ledger.snapshot(6000), (Epochs{{1000, 4000}, {5000, 6000}}));
    EXPECT_EQ(ledger.snapshot(5000), (Epochs{{1000, 4000}}));
    EXPECT_EQ(ledger.snapshot(4000), (Epochs{{1000, 4000}}));
    EXPECT_EQ(ledger, before);

    // Unlike a snapshot, finish really closes the ledger's open epoch.
    EXPECT_EQ(ledger.finish(9000), (Epochs{{1000, 4000}, {5000, 9000}}));
    EXPECT_FALSE(ledger.openStartMs().has_value());

    EchoCancellationEpochLedger late;
    late.observe(kOn, 5000);
    // Finishing at the very start time yields no epoch, yet the open start must still be cleared.
    EXPECT_TRUE(late.finish(5000).empty());
    EXPECT_FALSE(late.openStartMs().has_value());
}

TEST(EchoCancellationEpochLedgerTest, InvalidateIsFinalAndRepeatable) {
    EchoCancellationEpochLedger ledger;
    ledger.observe(kOn, 1000);
    ledger.observe(kOff, 2000);
    ledger.observe(kOn, 3000);
    EXPECT_EQ(ledger.invalidateEvidence(), Transition::evidenceInvalidated());
    // A direct repeat reports the invalidation again even though nothing is left to clear, whereas
    // observe afterwards reports unchanged.
    EXPECT_EQ(ledger.invalidateEvidence(), Transition::evidenceInvalidated());
    EXPECT_FALSE(ledger.evidenceReliable());
    EXPECT_TRUE(ledger.completed().empty());
    EXPECT_FALSE(ledger.openStartMs().has_value());
    EXPECT_EQ(ledger.observe(kOn, 4000), Transition::unchanged());
    EXPECT_TRUE(ledger.snapshot(5000).empty());
    EXPECT_TRUE(ledger.finish(5000).empty());
}

// An opening boundary takes the later of the two track positions and a closing boundary the
// earlier, so 12.5 and 12.0 seconds open at 12500 and close at 12000. Both tracks are checked
// before that choice, because otherwise a bad position could be hidden by the other track being
// selected.
TEST(EchoCancellationMediaCursorTest, EachTrackIsCheckedBeforeTheBoundaryChoosesOne) {
    using B = EchoCancellationMediaBoundary;
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        B boundary;
        double mic;
        double system;
        std::int64_t expected;
    };
    // An infinite position counts as unusable and gives 0, while a finite one too large to convert
    // gives the largest integer. The two must not be merged into one clamp.
    const Case cases[] = {
        {B::closing, 12.5, 12.0, 12000},
        {B::opening, 12.5, 12.0, 12500},
        // A track before its first persisted time, or with no usable position, gives 0 even
        // when the other track's value would be chosen.
        {B::opening, 12.5, -0.25, 0},
        {B::closing, -0.25, 12.0, 0},
        {B::opening, inf, 1.0, 0},
        {B::opening, nan, 1.0, 0},
        {B::closing, 1.0, -inf, 0},
        // 0 is kept.
        {B::opening, 0.0, 3.0, 3000},
        {B::closing, 0.0, 3.0, 0},
        // Whole milliseconds, rounded down.
        {B::closing, 0.0019, 1.0, 1},
        {B::opening, 1.0, 2.9999, 2999},
        // Past INT64_MAX / 1000 seconds the largest value; just below it still a product.
        {B::opening, 1.0, 1e16, largest},
        {B::opening, 9223372036854776.0, 1.0, largest},
        {B::opening, 9.2e15, 1.0, 9200000000000000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(echoCancellationMediaCursorMs(c.boundary, c.mic, c.system), c.expected)
            << (c.boundary == B::opening ? "opening " : "closing ") << c.mic << " " << c.system;
    }
}

// Validation accepts or rejects the list as a whole and returns it unchanged on success. Epochs
// must be in order, may touch but not overlap, and each must start at 0 or later and end after its
// start.
TEST(EchoCancellationEpochEvidenceTest, ValidateTable) {
    constexpr std::int64_t kBound = EchoCancellationEpochEvidence::maximumEndMs;
    // The bound is 576460752303423, so an accepted end multiplied by 16000 still fits in a signed
    // 64-bit integer.
    static_assert(kBound == std::numeric_limits<std::int64_t>::max() / 16000);
    Epochs wellFormed257;
    // Spans of 5 ms placed 10 ms apart break no other rule, so the count alone decides between the
    // 256 and the 257 case.
    for (std::int64_t i = 0; i < 257; ++i) wellFormed257.push_back({i * 10, i * 10 + 5});
    Epochs wellFormed256(wellFormed257.begin(), wellFormed257.end() - 1);
    struct Case {
        const char* name;
        Epochs epochs;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"empty", {}, true},
        {"touching", {{0, 10}, {10, 20}}, true},
        {"gap between", {{0, 10}, {30, 40}}, true},
        {"overlap", {{10, 20}, {15, 30}}, false},
        {"out of order", {{30, 40}, {0, 10}}, false},
        {"negative start", {{-5, 10}}, false},
        {"empty span", {{10, 10}}, false},
        {"reversed span", {{20, 10}}, false},
        {"end at the bound", {{0, kBound}}, true},
        {"end above the bound", {{0, kBound + 1}}, false},
        {"largest values", {{kBound - 1, kBound}}, true},
        {"256 epochs", wellFormed256, true},
        {"257 epochs", wellFormed257, false},
    };
    for (const auto& c : cases) {
        const auto result = EchoCancellationEpochEvidence::validate(c.epochs);
        EXPECT_EQ(result.has_value(), c.valid) << c.name;
        if (result) {
            EXPECT_EQ(*result, c.epochs) << c.name;
        }
    }
}

TEST(EchoCancellationEpochJsonTest, RoundTrip) {
    // The last end is exactly the validation bound, which shows that large integers survive the
    // text form without rounding.
    const Epochs epochs{{0, 10}, {1000, 4000}, {5000, 576460752303423}};
    const Json array = EchoCancellationEpochEvidence::jsonArray(epochs);
    EXPECT_EQ(array, Json::parse(R"([{"startMs":0,"endMs":10},{"startMs":1000,"endMs":4000},
                                     {"startMs":5000,"endMs":576460752303423}])"));
    const auto text = platform::json::dump(array);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(EchoCancellationEpochEvidence::fromJson(Json::parse(*text)), epochs);
    // An empty array is a valid list with no epochs, which differs from the missing value returned
    // for malformed input.
    EXPECT_EQ(EchoCancellationEpochEvidence::fromJson(Json::array()), Epochs{});
}

// Reading checks the form of the JSON, not the sense of the times: negative starts and reversed
// spans pass here and are left to validate. Both fields must be integer literals within the signed
// 64-bit range, so 1.0 and 1e3 fail although they are whole numbers. Extra keys and key order do
// not matter. The unsigned maximum 18446744073709551615 must be refused, since wrapping it would
// give -1.
TEST(EchoCancellationEpochJsonTest, ReadingIsStrict) {
    struct Case {
        const char* text;
        std::optional<EchoCancellationEpoch> expected;
    };
    const std::vector<Case> cases = {
        {R"({"startMs": 1, "endMs": 2})", EchoCancellationEpoch{1, 2}},
        {R"({"endMs": 2, "startMs": 1, "note": "x"})", EchoCancellationEpoch{1, 2}},
        {R"({"startMs": -3, "endMs": 2})", EchoCancellationEpoch{-3, 2}},
        {R"({"startMs": 9223372036854775807, "endMs": -9223372036854775808})",
         EchoCancellationEpoch{std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()}},
        {R"({"startMs": 1.0, "endMs": 2})", std::nullopt},
        {R"({"startMs": 1.5, "endMs": 2})", std::nullopt},
        {R"({"startMs": 1e3, "endMs": 2000})", std::nullopt},
        {R"({"startMs": "1", "endMs": 2})", std::nullopt},
        {R"({"startMs": true, "endMs": 2})", std::nullopt},
        {R"({"startMs": null, "endMs": 2})", std::nullopt},
        {R"({"startMs": 1})", std::nullopt},
        {R"({"endMs": 2})", std::nullopt},
        {R"({"startMs": 9223372036854775808, "endMs": 1})", std::nullopt},
        {R"({"startMs": 0, "endMs": 18446744073709551615})", std::nullopt},
        {R"({"startMs": 0, "endMs": 18446744073709551616})", std::nullopt},
        {R"({"startMs": -9223372036854775809, "endMs": 1})", std::nullopt},
        {R"([1, 2])", std::nullopt},
        {R"(12)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EchoCancellationEpoch::fromJson(Json::parse(c.text)), c.expected) << c.text;
    }
    // One bad element rejects the entire list instead of being skipped, and a string that merely
    // contains brackets is not an array.
    for (const char* list : {R"({"startMs": 1, "endMs": 2})", R"([{"startMs": 1, "endMs": 2}, 3])",
                             R"([{"startMs": 1, "endMs": 2.5}])", R"("[]")", "null"}) {
        EXPECT_FALSE(EchoCancellationEpochEvidence::fromJson(Json::parse(list)).has_value())
            << list;
    }
}

TEST(RawValueDeathTest, EnumerationOutsideItsCasesStopsTheProcess) {
    // This style runs the test binary afresh for the child process, which avoids forking in the
    // middle of a process that may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message is matched against what the dying child writes to its error output, so its
    // wording is part of the test.
    EXPECT_DEATH((void)rawValue(static_cast<MicEchoCancellationReason>(42)),
                 "precondition failed: enumeration value without a raw token");
    EXPECT_DEATH((void)rawValue(static_cast<AudioTrackState>(-1)), "precondition failed");
}

}  // namespace
}  // namespace zelvar::audio
