// The pure rules: marker records, the Globe restore rule, the insertion target and plan, the
// clipboard delivery, and the level arithmetic.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ZelvarDictationSupport/AudioLevel.h"
#include "ZelvarDictationSupport/InsertionPolicy.h"
#include "ZelvarDictationSupport/MarkerFile.h"
#include "ZelvarDictationSupport/MarkerStates.h"
#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/json.h"

namespace zelvar::dictation::testing {
namespace {

namespace json = platform::json;

// A marker is read only when it is a regular file of the running user; anything else is left
// alone and says why.
TEST(MarkerFile, OnlyARegularFileOfTheRunningUserIsRead) {
    const base::testing::TempDir dir("marker-file");
    const std::string own = dir.write("own.json", "{}");
    std::filesystem::create_symlink(own, dir.file("link.json"));
    std::filesystem::create_directory(dir.file("folder.json"));
    // The table passes the user id explicitly, so own.json can play another user's file through
    // `me + 1` with no chown and no root rights.
    const uid_t me = ::geteuid();
    // Index 0 means nothing is there, 1 something other than a regular file, 2 a regular file of
    // another user, 3 the text itself. The link points at a readable file of the right user and
    // still yields 1, so the link is judged and not its target.
    const struct {
        std::string path;
        uid_t runningUser;
        std::size_t kind;  // index in MarkerFile::Read
    } cases[] = {
        {dir.file("missing.json"), me, 0},
        {dir.file("link.json"), me, 1},
        {dir.file("folder.json"), me, 1},
        {own, me + 1, 2},
        {own, me, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MarkerFile::read(c.path, c.runningUser).index(), c.kind) << c.path;
    }
    // Without a second argument the running user is assumed. std::get throws if the result holds
    // another alternative, which also fails the test.
    EXPECT_EQ(std::get<std::string>(MarkerFile::read(own)), "{}");
}

TEST(MarkerStates, GlobeMarkersDecodeOnlyWhenCompleteAndOfVersionOne) {
    struct Case {
        const char* bytes;
        std::optional<GlobePreferenceState> expected;
    };
    // Member order is free and negative values are kept. Numbers must fit exactly: 4294967296 is
    // 2^32, which would become 0 if cut to 32 bits, and 2.5 would become 2, so both reject the
    // whole marker instead of restoring a wrong value.
    const std::vector<Case> cases = {
        {R"({"version":1,"originalValue":2,"keyExisted":true})", GlobePreferenceState{1, 2, true}},
        {R"({"keyExisted":false,"originalValue":-3,"version":1})",
         GlobePreferenceState{1, -3, false}},
        {R"({"version":2,"originalValue":2,"keyExisted":true})", std::nullopt},
        {R"({"version":1,"originalValue":2})", std::nullopt},
        {R"({"version":1,"originalValue":"2","keyExisted":true})", std::nullopt},
        {R"({"version":1,"originalValue":4294967296,"keyExisted":true})", std::nullopt},
        {R"({"version":1,"originalValue":2.5,"keyExisted":true})", std::nullopt},
        {R"([1,2,true])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GlobePreferenceState::decode(c.bytes), c.expected) << c.bytes;
}

TEST(MarkerStates, OutputMuteMarkersDecodeWithTheirOptionalMembers) {
    struct Case {
        const char* bytes;
        std::optional<OutputMuteState> expected;
    };
    // previousMuted and previousVolume may be absent, and the state then holds nullopt. A null in
    // their place is not the same as absence and rejects the marker, as do an unknown method, a
    // missing deviceUID and a version other than 1.
    const std::vector<Case> cases = {
        {R"({"version":1,"deviceUID":"spk","method":"mute","previousMuted":true})",
         OutputMuteState{1, "spk", OutputMuteMethod::mute, true, std::nullopt}},
        {R"({"version":1,"deviceUID":"spk","method":"volume","previousVolume":0.35})",
         OutputMuteState{1, "spk", OutputMuteMethod::volume, std::nullopt, 0.35f}},
        {R"({"version":1,"deviceUID":"spk","method":"volume"})",
         OutputMuteState{1, "spk", OutputMuteMethod::volume, std::nullopt, std::nullopt}},
        {R"({"version":1,"deviceUID":"spk","method":"loud"})", std::nullopt},
        {R"({"version":1,"method":"mute"})", std::nullopt},
        {R"({"version":0,"deviceUID":"spk","method":"mute"})", std::nullopt},
        {R"({"version":1,"deviceUID":"spk","method":"mute","previousMuted":null})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(OutputMuteState::decode(c.bytes), c.expected) << c.bytes;
}

TEST(MarkerStates, EncodingIsCompactAndLeavesAbsentMembersOut) {
    // Comparing the text itself pins the member order and the lack of spaces.
    EXPECT_EQ(GlobePreferenceState({1, 2, false}).encode(),
              R"({"version":1,"originalValue":2,"keyExisted":false})");
    // 0.35f is not exactly 0.35, so its printed digits are not compared. The text is parsed back,
    // and the round trip below asks for an equal float.
    const OutputMuteState volume{1, "spk", OutputMuteMethod::volume, std::nullopt, 0.35f};
    const json::Value object = json::Value::parse(volume.encode());
    EXPECT_FALSE(object.contains("previousMuted"));
    EXPECT_FLOAT_EQ(object["previousVolume"].get<float>(), 0.35f);
    EXPECT_EQ(OutputMuteState::decode(volume.encode()), volume);
}

// restore takes the current usage value and the marker's record. A current 0 means the suppression
// still stands, so the original 2 goes back; the second argument of writeBack is the opposite of
// keyExisted, true when the key has to be removed again. A current 3 means the value was changed
// since, so that choice stays and only the marker goes.
TEST(GlobeDecision, OnlyAnUnchangedSuppressionIsWrittenBack) {
    EXPECT_FALSE(GlobeDecision::shouldSuppress(0));
    EXPECT_TRUE(GlobeDecision::shouldSuppress(2));
    EXPECT_EQ(GlobeDecision::restore(0, {1, 2, true}), GlobeRestore::writeBack(2, false));
    EXPECT_EQ(GlobeDecision::restore(0, {1, 2, false}), GlobeRestore::writeBack(2, true));
    EXPECT_EQ(GlobeDecision::restore(3, {1, 2, true}), GlobeRestore::discardMarker());
}

TEST(InsertionPolicy, TargetFollowsWhoStartedListening) {
    const std::set<std::string> own{"zelvarapp.desktop", "com.github.Electron"};
    struct Case {
        bool fromPill;
        std::optional<std::string> now, atStart, expected;
    };
    // Without the pill the application in front now decides alone, and none in front means no
    // target even though com.b was there at the start. From the pill, an identifier in `own` or no
    // application at all falls back to the one at the start, which may itself be missing.
    const std::vector<Case> cases = {
        {false, "com.a", "com.b", "com.a"},
        {false, std::nullopt, "com.b", std::nullopt},
        {true, "com.a", "com.b", "com.a"},
        {true, "zelvarapp.desktop", "com.b", "com.b"},
        {true, "com.github.Electron", std::nullopt, std::nullopt},
        {true, std::nullopt, "com.b", "com.b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(insertionTargetBundleId(c.fromPill, c.now, c.atStart, own), c.expected)
            << c.fromPill << " " << c.now.value_or("-");
}

TEST(InsertionPolicy, PlanFromTheProbeAndTheTarget) {
    struct Case {
        FocusProbe probe;
        std::optional<std::string> target;
        InsertionPlan expected;
    };
    // A missing target wins over an editable field. With an unknown probe the Finder is only
    // copied to, while com.apple.finderx shows that the whole identifier is compared and not its
    // beginning.
    const std::vector<Case> cases = {
        {FocusProbe::editable, std::nullopt, InsertionPlan::copyOnly},
        {FocusProbe::editable, "com.a", InsertionPlan::paste},
        {FocusProbe::notEditable, "com.a", InsertionPlan::copyOnly},
        {FocusProbe::unknown, "com.apple.finder", InsertionPlan::copyOnly},
        {FocusProbe::unknown, "com.apple.finderx", InsertionPlan::pasteAndKeep},
        {FocusProbe::unknown, "com.a", InsertionPlan::pasteAndKeep},
    };
    for (const auto& c : cases)
        EXPECT_EQ(insertionPlan(c.probe, c.target), c.expected) << c.target.value_or("-");
}

// The paste callback of the test writes to this same log, so a single list shows the order of
// pasteboard calls and paste.
class RecordingPasteboard final : public TextPasteboard {
public:
    void clearContents() override { log.push_back("clear"); }
    void setString(const std::string& text) override { log.push_back("set " + text); }
    std::vector<std::string> log;
};

TEST(DictationClipboard, FillsThePasteboardThenPastesUnlessCopyOnly) {
    for (auto plan : {InsertionPlan::paste, InsertionPlan::pasteAndKeep, InsertionPlan::copyOnly}) {
        RecordingPasteboard pasteboard;
        DictationClipboard::deliver("hello", plan, pasteboard,
                                    [&] { pasteboard.log.push_back("paste"); });
        // Clearing and setting happen for all three plans, so with copyOnly the text is still on
        // the pasteboard for a paste by hand.
        std::vector<std::string> expected{"clear", "set hello"};
        if (plan != InsertionPlan::copyOnly) expected.push_back("paste");
        EXPECT_EQ(pasteboard.log, expected) << rawValue(plan);
    }
}

TEST(AudioLevelMeter, RmsAndMeterReadings) {
    // No samples read as 0; dividing by a count of zero would give NaN.
    EXPECT_EQ(AudioLevel::rms({}), 0.0f);
    // The plain mean of this wave is 0. Its squares are all 0.25, whose mean has the root 0.5.
    const std::vector<float> square{0.5f, -0.5f, 0.5f, -0.5f};
    EXPECT_FLOAT_EQ(AudioLevel::rms(square), 0.5f);
    struct Case {
        float rms, meter;
    };
    // The meter spreads -60 to 0 dBFS over 0 to 1: 0.01 is -40 dB, and (-40 + 60) / 60 is 1/3.
    // 0.0001 is -80 dB and is held at 0, 4.0 is about +12 dB and is held at 1. Zero and negative
    // input have no usable logarithm and read 0.
    for (const auto& c : std::vector<Case>{{0.0f, 0.0f},
                                           {-1.0f, 0.0f},
                                           {0.0001f, 0.0f},
                                           {0.001f, 0.0f},
                                           {0.01f, 1.0f / 3.0f},
                                           {0.1f, 2.0f / 3.0f},
                                           {1.0f, 1.0f},
                                           {4.0f, 1.0f}})
        EXPECT_NEAR(AudioLevel::meterValue(c.rms), c.meter, 1e-6) << c.rms;
}

TEST(AudioLevelMeter, DownmixAveragesChannelsOverTheFirstChannelsLength) {
    EXPECT_TRUE(AudioLevel::downmix({}).empty());
    EXPECT_EQ(AudioLevel::downmix({{0.1f, 0.2f}}), (std::vector<float>{0.1f, 0.2f}));
    const auto stereo = AudioLevel::downmix({{1.0f, 0.5f, 0.0f}, {0.0f, 0.5f, 1.0f}});
    EXPECT_EQ(stereo, (std::vector<float>{0.5f, 0.5f, 0.5f}));
    // A sample the shorter channel lacks counts as zero while the divisor stays 2, so the second
    // value is (1.0 + 0) / 2 = 0.5.
    EXPECT_EQ(AudioLevel::downmix({{1.0f, 1.0f}, {1.0f}}), (std::vector<float>{1.0f, 0.5f}));
}

}  // namespace
}  // namespace zelvar::dictation::testing
