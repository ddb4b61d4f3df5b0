// The paired clock-sync analysis fed by both paths: a microphone that hears the speakers' echo
// 120 ms late, and a process tap that captures what the speakers play.
#include <cstring>

#include "MicEngineFixture.h"

namespace zelvar::audio {
namespace {

using testing::MicEngineTest;

class EngineMicSyncTest : public MicEngineTest {};

TEST_F(EngineMicSyncTest, ThePairedAnalysisLocksOnTheEchoLag) {
    // Speech on the speakers: an envelope the lag analysis can follow.
    makeWorld(std::string(R"({"audio": {"devices": [
      {"uid": "speakers", "transport": "built-in", "outputStreams": [2], "sampleRate": 48000,
       "sound": {"wav": ")") +
              ZELVAR_SCENARIOS_DIR + R"(/meeting-far.wav", "loop": true}},
      {"uid": "echo-mic", "transport": "built-in", "inputStreams": [1], "sampleRate": 48000,
       "sound": {"silence": true}, "echo": {"of": "speakers", "delayMs": 120, "gain": 0.5},
       "noise": 0.001}],
      "defaultInput": "echo-mic", "defaultOutput": "speakers",
      "thisProcess": {"pid": 100, "bundleId": "zelvarapp.audio-mac"}}})");
    driver = CaptureDriver::live(*world, dispatcher, lines.writer());
    makeRecording("echo-mic");
    start();

    // The system side as the system-audio path feeds it: every tap buffer brought to the
    // canonical system format (48 kHz stereo, deinterleaved), at its writer time (its host
    // time, the system offset being zero on this timeline).
    auto tap = std::make_shared<SystemAudioTap>(*world);
    tap->prepare();
    const auto tapFormat = *tap->avFormat();
    auto canonical = *platform::audio::AudioFormat::make(platform::audio::CommonFormat::float32,
                                                         48000, 2, false);
    std::shared_ptr<platform::audio::AudioConverter> converter =
        platform::audio::AudioConverter::make(tapFormat, canonical);
    ASSERT_TRUE(converter);
    auto* engine = recorder.get();
    tap->start(
        dispatcher.makeSerialQueue("test.tap"), [] { return true; },
        [engine, tapFormat, converter](const platform::audio::AudioBufferList* list,
                                       platform::audio::AudioTimeStamp time) {
            const std::uint32_t frames =
                list->mBuffers[0].mDataByteSize / tapFormat.bytesPerFrame();
            auto input = platform::audio::PCMBuffer::make(tapFormat, frames);
            auto* target = input->mutableAudioBufferList();
            for (std::uint32_t b = 0; b < list->mNumberBuffers; ++b)
                std::memcpy(target->mBuffers[b].mData, list->mBuffers[b].mData,
                            list->mBuffers[b].mDataByteSize);
            input->setFrameLength(frames);
            auto adapted = converter->convert(*input);
            Mic::submitSystem(*engine, *adapted->audioBufferList(),
                              adapted->format().streamDescription(), adapted->frameLength(),
                              MT::make(static_cast<std::int64_t>(time.mHostTime), 1'000'000'000));
        });

    advanceMs(10000);
    auto& analysis = Access::pairedSync(*recorder);
    analysis.queueForTesting().sync([] {});
    const auto snapshot = analysis.snapshot();
    EXPECT_EQ(snapshot.phase, PairedSourceSyncPhase::locked);
    ASSERT_TRUE(snapshot.lagBucketMs.has_value());
    EXPECT_EQ(*snapshot.lagBucketMs, 120);
    EXPECT_GE(snapshot.lockedWindows, 3);
    EXPECT_EQ(snapshot.droppedFrames, 0);
    tap->stop();
}

}  // namespace
}  // namespace zelvar::audio
