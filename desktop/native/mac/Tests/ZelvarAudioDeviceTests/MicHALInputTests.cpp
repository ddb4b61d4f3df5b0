/*
 * Exercises MicHALInput, which reads a microphone through a HAL audio unit, and the two layers
 * above it: the self-healing wrapper that rebuilds an input after a rate change, and the function
 * that chooses between HAL and engine. An input is opened, given handlers by install, started and
 * stopped. As simulated time advances, device cycles are gathered into chunks that land in the
 * fixture's chunks vector, while an invalidation calls the change handler. Most expected numbers
 * follow from the default mic, which runs at 48 kHz in cycles of 512 frames, about 10.7 ms each.
 */
#include <gmock/gmock.h>

#include "WorldFixture.h"
#include "ZelvarAudio/MicHALInput.h"

namespace zelvar::audio {
namespace {

using namespace platform::audio;
using testing::WorldTest;

class MicHALInputTest : public WorldTest {
protected:
    std::shared_ptr<MicHALInput> open(const std::string& uid) {
        return MicHALInput::open(*world, dispatcher, id(uid), lines.writer());
    }
    // The name "test" becomes the origin in the log lines. Without this call an input has no
    // handlers, a case that InvalidationWithoutHandlerIsSilent covers.
    void collect(MicHALInput& input) {
        input.install(
            "test",
            [this](std::shared_ptr<PCMBuffer> chunk, AudioTime time) {
                chunks.emplace_back(chunk, time);
            },
            [this] { changes++; });
    }
    std::vector<std::pair<std::shared_ptr<PCMBuffer>, AudioTime>> chunks;
    int changes = 0;
};

TEST_F(MicHALInputTest, FormatAndFrameLimitsFollowTheDevice) {
    ASSERT_TRUE(world->addDevice(
        {{"uid", "six"}, {"inputStreams", {6}}, {"bufferFrames", 4096}, {"sampleRate", 44100}}));
    auto mic = open("mic");
    EXPECT_EQ(mic->inputFormat().channelCount(), 1u);
    // The scratch capacity leaves room above the device's cycle length: 512-frame cycles get 4096
    // here, and the 4096-frame cycles of the six-channel device get 8192.
    EXPECT_EQ(mic->scratchFrameCapacity(), 4096u);
    // A tenth of a second at the device's rate: 48000 / 10.
    EXPECT_EQ(mic->targetChunkFrames(), 4800u);
    auto six = open("six");
    // Six device channels are limited to two in the client format.
    EXPECT_EQ(six->inputFormat().channelCount(), 2u);
    EXPECT_EQ(six->scratchFrameCapacity(), 8192u);
    EXPECT_EQ(six->inputFormat().sampleRate(), 44100);
    mic->stop();
    six->stop();
    EXPECT_EQ(world->counts().audioUnits, 0);
}

TEST_F(MicHALInputTest, OpenFailuresNameTheirStageAndLeaveNoUnit) {
    // The selector tells apart the property calls that share a function name; setting and getting
    // the current device, for example, are the separate stages bind-device and verify-binding.
    struct Case {
        std::string call;
        std::optional<std::uint32_t> selector;
        std::string stage;
    };
    const Case cases[] = {
        {"AudioComponentInstanceNew", std::nullopt, "instance"},
        {"AudioUnitSetProperty", kAudioOutputUnitProperty_EnableIO, "enable-input"},
        {"AudioUnitSetProperty", kAudioOutputUnitProperty_CurrentDevice, "bind-device"},
        {"AudioUnitGetProperty", kAudioOutputUnitProperty_CurrentDevice, "verify-binding"},
        {"AudioUnitGetProperty", kAudioUnitProperty_StreamFormat, "read-device-format"},
        {"AudioUnitSetProperty", kAudioUnitProperty_StreamFormat, "client-format"},
        {"AudioUnitSetProperty", kAudioUnitProperty_MaximumFramesPerSlice, "maximum-frames"},
        {"AudioUnitSetProperty", kAudioOutputUnitProperty_SetInputCallback, "input-callback"},
        {"AudioUnitInitialize", std::nullopt, "initialize"},
    };
    for (const auto& c : cases) {
        world->failCall({c.call, c.selector, std::nullopt}, -10875);
        try {
            open("mic");
            // Reached only if open did not throw, so an armed failure that is ignored also fails
            // the test.
            ADD_FAILURE() << c.stage;
        } catch (const MicHALInputError& error) {
            EXPECT_EQ(error.stage, c.stage);
            EXPECT_EQ(std::string(error.what()), "hal input " + c.stage + " failed: -10875");
        }
        // Later stages fail when a unit already exists, so the constructor path has to dispose of
        // it before the error leaves.
        EXPECT_EQ(world->counts().audioUnits, 0) << c.stage;
    }
    // Finding a component returns a component and not a status, so the error carries 0 instead of
    // the armed -1.
    world->failCall({"AudioComponentFindNext", std::nullopt, std::nullopt}, -1);
    // The inner handler checks the text and throws again, so that the outer macro can still check
    // the type.
    EXPECT_THROW(
        try { open("mic"); } catch (const MicHALInputError& e) {
            EXPECT_EQ(std::string(e.what()), "hal input component failed: 0");
            throw;
        },
        MicHALInputError);
}

TEST_F(MicHALInputTest, ChunksOfATenthOfASecondStampedWithTheirFirstCycle) {
    auto mic = open("mic");
    collect(*mic);
    EXPECT_EQ(mic->start(), "mic");
    advanceMs(1000);
    // One second holds 93 whole cycles, enough for nine chunks of ten.
    ASSERT_GE(chunks.size(), 9u);
    for (const auto& [chunk, time] : chunks) {
        // A chunk is closed at a cycle boundary once the target is met: nine cycles give 4608
        // frames, still below 4800, and the tenth gives 5120.
        EXPECT_EQ(chunk->frameLength(), 5120u);  // ten cycles reach 4800
        EXPECT_TRUE(time.isHostTimeValid());
    }
    // Consecutive chunks are ten 512-frame cycles apart.
    double ns = static_cast<double>(*chunks[1].second.hostTime - *chunks[0].second.hostTime);
    // About 106.7 ms, with 1 µs allowed for rounding. A gap or a stamp taken from a later cycle
    // would fall outside it.
    EXPECT_NEAR(ns, 5120.0 / 48000.0 * 1e9, 1e3);
    mic->stop();
    EXPECT_EQ(lines.starting("audio_input_hal_stopped").size(), 1u);
    EXPECT_THAT(lines.starting("audio_input_hal_stopped")[0],
                ::testing::MatchesRegex(
                    "audio_input_hal_stopped origin=test cycles=[0-9]+ renderFailures=0 "
                    "oversizedCycles=0 poolRejected=0 poolMaxInUse=1"));
    auto counts = world->counts();
    EXPECT_EQ(counts.audioUnits, 0);
    EXPECT_EQ(counts.propertyListeners, 0);
}

// At the stop the cycles assembled so far are handed over at once, stamped with their first
// cycle; nothing is left to hand over after that, nor once the input stopped.
TEST_F(MicHALInputTest, AFlushHandsOverThePartialChunk) {
    auto mic = open("mic");
    collect(*mic);
    mic->start();
    // 50 ms are 2400 frames, so four whole cycles, 2048 frames, have arrived.
    advanceMs(50);  // four cycles pending
    ASSERT_TRUE(chunks.empty());
    mic->flushPartialChunk();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].first->frameLength(), 2048u);
    EXPECT_TRUE(chunks[0].second.isHostTimeValid());
    // Nothing is pending now, so a second flush must not deliver an empty chunk.
    mic->flushPartialChunk();
    EXPECT_EQ(chunks.size(), 1u);
    // The next chunk starts after the flushed cycles and is whole again.
    advanceMs(120);
    // By 170 ms fifteen cycles have run. Four were flushed, ten form this chunk and one is
    // waiting.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].first->frameLength(), 5120u);
    // The flushed chunk began at cycle 0 and this one at cycle 4, so their stamps differ by four
    // cycles, not by a full chunk.
    EXPECT_NEAR(static_cast<double>(*chunks[1].second.hostTime - *chunks[0].second.hostTime),
                2048.0 / 48000.0 * 1e9, 1e3);
    // Brings the pending part to four cycles again, so that the stop has something to discard and
    // the flush after it would have something to deliver by mistake.
    advanceMs(30);
    mic->stop();
    mic->flushPartialChunk();
    dispatcher.runUntilIdle();
    EXPECT_EQ(chunks.size(), 2u);
}

