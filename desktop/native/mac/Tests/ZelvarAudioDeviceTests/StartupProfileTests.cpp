/*
 * Checks the single line that a startup run writes, with times given relative to a marker. A run
 * opens with begin, gathers marks and closes when the writer accepts audio, which emits the line.
 * This state is static and outlives a test, so the fixture resets it on both sides and diverts the
 * output into a vector.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelvarAudio/StartupProfile.h"

namespace zelvar::audio {
namespace {

class StartupProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartupProfile::resetForTesting();
        StartupProfile::setLineWriterForTesting(
            [this](std::string_view line) { lines.emplace_back(line); });
    }
    void TearDown() override {
        // The writer captures the fixture, so it must be removed before the fixture is destroyed.
        StartupProfile::setLineWriterForTesting(nullptr);
        StartupProfile::resetForTesting();
    }
    std::vector<std::string> lines;
};

TEST_F(StartupProfileTest, OneLineWithEveryMarkRelativeToTheMarker) {
    StartupProfile::mark("early", 5);  // before begin: not collected
    // The first argument is the marker, the second the entry time: 1003 - 1000 gives entryMs=3.
    StartupProfile::begin(1000, 1003);
    StartupProfile::mark("selected", 1010);
    StartupProfile::mark("built", 1020);
    StartupProfile::mark("writerBegin", 990);  // before the marker: 0
    StartupProfile::mark("writerCreated", 1040);
    StartupProfile::mark("inputsAdded", 1050);
    // Emitting closes the run with 1300 - 1000 = 300. The later mark and the second emit therefore
    // add neither a field nor a line.
    StartupProfile::emitAtWriterAcceptance(1300);
    StartupProfile::mark("late", 1400);
    StartupProfile::emitAtWriterAcceptance(1500);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "audio_startup_profile entryMs=3 selectedMs=10 builtMs=20 writerBeginMs=0 "
              "writerCreatedMs=40 "
              "inputsAddedMs=50 sessionMs=300");
}

TEST_F(StartupProfileTest, NothingWithoutBeginAndANewBeginStartsOver) {
    StartupProfile::emitAtWriterAcceptance(10);
    EXPECT_TRUE(lines.empty());
    // A marker of 0 is a valid time and does not count as "not begun".
    StartupProfile::begin(0, 60'000);
    StartupProfile::emitAtWriterAcceptance(60'500);
    // Times now count from the new marker, so 150 - 100 gives 50 and nothing of the first run
    // remains.
    StartupProfile::begin(100, 100);
    StartupProfile::emitAtWriterAcceptance(150);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "audio_startup_profile entryMs=60000 sessionMs=60500");
    EXPECT_EQ(lines[1], "audio_startup_profile entryMs=0 sessionMs=50");
}

}  // namespace
}  // namespace zelvar::audio
