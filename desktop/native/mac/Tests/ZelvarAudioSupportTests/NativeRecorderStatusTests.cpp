/*
 * Pins down the text and JSON that describe a failed or finished native recording. Enum tokens are
 * checked first, then the startup error and failure values built from them, and last the
 * serializer that merges a failure and a timing into a caller's payload. The tokens and key names
 * are compared literally, so renaming one, or reordering an enum's cases, fails here. Most JSON is
 * compared after parsing, which leaves key order free, while a few text searches check compactness
 * and number format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/NativeRecorderStatus.h"

namespace zelvar::audio {
namespace {

using Json = platform::json::Value;
using platform::PlatformError;
using Stage = NativeRecordingStartupStage;
using Code = NativeRecordingStartupErrorCode;
using Encoder = NativeRecordingStartupEncoderState;
using Source = NativeRecordingStartupSourceState;
using Outcome = NativeFinalizationCompositionOutcome;
using Reason = NativeRecorderTerminalReason;

// Collects the tokens in the order allCases gives and, on the way, checks that each one converts
// back to the value it came from. Two cases sharing a token would fail here, since one text cannot
// convert back to both. The enum type must be named by the caller because it cannot be deduced;
// "unknown", for instance, is a token of three different enums.
template <typename Enum>
std::vector<std::string> rawTokens() {
    std::vector<std::string> tokens;
    for (const Enum value : allCases<Enum>()) {
        tokens.emplace_back(rawValue(value));
        EXPECT_EQ(fromRaw<Enum>(tokens.back()), value) << tokens.back();
    }
    return tokens;
}

TEST(NativeRecorderStatusVocabularyTest, AllCasesInDeclaredOrderWithTheirTokens) {
    EXPECT_EQ(rawTokens<Reason>(),
              (std::vector<std::string>{"no-audio-source-unavailable",
                                        "startup-blocked-before-system-attempt",
                                        "source-duration-outlier"}));
    EXPECT_EQ(
        rawTokens<Stage>(),
        (std::vector<std::string>{"status_journal_prepare", "sidecar_spawn", "avassetwriter_create",
                                  "avassetwriter_start_session", "encoder_ack_wait", "unknown"}));
    EXPECT_EQ(rawTokens<Code>(),
              (std::vector<std::string>{"osstatus-error", "writer-start-failed", "spawn-failed",
                                        "status-io-failed", "timeout", "cancelled", "process-exit",
                                        "unknown-error"}));
    EXPECT_EQ(rawTokens<Encoder>(),
              (std::vector<std::string>{"not-created", "preparing", "recording", "unknown"}));
    EXPECT_EQ(rawTokens<Source>(),
              (std::vector<std::string>{"ready", "failed", "not-started", "unknown"}));
    EXPECT_EQ(rawTokens<Outcome>(), (std::vector<std::string>{"skipped", "completed", "failed"}));
}

TEST(NativeRecorderStatusVocabularyTest, BuildingFromTextIsExact) {
    EXPECT_EQ(fromRaw<Code>("timeout"), Code::timeout);
    // Matching does no trimming and no case folding, and the empty string is refused instead of
    // falling back to a default case.
    for (const char* bad : {"Timeout", "TIMEOUT", " timeout", "timeout ", "time-out", ""}) {
        EXPECT_FALSE(fromRaw<Code>(bad).has_value()) << "'" << bad << "'";
    }
    // The separator belongs to the token: stages are spelled with underscores and terminal reasons
    // with hyphens, so swapping one for the other matches nothing.
    EXPECT_FALSE(fromRaw<Stage>("status-journal-prepare").has_value());
    EXPECT_FALSE(fromRaw<Reason>("no_audio_source_unavailable").has_value());
    EXPECT_FALSE(fromRaw<Outcome>("Completed").has_value());
}

TEST(NativeRecordingStartupErrorTest, ClassifyTable) {
    struct Case {
        const char* name;
        PlatformError error;
        Code defaultCode;
        bool allowOverride;
        Code expected;
    };
    const PlatformError osStatus(platform::domains::kOSStatus, -10868, "format not supported");
    const PlatformError cocoa(platform::domains::kCocoa, 4, "no such file");
    // The default code survives unless two conditions hold together: the override is allowed and
    // the error's domain is exactly the OSStatus one. Then the default is replaced whatever it
    // was, a timeout included. The last row has the same letters in lower case and keeps its
    // default.
    const std::vector<Case> cases = {
        {"override off keeps default", osStatus, Code::writerStartFailed, false,
         Code::writerStartFailed},
        {"override on with OSStatus", osStatus, Code::writerStartFailed, true, Code::osstatusError},
        {"override on replaces any default", osStatus, Code::timeout, true, Code::osstatusError},
        {"override on, other domain", cocoa, Code::statusIOFailed, true, Code::statusIOFailed},
        {"domain compared exactly",
         {"nsosstatuserrordomain", 1},
         Code::cancelled,
         true,
         Code::cancelled},
    };
    for (const auto& c : cases) {
        const auto classified = NativeRecordingStartupError::classify(
            c.error, Stage::avassetwriterStartSession, c.defaultCode, Encoder::preparing,
            c.allowOverride);
        // classify takes no source states, so both sources are reported as not started. The stage
        // and the encoder state pass through as given, and the original error stays attached, so
        // its description can still be shown.
        EXPECT_EQ(classified.startupFailure,
                  NativeRecordingStartupFailure(Stage::avassetwriterStartSession, c.expected,
                                                Encoder::preparing, Source::notStarted,
                                                Source::notStarted))
            << c.name;
        EXPECT_EQ(classified.underlyingError, c.error) << c.name;
        EXPECT_EQ(classified.description(), c.error.description) << c.name;
    }
}

TEST(FirstNativeRecordingFailureTest, FirstFailureWins) {
    FirstNativeRecordingFailure first;
    EXPECT_FALSE(first.value.has_value());
    const NativeRecordingFailure a("writer failed", std::nullopt, std::nullopt);
    const NativeRecordingFailure b("later", Reason::sourceDurationOutlier, std::nullopt);
    // The return value tells whether this call stored its failure. Once one is held, later calls
    // are refused, even with a failure equal to the stored one, so a repeated report cannot look
    // like the first.
    EXPECT_TRUE(first.record(a));
    EXPECT_FALSE(first.record(b));
    EXPECT_FALSE(first.record(a));
    EXPECT_EQ(first.value, a);
}

TEST(NativeRecordingStartupFailureTest, JsonObjectHasEightKeysAndNeverClaimsAcceptance) {
    // The two source states differ on purpose: a swap of the microphone and system arguments would
    // show up in the JSON. The encoder state is "recording", and encoderAccepted is still false,
    // so that flag does not follow the state.
    const NativeRecordingStartupFailure failure(Stage::encoderAckWait, Code::timeout,
                                                Encoder::recording, Source::ready, Source::failed);
    EXPECT_EQ(failure.jsonObject(), Json::parse(R"({
        "version": 1, "platform": "macos", "stage": "encoder_ack_wait", "errorCode": "timeout",
        "encoderState": "recording", "micState": "ready", "systemState": "failed",
        "encoderAccepted": false})"));
}

TEST(NativeFinalizationTimingTest, JsonObjectKeepsAbsentValuesAsNull) {
    // Only the first time is required by this test's object; the four absent values must still
    // appear as null keys, so a reader can tell "not reached" from an object of another shape.
    const NativeFinalizationTiming sparse(1200, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt);
    EXPECT_EQ(sparse.jsonObject(), Json::parse(R"({
        "contractVersion": 1, "clock": "mach-continuous-monotonic-ms", "sourcesFencedAtMs": 1200,
        "inputsFinishedAtMs": null, "writerFinishedAtMs": null, "nativeFinalizedAtMs": null,
        "compositionOutcome": null})"));

    // The largest int64 needs 63 bits, more than the 53 a double holds exactly. A detour through
    // floating point would change the value, so the number's type is checked as well as its value.
    const NativeFinalizationTiming full(std::numeric_limits<std::int64_t>::max(), 1300, 1400, 1500,
                                        Outcome::completed);
    const Json object = full.jsonObject();
    EXPECT_EQ(object.size(), 7u);
    EXPECT_TRUE(object["sourcesFencedAtMs"].is_number_integer());
    EXPECT_EQ(object["sourcesFencedAtMs"].get<std::int64_t>(),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(object["nativeFinalizedAtMs"], 1500);
    EXPECT_EQ(object["compositionOutcome"], "completed");
}

TEST(NativeRecorderStatusSerializerTest, OwnedKeysTable) {
    // The payload already contains the four keys the serializer owns, filled with stale values,
    // next to three keys that belong to the caller.
    const Json payload = Json::parse(R"({
        "state": "error", "ts": 1765000000, "writerCompleted": true,
        "errorMessage": "stale", "terminalReason": "stale", "startupFailure": {"stale": 1},
        "finalizationTiming": "stale"})");
    const Json base = Json::parse(R"({"state": "error", "ts": 1765000000,
                                      "writerCompleted": true})");
    const NativeRecordingStartupFailure startup(Stage::avassetwriterCreate, Code::writerStartFailed,
                                                Encoder::recording, Source::notStarted,
                                                Source::notStarted);
    const NativeFinalizationTiming timing(10, std::nullopt, 20, std::nullopt, Outcome::skipped);

    struct Case {
        const char* name;
        std::optional<NativeRecordingFailure> failure;
        std::optional<NativeFinalizationTiming> timing;
        Json expectedAdded;
    };
    // Owned keys are removed first and then added back only from the arguments. The first row
    // shows why removal matters: with no failure and no timing the stale entries must vanish, not
    // survive. In the second row only errorMessage returns, because the failure has neither a
    // reason nor startup details.
    const std::vector<Case> cases = {
        {"nothing owned", std::nullopt, std::nullopt, Json::object()},
        {"message only", NativeRecordingFailure("disk full", std::nullopt, std::nullopt),
         std::nullopt, Json{{"errorMessage", "disk full"}}},
        {"all failure keys",
         NativeRecordingFailure("no audio", Reason::noAudioSourceUnavailable, startup),
         std::nullopt,
         Json{{"errorMessage", "no audio"},
              {"terminalReason", "no-audio-source-unavailable"},
              {"startupFailure", startup.jsonObject()}}},
        {"timing only", std::nullopt, timing, Json{{"finalizationTiming", timing.jsonObject()}}},
        {"failure and timing",
         NativeRecordingFailure("outlier", Reason::sourceDurationOutlier, std::nullopt), timing,
         Json{{"errorMessage", "outlier"},
              {"terminalReason", "source-duration-outlier"},
              {"finalizationTiming", timing.jsonObject()}}},
    };
    for (const auto& c : cases) {
        const auto bytes = NativeRecorderStatusSerializer::data(payload, c.failure, c.timing);
        // An assertion, not an expectation, because the lines below read through the result, which
        // holds no text after a failure.
        ASSERT_TRUE(bytes.has_value()) << c.name;
        // The output must be one compact line. None of the strings used in the cases contains a
        // colon followed by a space, so finding that pair would mean the writer added padding.
        EXPECT_EQ(bytes->find('\n'), std::string::npos) << c.name;
        EXPECT_EQ(bytes->find(": "), std::string::npos) << c.name;
        // The expected object is the caller's three keys plus the row's additions. Comparing whole
        // objects also catches a key that should have been left out.
        Json expected = base;
        expected.update(c.expectedAdded);
        EXPECT_EQ(Json::parse(*bytes), expected) << c.name;
    }
    // The caller's payload is never changed.
    EXPECT_EQ(payload["errorMessage"], "stale");
}

TEST(NativeRecorderStatusSerializerTest, NestedObjectsAndIntegerTypes) {
    // A failure without a terminal reason but with startup details shows that the two are
    // independent: the nested object is written while the terminalReason key is left out
    // altogether, not set to null.
    const NativeRecordingStartupFailure startup(Stage::encoderAckWait, Code::timeout,
                                                Encoder::recording, Source::ready, Source::ready);
    const auto bytes = NativeRecorderStatusSerializer::data(
        Json::object(), NativeRecordingFailure("m", std::nullopt, startup),
        NativeFinalizationTiming(5, 6, 7, 8, Outcome::failed));
    ASSERT_TRUE(bytes.has_value());
    const Json parsed = Json::parse(*bytes);
    EXPECT_FALSE(parsed.contains("terminalReason"));
    EXPECT_EQ(parsed["startupFailure"].size(), 8u);
    EXPECT_EQ(parsed["startupFailure"]["encoderAccepted"], false);
    EXPECT_TRUE(parsed["finalizationTiming"]["writerFinishedAtMs"].is_number_integer());
    EXPECT_TRUE(parsed["finalizationTiming"]["contractVersion"].is_number_integer());
    // The comma right after the 1 makes the search strict about the text: 1.0 would not match. It
    // also relies on another key following contractVersion in the output.
    EXPECT_NE(bytes->find("\"contractVersion\":1,"), std::string::npos);
}

TEST(NativeRecorderStatusSerializerTest, WriterFailuresAreReported) {
    // JSON has no way to write NaN, so the serializer must return an error instead of text. The
    // code is compared to show that the refusal comes from the number and not from some other
    // failure.
    const Json nonFinite = Json{{"level", std::nan("")}};
    const auto refused =
        NativeRecorderStatusSerializer::data(nonFinite, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, platform::json::kNonFiniteNumberCode);

    // An array is valid JSON but has no keys to remove or add, so it is refused even though there
    // is nothing to merge in.
    const auto notObject =
        NativeRecorderStatusSerializer::data(Json::array({1, 2}), std::nullopt, std::nullopt);
    EXPECT_FALSE(notObject.has_value());
}

}  // namespace
}  // namespace zelvar::audio