TEST_F(MicHALInputTest, SampleTimeJumpAndInvalidTimesCutChunks) {
    auto mic = open("mic");
    collect(*mic);
    mic->start();
    advanceMs(50);  // four cycles pending
    // The next cycle no longer continues the sample time of the pending four, so they are
    // delivered as a short chunk instead of being joined across the gap.
    world->jumpSampleTime("mic", 100);
    // Just long enough for one more cycle, which is what reveals the jump.
    advanceMs(12);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].first->frameLength(), 2048u);
    mic->stop();

    ASSERT_TRUE(world->addDevice({{"uid", "loose"},
                                  {"inputStreams", {1}},
                                  {"timeStamps", {{"sampleTime", false}, {"hostTime", false}}}}));
    chunks.clear();
    auto loose = open("loose");
    collect(*loose);
    loose->start();
    advanceMs(100);
    ASSERT_GE(chunks.size(), 8u);
    for (size_t i = 0; i + 1 < chunks.size(); ++i) {
        // With neither time valid, continuity between cycles cannot be shown, so each cycle
        // becomes a chunk of its own.
        EXPECT_EQ(chunks[i].first->frameLength(), 512u);
        // With no usable stamp the time falls back to sample time 0 at the device's rate.
        EXPECT_EQ(chunks[i].second, AudioTime::withSampleTime(0, 48000));
    }
    loose->stop();
}

