/*
 * Checks the text tokens of two failure-stage enums and the rule that picks a candidate stage from
 * two flags. Each table is walked in step with the enum's case list, so it fixes the order and
 * number of cases as well as their spelling. Tokens are converted both ways, and near misses must
 * yield no value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelvarAudioSupport/MicFailureStage.h"

namespace zelvar::audio {
namespace {

// The terminal code is the raw token wrapped as "startup-" + raw + "-recovery-exhausted", so
// "warmup-failed" becomes "startup-warmup-failed-recovery-exhausted".
TEST(MicStartupFailureStageTest, TokensAndTerminalCodes) {
    struct Case {
        MicStartupFailureStage stage;
        std::string raw;
        std::string terminal;
    };
    const std::vector<Case> cases = {
        {MicStartupFailureStage::setupFailed, "setup-failed",
         "startup-setup-failed-recovery-exhausted"},
        {MicStartupFailureStage::engineStartFailed, "engine-start-failed",
         "startup-engine-start-failed-recovery-exhausted"},
        {MicStartupFailureStage::warmupFailed, "warmup-failed",
         "startup-warmup-failed-recovery-exhausted"},
    };
    // This has to be an assertion that ends the test, because the loop below indexes the case list
    // by table position. It also fails when a stage is added without a row here.
    ASSERT_EQ(allCases<MicStartupFailureStage>().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allCases<MicStartupFailureStage>()[i], c.stage);
        EXPECT_EQ(rawValue(c.stage), c.raw);
        EXPECT_EQ(fromRaw<MicStartupFailureStage>(c.raw), c.stage);
        EXPECT_EQ(terminalCode(c.stage), c.terminal);
    }
    // Enumerator names, underscores, shortened forms and a partly wrapped token are all rejected,
    // so parsing needs the exact raw text.
    for (const char* bad : {"setupFailed", "setup_failed", "startup-setup-failed", "", "warmup"}) {
        EXPECT_FALSE(fromRaw<MicStartupFailureStage>(bad).has_value()) << bad;
    }
}

// The physicalStart token is "engine-start-failed", without the "candidate-" prefix of the other
// two. It is the same text as the startup enum's engineStartFailed, so the token alone does not
// tell which enum it came from.
TEST(MicCandidateFailureStageTest, TokensAndDecision) {
    const std::vector<std::pair<MicCandidateFailureStage, std::string>> tokens = {
        {MicCandidateFailureStage::setup, "candidate-setup-failed"},
        {MicCandidateFailureStage::admission, "candidate-admission-failed"},
        {MicCandidateFailureStage::physicalStart, "engine-start-failed"},
    };
    ASSERT_EQ(allCases<MicCandidateFailureStage>().size(), tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& [stage, raw] = tokens[i];
        EXPECT_EQ(allCases<MicCandidateFailureStage>()[i], stage);
        EXPECT_EQ(rawValue(stage), raw);
        EXPECT_EQ(fromRaw<MicCandidateFailureStage>(raw), stage);
    }
    for (const char* bad : {"setup", "physicalStart", "candidate-engine-start-failed", ""}) {
        EXPECT_FALSE(fromRaw<MicCandidateFailureStage>(bad).has_value()) << bad;
    }
    struct Case {
        bool resourceConstructed;
        bool physicalStartEntered;
        MicCandidateFailureStage expected;
    };
    // Having entered the physical start decides the stage by itself, even in the last row where no
    // resource was constructed. Only when it was not entered does the resource flag choose between
    // admission and setup.
    const std::vector<Case> cases = {
        {false, false, MicCandidateFailureStage::setup},
        {true, false, MicCandidateFailureStage::admission},
        {true, true, MicCandidateFailureStage::physicalStart},
        {false, true, MicCandidateFailureStage::physicalStart},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decideMicCandidateFailureStage(c.resourceConstructed, c.physicalStartEntered),
                  c.expected)
            << c.resourceConstructed << " " << c.physicalStartEntered;
    }
}

}  // namespace
}  // namespace zelvar::audio
