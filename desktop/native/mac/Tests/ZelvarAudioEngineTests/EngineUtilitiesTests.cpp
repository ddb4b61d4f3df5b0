// The engine's small helpers: the queue-to-task bridge, format comparison, the timing-skew line,
// buffer durations, buffer levels and the microphone converter.
#include <gmock/gmock.h>

#include "EngineFixture.h"
#include "ZelvarAudio/MicMonoConverter.h"
#include "ZelvarAudio/SystemAudioRecorderUtilities.h"

namespace zelvar::audio {
namespace {

using platform::audio::AudioFormat;
using platform::audio::CommonFormat;
using platform::audio::PCMBuffer;
using platform::media::MediaTime;

// Checks the engine's small helpers without building a recorder: each test makes its own inputs,
// calls one helper and compares the result. Work put on a queue runs when the test drains the
// virtual dispatcher, and helpers that log do so through a callback that appends to a local
// vector, so exact lines can be compared. Formats come from this function, which dereferences what
// make returns without a check, so pass only combinations that make accepts.
AudioFormat format(double rate, std::uint32_t channels, bool interleaved = false,
                   CommonFormat common = CommonFormat::float32) {
    return *AudioFormat::make(common, rate, channels, interleaved);
}

TEST(EngineUtilitiesTest, RunAsyncResumesWithTheBodysValueOrError) {
    platform::VirtualDispatcher dispatcher;
    auto queue = dispatcher.makeSerialQueue("zelvarapp.recorder");
    std::optional<int> value;
    bool ranOnQueue = false;
    // The body and the completion capture locals by reference, so the queue has to be drained
    // before they leave scope. The body itself reads isCurrent, because after the drain the answer
    // would no longer describe where it ran.
    runAsync(*queue, [&] {
        ranOnQueue = queue->isCurrent();
        return 42;
    }).whenCompleted([&](const int& v) { value = v; });
    EXPECT_FALSE(value.has_value());  // submitted, not run in place
    dispatcher.runUntilIdle();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(ranOnQueue);

    std::optional<std::string> thrown;
    // Counted separately because a completion that fired twice would leave the same text in
    // thrown.
    int completions = 0;
    runAsyncThrowing<void>(*queue, [] {
        throw std::runtime_error("writer set-up failed");
    }).whenCompleted([&](const std::expected<void, std::exception_ptr>& result) {
        completions++;
        try {
            // An exception_ptr can't be inspected directly, so it is rethrown to reach its
            // message. A successful result would leave thrown empty and fail the check below.
            if (!result) std::rethrow_exception(result.error());
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
    });
    dispatcher.runUntilIdle();
    EXPECT_EQ(thrown, "writer set-up failed");
    EXPECT_EQ(completions, 1);
}

TEST(EngineUtilitiesTest, FormatsMatchOnRateChannelsSampleTypeAndInterleaving) {
    // Each mismatch below changes a single property of this base, so a failure points to the
    // property that was not compared.
    const auto base = format(48000, 2);
    EXPECT_TRUE(formatsMatch(base, format(48000, 2)));
    EXPECT_FALSE(formatsMatch(base, format(48000, 2, true)));
    EXPECT_FALSE(formatsMatch(base, format(44100, 2)));
    EXPECT_FALSE(formatsMatch(base, format(48000, 1)));
    EXPECT_FALSE(formatsMatch(base, format(48000, 2, false, CommonFormat::int16)));
}

TEST(EngineUtilitiesTest, TimingSkewLinesAreCappedAtTenPerCounter) {
    struct Case {
        MediaTime delta;
        std::optional<std::string> line;
    };
    // The limit is exclusive and applies to the magnitude: 50 ms stays silent while 51 ms logs in
    // either direction. The sign selects "gap" or "overlap", and the printed value drops it.
    const Case cases[] = {
        {MediaTime::make(50, 1000), std::nullopt},
        {MediaTime::make(51, 1000), "mic timing: gap 0.051s"},
        {MediaTime::make(-51, 1000), "mic timing: overlap 0.051s"},
        {MediaTime::make(-80, 1000), "mic timing: overlap 0.080s"},
        {MediaTime::invalid(), std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        // A fresh counter for each case keeps the cap out of this part; the helper advances it
        // through the reference.
        std::int64_t count = 0;
        logTimingSkewIfNeeded("mic", c.delta, count,
                              [&](std::string_view l) { lines.emplace_back(l); });
        if (c.line) {
            EXPECT_EQ(lines, std::vector<std::string>{*c.line});
            EXPECT_EQ(count, 1);
        } else {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(count, 0);
        }
    }
    std::vector<std::string> lines;
    std::int64_t count = 0;
    // Each 1/10 s delta is over the limit, so only the cap can silence the eleventh call, which
    // leaves the counter at 10 as well.
    for (int i = 0; i < 11; ++i)
        logTimingSkewIfNeeded("system", MediaTime::make(1, 10), count,
                              [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines.size(), 10u);
    EXPECT_EQ(count, 10);
}

TEST(EngineUtilitiesTest, BufferDurationIsFramesOverRate) {
    auto buffer = PCMBuffer::make(format(48000, 2), 480);
    buffer->setFrameLength(480);
    // 480 / 48000 = 0.01 s; the two channels do not double it. Equality holds across different
    // timescales, hence the separate timescale check.
    EXPECT_EQ(duration(*buffer), MediaTime::make(10, 1000));
    EXPECT_EQ(duration(*buffer).timescale, 48000);
}

TEST(EngineUtilitiesTest, LevelsOfABuffer) {
    struct Case {
        const char* name;
        float sample;
        std::uint32_t channels;
        AudioBufferLevels expected;
    };
    // Levels are 20·log10(amplitude), so 0.5 gives -6.0206, and silence is held at -120 instead of
    // minus infinity. Sample counts cover all channels: 160 frames × 2 = 320.
    const Case cases[] = {
        {"silence", 0.0f, 1, {-120, -120, 0, 0, 160, 0}},
        {"half scale stereo", 0.5f, 2, {-6.0206f, -6.0206f, 0.5f, 0.5f, 320, 320}},
        {"below the audible floor", 0.001f, 1, {-60, -60, 0.001f, 0.001f, 160, 0}},
        // −55 dBFS is the floor itself, and counts; a little less does not.
        {"at the audible floor",
         0.0017782794f,
         1,
         {-55, -55, 0.0017782794f, 0.0017782794f, 160, 160}},
        {"just below the audible floor",
         0.00177f,
         1,
         {-55.04f, -55.04f, 0.00177f, 0.00177f, 160, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = PCMBuffer::make(format(16000, c.channels), 160);
        buffer->setFrameLength(160);
        // Alternating the sign at constant magnitude makes RMS, peak and mean amplitude all equal
        // to the sample, whereas a mean of signed values would come out as 0.
        for (std::uint32_t ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < 160; ++i)
                buffer->floatChannelData()[ch][i] = (i % 2 ? -1 : 1) * c.sample;
        auto levels = SystemAudioRecorder::computeLevels(*buffer);
        EXPECT_NEAR(levels.rms, c.expected.rms, 0.01);
        EXPECT_NEAR(levels.peak, c.expected.peak, 0.01);
        EXPECT_NEAR(levels.meanAmplitude, c.expected.meanAmplitude, 1e-6);
        EXPECT_NEAR(levels.maxPeak, c.expected.maxPeak, 1e-6);
        EXPECT_EQ(levels.sampleCount, c.expected.sampleCount);
        EXPECT_EQ(levels.audibleSampleCount, c.expected.audibleSampleCount);
    }
    // No frame length is set here, so the capacity of 16 must not be counted as samples.
    auto empty = PCMBuffer::make(format(16000, 1), 16);
    EXPECT_EQ(SystemAudioRecorder::computeLevels(*empty), AudioBufferLevels{});
}

TEST(EngineUtilitiesTest, MicrophoneConverterTakesTheFirstChannelOfAnUnorderedLayout) {
    std::vector<std::string> lines;
    auto writer = [&](std::string_view l) { lines.emplace_back(l); };
    const auto canonical = format(16000, 1);
    // A real stereo layout is mixed by the converter itself.
    auto stereo =
        makeMicMonoConverter(format(48000, 2), canonical, 0x00650002u /* stereo */, writer);
    ASSERT_NE(stereo, nullptr);
    // An empty map leaves both input channels to the converter's own mixing; the map {0} below
    // feeds the mono output from input channel 0 alone.
    EXPECT_TRUE(stereo->channelMap().empty());
    EXPECT_TRUE(lines.empty());
    // Discrete channels carry no stereo meaning: take the first.
    auto discrete = makeMicMonoConverter(format(48000, 2), canonical, 0x00930002u, writer);
    ASSERT_NE(discrete, nullptr);
    EXPECT_EQ(discrete->channelMap(), std::vector<int>{0});
    EXPECT_EQ(lines, std::vector<std::string>{"audio_input_channel_map channels=2 map=first"});
}

}  // namespace
}  // namespace zelvar::audio
