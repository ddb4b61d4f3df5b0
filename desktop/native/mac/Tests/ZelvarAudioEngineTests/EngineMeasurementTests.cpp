// Measurements of accepted system buffers: the monotonic end anchor, the first-buffer status
// write, the level meter and its cadence, and the 16 kHz samples for the clock-sync analysis.
#include <gmock/gmock.h>

#include <cmath>

#include "EngineFixture.h"

namespace zelvar::audio {
namespace {

using platform::audio::AudioFormat;
using platform::audio::PCMBuffer;
using platform::media::MediaTime;
using testing::EngineTest;

class EngineMeasurementTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        make(options());
    }
    // A canonical system buffer (48 kHz, 2 channels) with every sample set to `value`.
    static std::shared_ptr<PCMBuffer> buffer(std::uint32_t frames, float value,
                                             double rate = 48000) {
        auto format = AudioFormat::make(platform::audio::CommonFormat::float32, rate, 2, false);
        auto b = PCMBuffer::make(*format, frames);
        b->setFrameLength(frames);
        for (int c = 0; c < 2; ++c) std::fill_n(b->floatChannelData()[c], frames, value);
        return b;
    }
};

TEST_F(EngineMeasurementTest, TheEndAnchorCoversTheBufferInWholeMilliseconds) {
    struct Case {
        std::uint32_t frames;
        std::int64_t endMs;
    };
    // 19 frames are 0.4 ms; the anchor still moves by 1 ms.
    const Case cases[] = {{19, 1'001}, {480, 1'010}, {481, 1'011}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        make(options());
        Access::measureSystem(*recorder, *buffer(c.frames, 0), c.frames, 1'000);
        EXPECT_EQ(Access::systemLastFrameEnd(*recorder), c.endMs);
        EXPECT_EQ(Access::systemFirstFrame(*recorder), 1'000);
        EXPECT_EQ(Access::coreState(*recorder).systemEvidence().acceptedSampleFrames, c.frames);
    }
}

TEST_F(EngineMeasurementTest, OnlyTheFirstAcceptedBufferWritesTheStatus) {
    Access::measureSystem(*recorder, *buffer(480, 0), 480, 1'000);
    ASSERT_TRUE(std::filesystem::exists(dir / "rec.status.json"));
    std::filesystem::remove(dir / "rec.status.json");
    Access::measureSystem(*recorder, *buffer(480, 0), 480, 1'010);
    EXPECT_FALSE(std::filesystem::exists(dir / "rec.status.json"));
    EXPECT_EQ(Access::systemFirstFrame(*recorder), 1'000);
    EXPECT_EQ(Access::systemLastFrameEnd(*recorder), 1'020);
}

TEST_F(EngineMeasurementTest, LevelsOfSilenceAndOfASteadySignal) {
    struct Case {
        const char* name;
        float value;
        float db;  // rms and peak alike for a constant signal
        std::int64_t audible;
    };
    const Case cases[] = {
        {"silence", 0.0f, -120.0f, 0},
        {"half scale", -0.5f, -6.0206f, 960},
        {"below -55 dBFS", 0.001f, -60.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(options());
        Access::measureSystem(*recorder, *buffer(480, c.value), 480, 1'000);
        auto [rms, peak] = Access::systemLevels(*recorder);
        EXPECT_NEAR(rms, c.db, 1e-3);
        EXPECT_NEAR(peak, c.db, 1e-3);
        EXPECT_EQ(Access::systemSignal(*recorder).sampleCount, 960);
        EXPECT_EQ(Access::systemSignal(*recorder).audibleSampleCount, c.audible);
    }
}

TEST_F(EngineMeasurementTest, TheLevelMeterChangesAtMostTwiceASecond) {
    Access::measureSystem(*recorder, *buffer(480, 0.5f), 480, 1'000);
    const float loud = Access::systemLevels(*recorder).first;
    advanceMs(100);
    Access::measureSystem(*recorder, *buffer(480, 0.0f), 480, 1'100);
    EXPECT_EQ(Access::systemLevels(*recorder).first, loud);
    advanceMs(400);
    Access::measureSystem(*recorder, *buffer(480, 0.0f), 480, 1'500);
    EXPECT_EQ(Access::systemLevels(*recorder).first, -120.0f);
    // The evidence counts every buffer, whatever the meter shows.
    EXPECT_EQ(Access::systemSignal(*recorder).sampleCount, 3 * 960);
}

TEST_F(EngineMeasurementTest, PairedSyncTakesOnlyPlaceableCanonicalAudio) {
    struct Case {
        const char* name;
        double rate;
        std::int64_t offsetMs;  // writer time after the session start
        bool taken;
    };
    const Case cases[] = {
        {"canonical", 48000, 100, true},
        {"before the session", 48000, -10, false},
        {"other rate", 44100, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(options());
        Access::setupFormatsAndWriter(*recorder);
        const MediaTime start = *Access::sessionStartPTS(*recorder);
        // Fill every slot but one; a taken chunk leaves the next reservation refused.
        std::vector<PairedSourceSyncReservation> held;
        for (int i = 0; i < 63; ++i)
            held.push_back(*Access::pairedSync(*recorder).reserve(RecorderSourceKind::system, 1));
        Access::submitSystemSync(*recorder, *buffer(480, 0.25f, c.rate), 480,
                                 start + MediaTime::make(c.offsetMs, 1000));
        // A taken chunk stays in flight on the analysis queue until it runs.
        EXPECT_EQ(Access::pairedSync(*recorder).reserve(RecorderSourceKind::system, 1).has_value(),
                  !c.taken);
        dispatcher.runUntilIdle();
        for (const auto& r : held) Access::pairedSync(*recorder).cancel(r);
        recorder.reset();
    }
}

}  // namespace
}  // namespace zelvar::audio
