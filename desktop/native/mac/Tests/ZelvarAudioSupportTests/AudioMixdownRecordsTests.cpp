/*
 * Checks the small value rules that surround a mixdown: when a source plan is coherent, when two
 * plans are equal, and how a mixdown result is sorted into a recovery disposition. The inputs are
 * built by hand, so nothing here opens audio. The failure codes are compared as text, which makes
 * their exact spelling part of the rule.
 */
#include <gtest/gtest.h>

#include "ZelvarAudioSupport/AudioMixdownRecoveryPolicy.h"
#include "ZelvarAudioSupport/AudioMixdownResult.h"
#include "ZelvarAudioSupport/AudioMixdownSourcePlan.h"

using namespace zelvar::audio;

TEST(AudioMixdownSourcePlan, Coherence) {
    using E = AudioMixdownSourceEvidence;
    // Accepted frames and accepted milliseconds must be both positive or both zero, for the system
    // and for the microphone if there is one. One without the other is incoherent, and so are two
    // negative values, although they agree in sign.
    const struct {
        AudioMixdownSourcePlan plan;
        bool coherent;
    } cases[] = {
        {{E{48000, 1000, 0}, std::nullopt}, true},
        {{E{0, 0, 0}, std::nullopt}, true},
        {{E{48000, 0, 0}, std::nullopt}, false},
        {{E{0, 1000, 0}, std::nullopt}, false},
        {{E{48000, 1000, 0}, E{0, 5, 0}}, false},
        {{E{48000, 1000, 0}, E{0, 0, 600000}}, true},
        {{E{-48000, -1000, 0}, std::nullopt}, false},
        {{E{48000, 1000, 0}, E{-1, -1, 0}}, false},
        {{E{48000, 1000, -7}, E{16000, 1000, 99999}}, true},  // synthetic fill plays no part
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.plan.isCoherent(), c.coherent)
            << c.plan.system.acceptedSampleFrames << "/" << c.plan.system.acceptedDurationMs;
    }
    // Plans without a microphone are equal when their system evidence is.
    EXPECT_EQ((AudioMixdownSourcePlan{E{1, 2, 3}, std::nullopt}),
              (AudioMixdownSourcePlan{E{1, 2, 3}, std::nullopt}));
    // An absent microphone differs from one that is present with nothing accepted, so the two must
    // not be folded together.
    EXPECT_NE((AudioMixdownSourcePlan{E{1, 2, 3}, std::nullopt}),
              (AudioMixdownSourcePlan{E{1, 2, 3}, E{0, 0, 0}}));
}

TEST(AudioMixdownRecoveryPolicy, Classify) {
    // The outlier code decides before anything else, even with didMix set or a single track. After
    // that, an unmixed result with more than one track is invalidTrackCount whatever its code,
    // such as a stalled export. What remains goes to validateArtifact, including a result with no
    // tracks.
    const struct {
        bool didMix;
        std::int64_t trackCount;
        std::optional<std::string> code;
        AudioMixdownRecoveryDisposition expected;
    } cases[] = {
        {false, 2, std::nullopt, AudioMixdownRecoveryDisposition::invalidTrackCount},
        {false, 1, "no-usable-audio-source", AudioMixdownRecoveryDisposition::validateArtifact},
        {true, 2, "source-duration-outlier",
         AudioMixdownRecoveryDisposition::sourceDurationOutlier},
        {false, 1, "source-duration-outlier",
         AudioMixdownRecoveryDisposition::sourceDurationOutlier},
        {false, 2, "mixdown-export-stalled", AudioMixdownRecoveryDisposition::invalidTrackCount},
        {true, 2, std::nullopt, AudioMixdownRecoveryDisposition::validateArtifact},
        {false, 0, std::nullopt, AudioMixdownRecoveryDisposition::validateArtifact},
        {false, 3, "m4a-decode-failed-0", AudioMixdownRecoveryDisposition::invalidTrackCount},
    };
    for (const auto& c : cases) {
        AudioMixdownResult r;
        r.didMix = c.didMix;
        r.trackCount = c.trackCount;
        r.failureCode = c.code;
        EXPECT_EQ(AudioMixdownRecoveryPolicy::classify(r), c.expected)
            << c.didMix << " " << c.trackCount << " " << c.code.value_or("-");
    }
    EXPECT_STREQ(AudioMixdown::noUsableAudioSourceCode, "no-usable-audio-source");
}