TEST_F(MicHALInputTest, CyclesLongerThanTheMaximumAreCountedAndNotRendered) {
    auto mic = open("mic");
    collect(*mic);
    mic->start();
    advanceMs(200);
    std::int64_t rendered = mic->renderedCycles();
    ASSERT_GT(rendered, 0);
    ASSERT_TRUE(world->setDeviceBufferFrames("mic", 8192));  // above the 4096 opened for
    advanceMs(1000);
    // Longer cycles must be skipped, not cut down to the capacity.
    EXPECT_EQ(mic->renderedCycles(), rendered);
    // A cycle of 8192 frames lasts about 170.7 ms, so one second holds five of them.
    EXPECT_GE(mic->oversizedCycles(), 5);
    mic->stop();
    EXPECT_THAT(lines.starting("audio_input_hal_stopped")[0],
                ::testing::HasSubstr(" oversizedCycles=5 "));
}

TEST_F(MicHALInputTest, StopDiscardsThePartialChunk) {
    auto mic = open("mic");
    collect(*mic);
    mic->start();
    // Five cycles are pending, half of what a chunk needs.
    advanceMs(60);
    mic->stop();
    advanceMs(500);
    // The long wait shows that neither the stop nor a late callback hands them over.
    EXPECT_TRUE(chunks.empty());
}

TEST_F(MicHALInputTest, DeviceChecksInvalidateWithAReason) {
    struct Case {
        const char* what;
        // The change captures the fixture and not a world, so it acts on the world created for the
        // current round.
        std::function<void()> change;
        std::optional<MicHALInvalidationReason> reason;
    };
    std::vector<Case> cases = {
        {"rate moves by less than 1 Hz", [this] { world->setDeviceSampleRate("mic", 48000.5); },
         std::nullopt},
        {"rate moves by 1 Hz", [this] { world->setDeviceSampleRate("mic", 48001); },
         MicHALInvalidationReason::nominalRateChanged},
        {"input streams removed", [this] { world->setDeviceStreams("mic", {}, {}); },
         MicHALInvalidationReason::inputStreamRemoved},
        {"device dies", [this] { world->killDevice("mic"); },
         MicHALInvalidationReason::deviceNotAlive},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh device, since the change before it may have altered, stripped or
        // killed the old one.
        makeWorld();
        changes = 0;
        auto mic = open("mic");
        collect(*mic);
        mic->start();
        advanceMs(20);
        c.change();
        advanceMs(20);
        EXPECT_EQ(mic->recordedInvalidationReason(), c.reason) << c.what;
        // An invalidation must call the handler exactly once, and a tolerated change not at all.
        EXPECT_EQ(changes, c.reason ? 1 : 0) << c.what;
        mic->stop();
        EXPECT_EQ(world->counts().propertyListeners, 0) << c.what;
    }
    // The log is kept across the worlds, so this counts one line for each of the three cases with
    // a reason.
    EXPECT_EQ(lines.starting("audio_input_hal_invalidated").size(), 3u);
    EXPECT_THAT(lines.starting("audio_input_hal_invalidated")[0],
                ::testing::MatchesRegex(
                    "audio_input_hal_invalidated reason=nominal-rate-changed origin=test sr=48000 "
                    "cycles=[0-9]+ renderFailures=0 oversizedCycles=0"));
}

