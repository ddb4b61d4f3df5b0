// The Globe-key and output-mute owners against the simulated desktop and audio world: markers
// written before a change, settings put back from memory or from a marker, markers deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DictationWorld.h"
#include "ZelvarDictation/SettingOwners.h"
#include "zelvar/base/testing/temp_dir.h"

namespace zelvar::dictation::testing {
namespace {

using base::testing::TempDir;

// A file that cannot be opened reads as an empty string instead of failing here, so a missing
// marker shows up in the caller's comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each build() replaces the world and the owner, but the temporary folder lasts for the whole
// test. A marker left on disk by one pass of a loop would still be there for the next.
class GlobeKey : public ::testing::Test {
protected:
    // The value and the existence of its key are set separately because the setting can read 2
    // with no stored preference behind it, and a restore has to bring back either situation.
    void build(int value, bool keyExists) {
        world = std::make_unique<DictationWorld>(
            laptop({{"desktop", {{"fnUsage", {{"value", value}, {"keyExists", keyExists}}}}}}));
        globe = std::make_unique<GlobeKeyController>(*world->desktop, marker, log());
    }
    MarkerLog log() {
        return [this](const std::string& line) { logged.push_back(line); };
    }

    TempDir dir{"globe-key"};
    // The fixture does not create the "nested" folder: suppress() has to make it, and tests that
    // write a marker by hand create it first. The initializer uses `dir`, which must therefore
    // stay declared above it.
    const std::string marker = dir.file("nested/globe.json");
    std::unique_ptr<DictationWorld> world;
    std::unique_ptr<GlobeKeyController> globe;
    std::vector<std::string> logged;
};

TEST_F(GlobeKey, SuppressRecordsThenRestorePutsBackAndDeletesTheMarker) {
    struct Case {
        bool keyExists;
        std::optional<int> userValueWhileSuppressed;  // the user changes the setting meanwhile
        int valueAfter;
        bool keyAfter;
    };
    // All cases start at 2 and are suppressed to 0. The first gets its 2 back; the second had no
    // key, so the key must be gone again while the value still reads 2; in the third the user
    // picks 3 meanwhile, and restore must keep that 3.
    for (const auto& c : std::vector<Case>{
             {true, std::nullopt, 2, true}, {false, std::nullopt, 2, false}, {true, 3, 3, true}}) {
        build(2, c.keyExists);
        globe->suppress();
        EXPECT_EQ(world->desktop->fnUsageType(), 0);
        ASSERT_TRUE(globe->owned());
        // The marker has to hold the value from before the change, 2 and not 0, and whether the
        // key existed, since a later run has nothing else to restore from.
        EXPECT_EQ(GlobePreferenceState::decode(readFile(marker)),
                  (GlobePreferenceState{1, 2, c.keyExists}));
        // Recording again here would take the current 0 for the original value and lose the 2.
        globe->suppress();  // already held: nothing more
        EXPECT_EQ(world->journalOf({"fn-usage-set"}).size(), 1u);
        if (c.userValueWhileSuppressed)
            world->desktop->setFnUsageByUser(*c.userValueWhileSuppressed);

        globe->restore();
        EXPECT_FALSE(globe->owned());
        EXPECT_EQ(world->desktop->fnUsageType(), c.valueAfter);
        EXPECT_EQ(world->desktop->fnUsagePreferenceExists(), c.keyAfter);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

// With the setting already at 0 there is nothing to put back later, so suppress() takes no
// ownership and leaves no marker.
TEST_F(GlobeKey, NothingToSuppressAtZeroAndNothingChangesWithoutTheMarker) {
    build(0, true);
    globe->suppress();
    EXPECT_FALSE(globe->owned());
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(globe->currentValue(), 0);
    globe->restore();  // safe with nothing owned and no marker
    // Both kinds of change are checked, because a restore can either set the value or remove the
    // key.
    EXPECT_TRUE(world->journalOf({"fn-usage-set", "fn-usage-key-removed"}).empty());
}

// The new owner has nothing in memory, so only the marker can tell it what to restore. The setting
// starts at 0, as a run that ended while suppressing would leave it. An unknown version, a missing
// member and broken JSON must each leave that 0 alone, yet the marker is deleted in every case.
TEST_F(GlobeKey, AFreshOwnerRestoresFromAnEarlierRunsMarkerAndDropsInvalidOnes) {
    struct Case {
        std::string marker;
        bool restored;
    };
    for (const auto& c :
         std::vector<Case>{{R"({"version":1,"originalValue":2,"keyExisted":true})", true},
                           {R"({"version":2,"originalValue":2,"keyExisted":true})", false},
                           {R"({"version":1,"originalValue":2})", false},
                           {"{", false}}) {
        build(0, true);
        std::filesystem::create_directories(dir.file("nested"));
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // restore() reads it.
        std::ofstream(marker) << c.marker;
        globe->restore();
        EXPECT_EQ(world->desktop->fnUsageType(), c.restored ? 2 : 0) << c.marker;
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.marker;
    }
}

TEST_F(GlobeKey, AFailedMarkerWriteLeavesTheKeyAlone) {
    build(2, true);
    // A plain file named "nested" makes it impossible to create the marker's folder. suppress()
    // must then give up before touching the setting, or the original 2 would be changed with no
    // record of it.
    std::ofstream(dir.file("nested")) << "a file where the folder should be";
    globe->suppress();
    EXPECT_FALSE(globe->owned());
    EXPECT_EQ(world->desktop->fnUsageType(), 2);
}

// The world is built directly because build() has no parameter for availability. The marker is
// valid, but with no way to apply it restore() only deletes it.
TEST_F(GlobeKey, MissingTextInputFunctionsStillDeleteMarkers) {
    world = std::make_unique<DictationWorld>(
        laptop({{"desktop", {{"fnUsage", {{"available", false}, {"value", 0}}}}}}));
    globe = std::make_unique<GlobeKeyController>(*world->desktop, marker, log());
    EXPECT_EQ(globe->currentValue(), std::nullopt);
    std::filesystem::create_directories(dir.file("nested"));
    std::ofstream(marker) << R"({"version":1,"originalValue":2,"keyExisted":true})";
    globe->restore();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(world->journalOf({"fn-usage-set"}).empty());
}

TEST_F(GlobeKey, AMarkerPathThatIsALinkIsLeftAloneWithALogLine) {
    build(0, true);
    const std::string target = dir.file("target.json");
    const std::string valid = R"({"version":1,"originalValue":2,"keyExisted":true})";
    // The link's target holds a valid marker, so following the link would set the value to 2. A
    // value still at 0 shows that the content was not used, and both the link and its target must
    // survive.
    std::ofstream(target) << valid;
    std::filesystem::create_directories(dir.file("nested"));
    std::filesystem::create_symlink(target, marker);
    globe->restore();
    EXPECT_EQ(world->desktop->fnUsageType(), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(marker));
    EXPECT_EQ(readFile(target), valid);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(marker), std::string::npos);
}

class OutputMute : public ::testing::Test {
protected:
    void build(json::Value controls) {
        world = std::make_unique<DictationWorld>(laptop({{"outputControls", std::move(controls)}}));
        // The simulated outputs object serves as both of the muter's first two arguments. The log
        // callback is empty, so these tests observe no log lines.
        muter =
            std::make_unique<OutputMuter>(*world->outputs, *world->outputs, marker, MarkerLog{});
    }
    std::optional<platform::sim::OutputControlsWorld::Controls> speakers() const {
        return world->outputs->controls("spk");
    }

    TempDir dir{"output-mute"};
    const std::string marker = dir.file("mute.json");
    std::unique_ptr<DictationWorld> world;
    std::unique_ptr<OutputMuter> muter;
};

TEST_F(OutputMute, MuteControlIsPreferredAndPutBack) {
    // Output that was already muted is still written once and owned, and restore must leave it
    // muted instead of switching the sound on.
    for (bool wasMuted : {false, true}) {
        build({{{"uid", "spk"}, {"mute", wasMuted}, {"volume", 0.6}}});
        muter->mute();
        EXPECT_EQ(speakers()->mute, true);
        EXPECT_FLOAT_EQ(*speakers()->volume, 0.6f);
        EXPECT_EQ(OutputMuteState::decode(readFile(marker)),
                  (OutputMuteState{1, "spk", OutputMuteMethod::mute, wasMuted, std::nullopt}));
        // A repeated recording would store the muted state as the earlier one, and restore would
        // then leave the speakers silent.
        muter->mute();  // the second call does nothing
        EXPECT_EQ(world->journalOf({"audio-output-mute"}).size(), 1u);
        muter->restore();
        EXPECT_EQ(speakers()->mute, wasMuted);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

TEST_F(OutputMute, AVolumeOnlyDeviceIsSilencedAndItsVolumePutBack) {
    build({{{"uid", "spk"}, {"volume", 0.35}}});
    muter->mute();
    EXPECT_FLOAT_EQ(*speakers()->volume, 0.0f);
    // The raw JSON is examined so that a member that is absent can be told from one holding a
    // default: a volume marker carries no `previousMuted`.
    const json::Value object = json::Value::parse(readFile(marker));
    EXPECT_EQ(object["method"], "volume");
    EXPECT_FALSE(object.contains("previousMuted"));
    EXPECT_FLOAT_EQ(object["previousVolume"].get<float>(), 0.35f);
    // Unlike the Globe key, a change made meanwhile is not kept: the volume goes from 0.35 to 0,
    // the user sets 0.9, and restore returns it to 0.35.
    world->outputs->setControlsByUser("spk", {std::nullopt, 0.9f});  // overwritten on restore
    muter->restore();
    EXPECT_FLOAT_EQ(*speakers()->volume, 0.35f);
}

TEST_F(OutputMute, RestoreFromAMarkerOfAnEarlierRun) {
    struct Case {
        json::Value controls;
        std::string marker;
        platform::sim::OutputControlsWorld::Controls after;
    };
    // Markers lacking the previous value fall back to a volume of 0.5 or to unmuted. A marker for
    // a device that is not present, or with version 7, leaves the speakers as they are. The marker
    // is gone afterwards in all four cases.
    const std::vector<Case> cases = {
        {{{{"uid", "spk"}, {"volume", 0.0}}},
         R"({"version":1,"deviceUID":"spk","method":"volume"})",
         {std::nullopt, 0.5f}},
        {{{{"uid", "spk"}, {"mute", true}}},
         R"({"version":1,"deviceUID":"spk","method":"mute"})",
         {false, std::nullopt}},
        {{{{"uid", "spk"}, {"mute", true}}},
         R"({"version":1,"deviceUID":"gone","method":"mute","previousMuted":false})",
         {true, std::nullopt}},
        {{{{"uid", "spk"}, {"mute", true}}},
         R"({"version":7,"deviceUID":"spk","method":"mute","previousMuted":false})",
         {true, std::nullopt}},
    };
    for (const auto& c : cases) {
        build(c.controls);
        std::ofstream(marker) << c.marker;
        muter->restore();
        EXPECT_EQ(speakers(), c.after) << c.marker;
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.marker;
    }
}

TEST_F(OutputMute, NoControlNoMarkerNoChange) {
    // An empty list gives the speakers neither a mute nor a volume control, so mute() has nothing
    // to change and must not claim ownership or write a marker.
    build(json::Value::array());
    muter->mute();
    EXPECT_FALSE(muter->owned());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace zelvar::dictation::testing
