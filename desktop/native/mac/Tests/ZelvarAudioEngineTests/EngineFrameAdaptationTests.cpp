// System tap buffers brought to the canonical format, and the cadence measurement that switches
// a tap's input rate to the one its callbacks really keep.
#include <gmock/gmock.h>

#include "EngineFixture.h"

namespace zelvar::audio {
namespace {

using platform::audio::AudioConverter;
using platform::audio::AudioFormat;
using platform::audio::CommonFormat;
using platform::audio::PCMBuffer;
using platform::media::AudioStreamBasicDescription;
using platform::media::MediaTime;
using testing::EngineTest;
using Adapter = SystemAudioRecorderTestAccess::Adapter;

AudioFormat stereo(double rate) {
    return *AudioFormat::make(CommonFormat::float32, rate, 2, false);
}

class EngineFrameAdaptationTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        make(options());
        Access::setupFormatsAndWriter(*recorder);
    }
    // A tap that reports `reported` Hz, is read at `input` Hz and may be normalised to
    // `normalized` Hz by its route.
    Adapter adapter(double reported, double normalized, double input) {
        std::shared_ptr<AudioConverter> converter;
        if (input != 48000) converter = AudioConverter::make(stereo(input), stereo(48000));
        return Adapter{AudioStreamBasicDescription::float32NonInterleaved(reported, 2), normalized,
                       "bluetooth-hfp", stereo(input), converter};
    }
    static std::shared_ptr<PCMBuffer> ramp(const AudioFormat& format, std::uint32_t frames) {
        auto b = PCMBuffer::make(format, std::max<std::uint32_t>(frames, 1));
        b->setFrameLength(frames);
        for (std::uint32_t c = 0; c < format.channelCount(); ++c)
            for (std::uint32_t f = 0; f < frames; ++f)
                b->floatChannelData()[c][f] = static_cast<float>(f) / 1000.0f + c;
        return b;
    }
    // Feeds callbacks of `frames` frames every 10 ms until the answer is not a plain keep.
    struct Run {
        int callbacks = 0;
        SystemAudioRecorderTestAccess::Cadence last;
        bool everProven = false;  // a window of callbacks confirmed the current rate
    };
    Run feed(Adapter a, std::int64_t frames, bool hostTimeValid, int maximum = 3000) {
        Run run{0, {a, false, false, false}, false};
        for (int i = 0; i < maximum; ++i) {
            run.last = Access::cadence(*recorder, a, frames, MediaTime::make(1000 + 10 * i, 1000),
                                       hostTimeValid, SystemAudioTapGeneration{3});
            run.callbacks = i + 1;
            run.everProven = run.everProven || run.last.isCadenceProven;
            if (run.last.didSwitch || run.last.requiresRecovery) break;
            a = run.last.adapter;
        }
        return run;
    }
};

TEST_F(EngineFrameAdaptationTest, CanonicalInputIsPassedOnAndOtherRatesAreConverted) {
    struct Case {
        const char* name;
        double inputRate;
        std::uint32_t frames;
        bool adapted;
        std::int64_t minimumOutput;
        std::int64_t maximumOutput;
    };
    const Case cases[] = {
        {"canonical", 48000, 480, true, 480, 480},
        {"16 kHz", 16000, 160, true, 400, 512},
        {"no frames", 48000, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = adapter(c.inputRate, c.inputRate, c.inputRate);
        auto input = ramp(a.inputFormat, c.frames);
        auto adapted = Access::adapt(*recorder, *input->audioBufferList(), a);
        ASSERT_EQ(adapted.has_value(), c.adapted);
        if (!adapted) continue;
        EXPECT_EQ(adapted->inputFrameCount, c.frames);
        EXPECT_EQ(adapted->buffer->format(), *Access::systemFormat(*recorder));
        EXPECT_GE(adapted->buffer->frameLength(), c.minimumOutput);
        EXPECT_LE(adapted->buffer->frameLength(), c.maximumOutput);
        if (c.inputRate == 48000) {
            for (std::uint32_t ch = 0; ch < 2; ++ch)
                for (std::uint32_t f = 0; f < c.frames; ++f)
                    ASSERT_EQ(adapted->buffer->floatChannelData()[ch][f],
                              input->floatChannelData()[ch][f]);
        }
    }
}

TEST_F(EngineFrameAdaptationTest, AMisreportedRateIsSwitchedToTheCadenceTheCallbacksKeep) {
    // Reported 48 kHz, callbacks of 160 frames every 10 ms: a 16 kHz cadence.
    auto run = feed(adapter(48000, 16000, 48000), 160, true);
    ASSERT_TRUE(run.last.didSwitch) << "after " << run.callbacks << " callbacks";
    EXPECT_TRUE(run.last.isCadenceProven);
    EXPECT_FALSE(run.last.requiresRecovery);
    EXPECT_EQ(run.last.adapter.inputFormat.sampleRate(), 16000);
    ASSERT_TRUE(run.last.adapter.converter);
    EXPECT_EQ(run.last.adapter.reportedStreamDescription.sampleRate, 48000);
    auto switched = lines.starting("system_audio_cadence_adapter_switched");
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_THAT(switched[0], ::testing::StartsWith("system_audio_cadence_adapter_switched "
                                                   "generation=3 fromSampleRate=48000 "
                                                   "toSampleRate=16000 observedSampleRate="));

    // The same callback read again with the new adapter gives a canonical buffer.
    auto input = ramp(run.last.adapter.inputFormat, 160);
    auto adapted = Access::adapt(*recorder, *input->audioBufferList(), run.last.adapter);
    ASSERT_TRUE(adapted);
    EXPECT_EQ(adapted->inputFrameCount, 160);
    EXPECT_GT(adapted->buffer->frameLength(), 400u);
}

TEST_F(EngineFrameAdaptationTest, CadenceWithoutASwitch) {
    struct Case {
        const char* name;
        double reported;
        double normalized;
        std::int64_t frames;  // per 10 ms callback
        bool hostTimeValid;
        bool requiresRecovery;
        bool proven;
    };
    const Case cases[] = {
        // The reported rate is right: proven, kept.
        {"true rate", 48000, 16000, 480, true, false, true},
        // Without host times nothing is measured.
        {"no host time", 48000, 16000, 160, false, false, false},
        // No alternative rate to switch to: the tap needs recovery.
        {"no alternative", 48000, 48000.2, 160, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(options());
        Access::setupFormatsAndWriter(*recorder);
        auto run = feed(adapter(c.reported, c.normalized, 48000), c.frames, c.hostTimeValid, 600);
        EXPECT_FALSE(run.last.didSwitch);
        EXPECT_EQ(run.last.requiresRecovery, c.requiresRecovery);
        EXPECT_EQ(run.everProven, c.proven);
        EXPECT_EQ(run.last.adapter.inputFormat.sampleRate(), 48000);
        EXPECT_TRUE(lines.starting("system_audio_cadence_adapter_switched").empty());
        recorder.reset();
    }
}

}  // namespace
}  // namespace zelvar::audio