TEST_F(MicHALInputTest, InvalidationWithoutHandlerIsSilent) {
    auto mic = open("mic");
    mic->start();
    world->killDevice("mic");
    advanceMs(20);
    // The reason is recorded even with no handler installed; only the log line and the callback
    // are missing.
    EXPECT_EQ(mic->recordedInvalidationReason(), MicHALInvalidationReason::deviceNotAlive);
    EXPECT_TRUE(lines.starting("audio_input_hal_invalidated").empty());
    try {
        mic->start();
        ADD_FAILURE();
    } catch (const MicHALInputError& error) {
        // An invalidated input cannot be started again; a new one has to be opened.
        EXPECT_EQ(error.stage, "already-stopped");
    }
    mic->stop();
}

TEST_F(MicHALInputTest, DeliveredRateOffNominalInvalidates) {
    auto mic = open("mic");
    collect(*mic);
    mic->start();
    // Only the real delivery rate changes. The nominal rate still says 48000, so no property
    // change gives this away and it has to be found from the cycles themselves.
    world->setDeviceActualRate("mic", 44100);
    // The mismatch is judged over time, so the test allows several seconds of cycles.
    advanceMs(3000);
    EXPECT_EQ(mic->recordedInvalidationReason(), MicHALInvalidationReason::rateMismatch);
    mic->stop();
}

TEST_F(MicHALInputTest, SelfHealingRebuildsThreeTimesThenForwards) {
    auto first = open("mic");
    auto healing = SelfHealingMicHALInput::make(*world, dispatcher, first, lines.writer());
    int forwarded = 0;
    std::vector<double> rates;
    healing->install(
        "incumbent",
        [&](std::shared_ptr<PCMBuffer> chunk, AudioTime) {
            rates.push_back(chunk->format().sampleRate());
        },
        [&] { forwarded++; });
    // The wrapped input is started directly. After a rebuild it is the wrapper that starts the
    // replacement, which is why chunks at later rates arrive without another start here.
    healing->current()->start();
    // Four changes against a limit of three rebuilds: the first three are absorbed, and the change
    // to 8000 is passed on to the owner.
    const double steps[] = {44100, 32000, 16000, 8000};
    for (double rate : steps) {
        world->setDeviceSampleRate("mic", rate);
        // Longer than a chunk, so the rebuilt input can deliver at its own rate before the next
        // change.
        advanceMs(300);
    }
    EXPECT_EQ(healing->rebuilds(), 3);
    EXPECT_EQ(forwarded, 1);
    auto rebuilt = lines.starting("audio_input_hal_rebuilt");
    ASSERT_EQ(rebuilt.size(), 3u);
    EXPECT_EQ(rebuilt[0],
              "audio_input_hal_rebuilt reason=nominal-rate-changed origin=incumbent attempt=1 "
              "fromSr=48000 toSr=44100 channels=1");
    // fromSr is the rate of the input being replaced, 32000 from the second rebuild, and not the
    // 48000 of the first input.
    EXPECT_THAT(rebuilt[2], ::testing::HasSubstr("attempt=3 fromSr=32000 toSr=16000"));
    // Chunks carry the format of the input that made them; the wrapper's format stays the first.
    EXPECT_THAT(rates, ::testing::Contains(16000.0));
    EXPECT_EQ(healing->inputFormat().sampleRate(), 48000);
    healing->stop();
    auto counts = world->counts();
    EXPECT_EQ(counts.runningAudioUnits, 0);
    EXPECT_EQ(counts.propertyListeners, 0);
}

