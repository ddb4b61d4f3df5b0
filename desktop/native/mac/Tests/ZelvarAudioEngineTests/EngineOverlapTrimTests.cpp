// Copies of system buffers without their overlapping lead, and the trim summary line.
#include <gmock/gmock.h>

#include "EngineFixture.h"

namespace zelvar::audio {
namespace {

using platform::audio::AudioFormat;
using platform::audio::CommonFormat;
using platform::audio::PCMBuffer;
using testing::EngineTest;

// Every test here gets a recorder with its formats and writer in place but never started, so the
// copy and the trim counters are driven through Access alone.
class EngineOverlapTrimTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        make(options());
        Access::setupFormatsAndWriter(*recorder);
    }
    // Each sample holds its own position, channel * 10000 + frame, so frame 100 of channel 1 is
    // 10100. A copy with swapped channels or a wrong offset therefore shows up as a wrong value.
    // The values stay distinct only up to 10000 frames per channel.
    static std::shared_ptr<PCMBuffer> numbered(std::uint32_t channels, std::uint32_t frames) {
        auto b = PCMBuffer::make(*AudioFormat::make(CommonFormat::float32, 48000, channels, false),
                                 frames);
        b->setFrameLength(frames);
        for (std::uint32_t c = 0; c < channels; ++c)
            for (std::uint32_t f = 0; f < frames; ++f)
                b->floatChannelData()[c][f] = static_cast<float>(c * 10000 + f);
        return b;
    }
};

TEST_F(EngineOverlapTrimTest, TheCopyStartsAfterTheTrimmedLead) {
    struct Case {
        const char* name;
        std::uint32_t channels;
        // Passed separately from the buffer list, so a case can claim more or fewer frames than
        // the list holds.
        std::int64_t captured;  // the list holds 480 frames
        std::int64_t trim;
        // Frames expected in the copy, or nullopt where no copy may be returned.
        std::optional<std::uint32_t> frames;
    };
    // The result has captured - trim frames: 480 - 479 leaves 1, while 480 - 480 leaves nothing
    // and gives null instead of an empty buffer. The one-channel list is refused even though its
    // frame count is valid.
    const Case cases[] = {
        {"no trim", 2, 480, 0, 480},
        {"trim 100", 2, 480, 100, 380},
        {"all but one", 2, 480, 479, 1},
        {"whole buffer", 2, 480, 480, std::nullopt},
        {"negative trim", 2, 480, -1, std::nullopt},
        {"no frames", 2, 0, 0, std::nullopt},
        {"count beyond the data", 2, 481, 0, std::nullopt},
        {"buffers of another layout", 1, 480, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = numbered(c.channels, 480);
        auto copy = Access::copySystem(*recorder, *source->audioBufferList(), c.captured, c.trim);
        // Stops the test on a mismatch, so a copy that gets past the next line has an expected
        // frame count to dereference.
        ASSERT_EQ(copy != nullptr, c.frames.has_value());
        if (!copy) continue;
        EXPECT_EQ(copy->frameLength(), *c.frames);
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
            // Float samples take 4 bytes and each channel has its own buffer, so trim 100 leaves
            // 380 * 4 = 1520 bytes. The size must shrink along with the frame length.
            EXPECT_EQ(copy->audioBufferList()->mBuffers[ch].mDataByteSize, *c.frames * 4);
            for (std::uint32_t f = 0; f < *c.frames; ++f)
                ASSERT_EQ(copy->floatChannelData()[ch][f],
                          static_cast<float>(ch * 10000 + c.trim + f));
        }
    }
}

TEST_F(EngineOverlapTrimTest, TheSummaryLineIsDueEvery2000Callbacks) {
    // The means are totals divided by their own counts: 8.5 over 4 events gives 2.1250, and 0.9
    // over 2 skips gives 0.4500.
    Access::setTrimCounters(*recorder, 4, 9, 2, 8.5, 3.25, 0.9, 0.5);
    Access::logTrimIfDue(*recorder, 1999, 480);
    EXPECT_TRUE(lines.starting("system-trim:").empty());
    Access::logTrimIfDue(*recorder, 2000, 480);
    Access::logTrimIfDue(*recorder, 3999, 480);
    // With zero counts the means must print as 0.0000, so the line cannot depend on dividing by
    // the count.
    Access::setTrimCounters(*recorder, 0, 0, 0, 0, 0, 0, 0);
    Access::logTrimIfDue(*recorder, 4000, 512);
    EXPECT_EQ(lines.starting("system-trim:"),
              (std::vector<std::string>{
                  "system-trim: events=4 frames=9 subFrameSkipped=2 meanExactFrames=2.1250 "
                  "maxExactFrames=3.2500 meanSkippedFrames=0.4500 maxSkippedFrames=0.5000 "
                  "callbacks=2000 bufferFrames=480",
                  "system-trim: events=0 frames=0 subFrameSkipped=0 meanExactFrames=0.0000 "
                  "maxExactFrames=0.0000 meanSkippedFrames=0.0000 maxSkippedFrames=0.0000 "
                  "callbacks=4000 bufferFrames=512"}));
}

}  // namespace
}  // namespace zelvar::audio
