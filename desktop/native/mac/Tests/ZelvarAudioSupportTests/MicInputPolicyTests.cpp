/*
 * Covers the vocabulary and decisions behind choosing a microphone: token spelling, whether to use
 * the call's endpoint or a default device, and whether an audio process belongs to a given call
 * application. The enums are checked in both directions and against near misses. The two decisions
 * are pure functions tested by table, so row order does not matter and each row stands alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelvarAudioSupport/MicInputPolicy.h"

namespace zelvar::audio {
namespace {

// Tokens of several words use underscores here, unlike the hyphenated failure-stage tokens, so the
// two styles cannot be swapped.
TEST(MicInputVocabularyTest, RawValuesRoundTrip) {
    const std::vector<std::pair<MicSelectionMode, std::string>> modes = {
        {MicSelectionMode::automatic, "automatic"}, {MicSelectionMode::manual, "manual"}};
    for (const auto& [value, raw] : modes) {
        EXPECT_EQ(rawValue(value), raw);
        EXPECT_EQ(fromRaw<MicSelectionMode>(raw), value);
    }
    const std::vector<std::pair<MicSelectionReason, std::string>> reasons = {
        {MicSelectionReason::callEndpoint, "call_endpoint"},
        {MicSelectionReason::systemDefault, "system_default"},
        {MicSelectionReason::manualDefault, "manual_default"}};
    for (const auto& [value, raw] : reasons) {
        EXPECT_EQ(rawValue(value), raw);
        EXPECT_EQ(fromRaw<MicSelectionReason>(raw), value);
    }
    const std::vector<std::pair<AudioInputTransport, std::string>> transports = {
        {AudioInputTransport::builtIn, "built_in"},
        {AudioInputTransport::bluetooth, "bluetooth"},
        {AudioInputTransport::usb, "usb"},
        {AudioInputTransport::wired, "wired"},
        {AudioInputTransport::unknown, "unknown"}};
    for (const auto& [value, raw] : transports) {
        EXPECT_EQ(rawValue(value), raw);
        EXPECT_EQ(fromRaw<AudioInputTransport>(raw), value);
    }
}

// Parsing neither trims nor folds case: a leading space, a trailing newline or a capital letter is
// enough for rejection.
TEST(MicInputVocabularyTest, NearMissTokensAreRejected) {
    for (const char* bad : {"built-in", "builtIn", "Built_In", "BLUETOOTH", " usb", ""}) {
        EXPECT_FALSE(fromRaw<AudioInputTransport>(bad).has_value()) << bad;
    }
    for (const char* bad : {"call-endpoint", "callEndpoint", "system_default "}) {
        EXPECT_FALSE(fromRaw<MicSelectionReason>(bad).has_value()) << bad;
    }
    for (const char* bad : {"Automatic", "auto", "manual\n"}) {
        EXPECT_FALSE(fromRaw<MicSelectionMode>(bad).has_value()) << bad;
    }
}

// The call endpoint is chosen only in automatic mode, during a call, with exactly one candidate.
// Zero, several or a negative count fall back to the system default. Manual mode gives the manual
// default whatever the call state and count are.
TEST(MicEndpointResolutionPolicyTest, DecisionTable) {
    using D = MicEndpointResolutionDecision;
    struct Case {
        MicSelectionMode mode;
        bool call;
        std::int64_t count;
        D expected;
    };
    const auto callEndpoint = D::callEndpoint();
    const auto systemDefault = D::defaultSnapshot(MicSelectionReason::systemDefault);
    const auto manualDefault = D::defaultSnapshot(MicSelectionReason::manualDefault);
    const std::vector<Case> cases = {
        {MicSelectionMode::automatic, true, 1, callEndpoint},
        {MicSelectionMode::automatic, true, 0, systemDefault},
        {MicSelectionMode::automatic, true, 2, systemDefault},
        {MicSelectionMode::automatic, true, -1, systemDefault},
        {MicSelectionMode::automatic, false, 1, systemDefault},
        {MicSelectionMode::manual, true, 1, manualDefault},
        {MicSelectionMode::manual, false, 0, manualDefault},
        {MicSelectionMode::manual, true, 3, manualDefault},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MicEndpointResolutionPolicy::decide(c.mode, c.call, c.count), c.expected)
            << rawValue(c.mode) << " call=" << c.call << " count=" << c.count;
    }
    // Equality has to include the reason. If two default snapshots compared equal regardless of
    // it, the table above could not tell the automatic rows from the manual ones.
    EXPECT_NE(systemDefault, manualDefault);
    EXPECT_NE(callEndpoint, systemDefault);
}

// A process matches when its identifier equals the call's or continues it after a dot. The dot
// matters: "com.example.calls2.helper" belongs to "com.example.calls2", but
// "com.example.calls2helper" is a different application. Matching runs one way only, so a shorter
// process identifier does not match a longer call identifier, and case and spaces count.
TEST(CallProcessMatcherTest, MatchTable) {
    struct Case {
        const char* process;
        const char* call;
        bool expected;
    };
    // The WebKit exception needs the prefix "com.apple.WebKit." with its final dot and a call
    // identifier of exactly "com.apple.Safari". The row pairing "com.apple.WebKit.GPU" with
    // "com.apple.WebKit" passes through the ordinary dot rule instead.
    const std::vector<Case> cases = {
        {"org.example.meet", "org.example.meet", true},
        {"com.example.calls2.helper", "com.example.calls2", true},
        {"com.example.calls2helper", "com.example.calls2", false},
        {"com.example.calls", "com.example.calls2", false},
        {"com.example.calls2.", "com.example.calls2", true},
        {"ORG.EXAMPLE.MEET", "org.example.meet", false},
        {" org.example.meet", "org.example.meet", false},
        // Web-content processes count only for the Safari browser.
        {"com.apple.WebKit.GPU", "com.apple.Safari", true},
        {"com.apple.WebKit.WebContent", "com.apple.Safari", true},
        {"com.apple.WebKit.GPU", "org.example.browser", false},
        {"com.apple.WebKit.GPU", "com.apple.safari", false},
        {"com.apple.WebKit", "com.apple.Safari", false},
        {"com.apple.webkit.GPU", "com.apple.Safari", false},
        {"com.apple.Safari.SafeBrowsing", "com.apple.Safari", true},
        {"com.apple.WebKit.GPU", "com.apple.WebKit", true},
        // An empty call identifier matches only an empty one or one that begins with a dot.
        {"", "", true},
        {".helper", "", true},
        {"org.example.meet", "", false},
        {"", "org.example.meet", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CallProcessMatcher::matches(c.process, c.call), c.expected)
            << "process='" << c.process << "' call='" << c.call << "'";
    }
}

}  // namespace
}  // namespace zelvar::audio