TEST_F(MicHALInputTest, DeviceLossIsForwardedWithoutRebuildAndFailedRebuildForwards) {
    auto healing = SelfHealingMicHALInput::make(*world, dispatcher, open("mic"), lines.writer());
    int forwarded = 0;
    healing->install(
        "incumbent", [](std::shared_ptr<PCMBuffer>, AudioTime) {}, [&] { forwarded++; });
    healing->current()->start();
    // Armed after the first input was opened, so that it hits the unit created by the rebuild.
    world->failCall({"AudioComponentInstanceNew", std::nullopt, std::nullopt}, -50);
    world->setDeviceSampleRate("mic", 44100);
    advanceMs(50);
    // A failed rebuild is not repeated: the change goes to the owner as if there were no wrapper.
    EXPECT_EQ(forwarded, 1);
    EXPECT_EQ(lines.starting("audio_input_hal_rebuild_failed"),
              std::vector<std::string>{"audio_input_hal_rebuild_failed origin=incumbent attempt=1 "
                                       "stage=instance osStatus=-50"});
    healing->stop();
    EXPECT_EQ(world->counts().audioUnits, 0);

    auto second = SelfHealingMicHALInput::make(*world, dispatcher, open("mic"), lines.writer());
    // Reset so that the second wrapper's count starts from zero.
    forwarded = 0;
    second->install(
        "incumbent", [](std::shared_ptr<PCMBuffer>, AudioTime) {}, [&] { forwarded++; });
    second->current()->start();
    world->killDevice("mic");
    advanceMs(50);
    EXPECT_EQ(forwarded, 1);
    // A dead device cannot be opened again, so no attempt is made and the owner is told at once.
    EXPECT_EQ(second->rebuilds(), 0);
    second->stop();
}

TEST_F(MicHALInputTest, BackendChoiceIsLogged) {
    MicInputSelection headset{id("headset"), "headset", AudioInputTransport::bluetooth,
                              MicSelectionReason::callEndpoint};
    ::setenv("ZELVAR_MIC_CAPTURE_BACKEND", "hal", 1);
    // The clock passed in always answers 10, so the opening time in the log is 10 - 10 = 0 ms.
    auto input = openMicHALInputIfSelected(
        *world, dispatcher, headset, AudioInputTransport::builtIn, "startup", [] { return 10; },
        lines.writer());
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(lines.all().back(),
              "audio_input_backend selected=hal reason=override origin=startup transport=bluetooth "
              "outputTransport=built_in openMs=0 inputSr=16000 channels=1");
    input->stop();
    // The HAL open now fails at its initialize stage. The function does not throw; it returns
    // null, which tells the caller to take the engine path.
    world->failCall({"AudioUnitInitialize", std::nullopt, std::nullopt}, -50);
    EXPECT_EQ(openMicHALInputIfSelected(
                  *world, dispatcher, headset, AudioInputTransport::unknown, "startup",
                  [] { return 10; }, lines.writer()),
              nullptr);
    auto all = lines.all();
    // Two lines are written for a fallback, first the failed stage with its status and then the
    // backend chosen instead.
    EXPECT_EQ(all[all.size() - 2],
              "audio_input_backend_fallback from=hal origin=startup transport=bluetooth "
              "outputTransport=unknown "
              "stage=initialize osStatus=-50");
    EXPECT_EQ(all.back(),
              "audio_input_backend selected=engine reason=hal-fallback origin=startup "
              "transport=bluetooth "
              "outputTransport=unknown");
    ::setenv("ZELVAR_MIC_CAPTURE_BACKEND", "engine", 1);
    // Null is returned here as well, but by choice: the reason is override and not hal-fallback.
    EXPECT_EQ(openMicHALInputIfSelected(
                  *world, dispatcher, headset, AudioInputTransport::unknown, "startup",
                  [] { return 10; }, lines.writer()),
              nullptr);
    EXPECT_EQ(
        lines.all().back(),
        "audio_input_backend selected=engine reason=override origin=startup transport=bluetooth "
        "outputTransport=unknown");
    ::unsetenv("ZELVAR_MIC_CAPTURE_BACKEND");
    // The failed open must have given back its unit, and the engine choice must not have created
    // one.
    EXPECT_EQ(world->counts().audioUnits, 0);
}

}  // namespace
}  // namespace zelvar::audio
