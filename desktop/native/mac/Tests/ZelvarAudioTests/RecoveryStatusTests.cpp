/*
 * Checks how a recovery status in JSON is decoded and then turned, together with an offline
 * command, into the inputs of a mixdown recovery. One table settles which texts decode at all. The
 * other test feeds status text to recoveryInputs and compares the epochs, the source plan, the
 * sparse time and the expected duration that come out. Both start from one complete status, so its
 * numbers and the expected values must change together.
 */
#include <gtest/gtest.h>

#include "ZelvarAudio/RecoveryStatus.h"

using namespace zelvar::audio;
using namespace zelvar::audio::recorder;

namespace {

// The file name is fixed because no expectation here looks at it; only the kind and the expected
// duration vary.
OfflineCommand command(OfflineCommandKind kind, std::optional<double> expected = std::nullopt) {
    return OfflineCommand{kind, "a.m4a", expected};
}

// Millisecond values here reappear converted below: preservedSparseTimelineMs 1500 is expected as
// 1.5 seconds. No expectation reads "state"; it shows that a further key does not stop decoding.
const char* kFullStatus = R"({
  "echoCancellationEvidenceReliable": true,
  "echoCancellationEpochs": [{"startMs": 1000, "endMs": 5000}, {"startMs": 7000, "endMs": 9000}],
  "audioTracks": {"system": {"acceptedSampleFrames": 480000, "acceptedDurationMs": 10000},
                  "mic": {"acceptedSampleFrames": 160000, "acceptedDurationMs": 10000}},
  "systemSyntheticMuxDurationMs": 250,
  "preservedSparseTimelineMs": 1500,
  "state": "finalized"
})";

}  // namespace

// A missing or null key is accepted, but a present value of the wrong type fails the whole decode,
// even deep inside a track. Millisecond fields take whole numbers only, so 1.5 and 2.5 are
// refused.
TEST(RecoveryStatus, DecodingIsStrictPerFieldAndLenientPerKey) {
    const struct {
        const char* json;
        bool decodes;
    } cases[] = {
        {kFullStatus, true},
        {"{}", true},
        {R"({"audioTracks": null, "echoCancellationEpochs": null})", true},
        {R"({"audioTracks": {"mic": null}})", true},
        {"[]", false},
        {"not json", false},
        {R"({"echoCancellationEvidenceReliable": "yes"})", false},
        {R"({"echoCancellationEpochs": [{"startMs": 1.5, "endMs": 2}]})", false},
        {R"({"audioTracks": {"system": {"acceptedSampleFrames": "480000"}}})", false},
        {R"({"audioTracks": {"system": 5}})", false},
        {R"({"audioTracks": []})", false},
        {R"({"systemSyntheticMuxDurationMs": 2.5})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecoveryStatus::decode(c.json).has_value(), c.decodes) << c.json;
    }
}

TEST(RecoveryStatus, InputsForEachCommand) {
    // The third number is the synthetic duration: the status's 250 belongs to the system source
    // alone, and the microphone gets 0.
    const AudioMixdownSourcePlan fullPlan{{480000, 10000, 250},
                                          AudioMixdownSourceEvidence{160000, 10000, 0}};
    const std::vector<EchoCancellationEpoch> epochs = {{1000, 5000}, {7000, 9000}};

    // The 90.5 comes from the command, not from the status, and must pass through unchanged.
    auto aec = recoveryInputs(command(OfflineCommandKind::recoverMixdownAEC, 90.5), kFullStatus);
    EXPECT_EQ(aec.epochs, epochs);
    EXPECT_EQ(aec.plan, fullPlan);
    EXPECT_DOUBLE_EQ(aec.preservedSparseSeconds, 1.5);
    EXPECT_EQ(aec.expectedDurationSeconds, 90.5);

    // Only the echo-cancelling recovery takes the epochs.
    auto plain = recoveryInputs(command(OfflineCommandKind::recoverMixdown), kFullStatus);
    EXPECT_TRUE(plain.epochs.empty());
    EXPECT_EQ(plain.plan, fullPlan);

    // No status file: no plan, no epochs, no sparse timeline.
    auto none = recoveryInputs(command(OfflineCommandKind::recoverMixdownAEC), std::nullopt);
    EXPECT_TRUE(none.epochs.empty());
    EXPECT_FALSE(none.plan.has_value());
    EXPECT_EQ(none.preservedSparseSeconds, 0);

    // Epochs need an explicit true for reliability and must not overlap: 3 lies before the end at
    // 5. A microphone entry without its frame count costs the whole plan, not just the microphone
    // part.
    const struct {
        const char* name;
        const char* json;
        bool epochs;
        std::optional<AudioMixdownSourcePlan> plan;
    } cases[] = {
        {"unreliable evidence",
         R"({"echoCancellationEvidenceReliable": false, "echoCancellationEpochs": [{"startMs": 1, "endMs": 2}]})",
         false, std::nullopt},
        {"evidence reliability absent",
         R"({"echoCancellationEpochs": [{"startMs": 1, "endMs": 2}]})", false, std::nullopt},
        {"overlapping epochs fail their check",
         R"({"echoCancellationEvidenceReliable": true, "echoCancellationEpochs": [{"startMs": 1, "endMs": 5}, {"startMs": 3, "endMs": 9}]})",
         false, std::nullopt},
        {"reliable without epochs", R"({"echoCancellationEvidenceReliable": true})", false,
         std::nullopt},
        {"system only, synthetic absent",
         R"({"audioTracks": {"system": {"acceptedSampleFrames": 48000, "acceptedDurationMs": 1000}}})",
         false, AudioMixdownSourcePlan{{48000, 1000, 0}, std::nullopt}},
        {"system lacks a count", R"({"audioTracks": {"system": {"acceptedSampleFrames": 48000}}})",
         false, std::nullopt},
        {"microphone lacks a count",
         R"({"audioTracks": {"system": {"acceptedSampleFrames": 48000, "acceptedDurationMs": 1000}, "mic": {"acceptedDurationMs": 5}}})",
         false, std::nullopt},
        {"wrong type anywhere drops the whole status",
         R"({"audioTracks": {"system": {"acceptedSampleFrames": 48000, "acceptedDurationMs": 1000}}, "systemSyntheticMuxDurationMs": "250"})",
         false, std::nullopt},
    };
    for (const auto& c : cases) {
        // The command is the kind that does take epochs, so an empty list here is due to the
        // status text alone.
        const auto inputs = recoveryInputs(command(OfflineCommandKind::recoverMixdownAEC), c.json);
        EXPECT_EQ(!inputs.epochs.empty(), c.epochs) << c.name;
        EXPECT_EQ(inputs.plan, c.plan) << c.name;
    }
}
