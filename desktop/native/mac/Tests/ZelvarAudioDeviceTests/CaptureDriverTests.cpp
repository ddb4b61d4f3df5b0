/*
 * Drives a live CaptureDriver against the simulated audio world of WorldTest and checks its clock,
 * device lookups, system tap, microphone candidates and pinned-microphone hooks. The fixture
 * builds the driver from the shared world, dispatcher and log writer. A test then changes a device
 * or arms a failing call, moves simulated time with advanceMs, and reads what came back through
 * callbacks, log lines and the world's resource counts. A candidate goes through construct, start,
 * an optional restart after a configuration change, and stop; the environment variable set by the
 * fixture decides which backend it is built on.
 */
#include <gmock/gmock.h>

#include "WorldFixture.h"
#include "ZelvarAudio/CaptureDriver.h"

namespace zelvar::audio {
namespace {

using namespace platform::audio;
using testing::WorldTest;

class CaptureDriverTest : public WorldTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because the driver is built from *world.
        WorldTest::SetUp();
        driver = CaptureDriver::live(*world, dispatcher, lines.writer());
        ::setenv("ZELVAR_MIC_CAPTURE_BACKEND", "hal", 1);
    }
    // The variable belongs to the whole process, so leaving it set would carry the backend choice
    // into later tests of the same binary.
    void TearDown() override { ::unsetenv("ZELVAR_MIC_CAPTURE_BACKEND"); }
    // Gives the text of the exception thrown by body, or an empty string when nothing is thrown,
    // so a comparison with an expected message also fails when the call unexpectedly succeeds.
    std::string errorOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // The format the candidates are asked to deliver, whatever the device runs at; the engine test
    // sees it in the log as writerSr=16000 writerCh=1.
    AudioFormat canonical = *AudioFormat::make(CommonFormat::float32, 16000, 1, false);
    CaptureDriver driver;
};

TEST_F(CaptureDriverTest, OneShotsRunOnceAtTheirDeadlineUnlessCancelled) {
    auto queue = dispatcher.makeSerialQueue("zelvarapp.recorder");
    std::int64_t now = driver.monotonicNowMs();
    std::vector<std::int64_t> ran;
    // Deadlines are absolute times on the driver's clock, so each body records how long after now
    // it really ran.
    driver.scheduleOneShot(now + 250, queue, [&] { ran.push_back(driver.monotonicNowMs() - now); });
    // This deadline has already passed, so the body is due at once: it runs in runUntilIdle below
    // without any time being advanced.
    driver.scheduleOneShot(now - 100, queue, [&] { ran.push_back(-1); });
    auto cancelled = driver.scheduleOneShot(now + 10, queue, [&] { ran.push_back(10); });
    cancelled->cancel();
    // A second cancel must change nothing.
    cancelled->cancel();
    dispatcher.runUntilIdle();
    EXPECT_EQ(ran, std::vector<std::int64_t>{-1});
    advanceMs(300);
    // The clock was moved by 300 ms in one go, yet the body saw 250: simulated time stands at the
    // deadline while the one-shot runs, not at the end of the jump.
    EXPECT_EQ(ran, (std::vector<std::int64_t>{-1, 250}));
}

// The machine slept for hours before this process started (the dispatcher's boot clock is far
// ahead of its awake clock) and the world slept once more since: the entry point's clock and the
// driver's are still the one host clock, so the start marker, the start-up profile and the
// initial microphone authority share the timeline of the recording's own times.
TEST_F(CaptureDriverTest, TheProcessClockIsTheDriversHostClockAfterSleeps) {
    // This moves only the dispatcher's continuous clock ahead of its awake clock; the world's own
    // sleep and wake follow separately.
    dispatcher.manualClock().simulateSleep(std::chrono::hours(5));
    world->sleep();
    world->wake(90'000);
    advanceMs(40);
    const std::int64_t host = world->hostTimeMs();
    EXPECT_EQ(processMonotonicNowMs(*world), host);
    EXPECT_EQ(driver.monotonicNowMs(), host);
    // The five simulated hours are 18,000,000 ms and the bound is 14,400,000 ms, so a driver that
    // read the continuous clock would fail the equalities above by hours.
    EXPECT_GT(dispatcher.clock().continuousMs() - host, 4 * 3'600'000);
    // A deadline set on the entry point's clock falls due after the time asked for.
    auto queue = dispatcher.makeSerialQueue("zelvarapp.recorder");
    std::optional<std::int64_t> ranAt;
    driver.scheduleOneShot(processMonotonicNowMs(*world) + 300, queue,
                           [&] { ranAt = processMonotonicNowMs(*world); });
    // One millisecond short of the deadline nothing may run; the next millisecond reaches it
    // exactly.
    advanceMs(299);
    EXPECT_FALSE(ranAt.has_value());
    advanceMs(1);
    EXPECT_EQ(ranAt, host + 300);
}

TEST_F(CaptureDriverTest, IdentitiesAndOtherProcesses) {
    // No device id stands for the default output, and a given id is turned into that device's UID.
    EXPECT_EQ(driver.outputIdentity(std::nullopt), "speakers");
    EXPECT_EQ(driver.outputIdentity(id("headset")), "headset");
    EXPECT_EQ(driver.inputIdentity(), "mic");
    auto authority = driver.resolveMicInputAuthority(std::string("com.example.call"), 5000);
    // The call's process is recording from the headset, so the headset wins over the default
    // input, which is still mic.
    EXPECT_EQ(authority.selection.deviceUID, "headset");
    // The authority lasts 6000 ms from the time passed in: 5000 + 6000 = 11000.
    EXPECT_EQ(authority.descriptor.validUntilMs, 11000);
    world->removeDevice("mic");
    // A missing default input is reported by an exception, not by an empty identity.
    EXPECT_EQ(errorOf([&] { driver.inputIdentity(); }), "default input device unavailable");
    EXPECT_EQ(driver.otherProcessesRunningOutput(), 2);
    world->failCall(
        {"AudioObjectGetPropertyDataSize", kAudioHardwarePropertyProcessObjectList, std::nullopt},
        -50);
    // When the process list cannot be read the answer is no value rather than 0, so a caller can
    // tell "unknown" from "nobody is playing".
    EXPECT_EQ(driver.otherProcessesRunningOutput(), std::nullopt);
}

TEST_F(CaptureDriverTest, SystemTapStartReportsEvents) {
    auto queue = dispatcher.makeSerialQueue("zelvarapp.recorder.system-callback");
    std::vector<CaptureDriverStartEvent> events;
    auto onEvent = [&](CaptureDriverStartEvent e) { events.push_back(e); };
    auto tap = driver.constructSystemTap();
    driver.prepareSystemTap(*tap);
    // The predicate is the last gate before the device is started, and the events bracket the
    // start itself: entered before it, returned after it.
    driver.startSystemTap(
        *tap, queue, [] { return true; }, [](const AudioBufferList*, AudioTimeStamp) {}, onEvent);
    EXPECT_EQ(events,
              (std::vector{CaptureDriverStartEvent::entered, CaptureDriverStartEvent::returned}));
    driver.stopSystemTap(*tap);

    // Cleared so that the comparison below sees only the refused start.
    events.clear();
    auto refused = driver.constructSystemTap();
    driver.prepareSystemTap(*refused);
    EXPECT_EQ(errorOf([&] {
                  driver.startSystemTap(
                      *refused, queue, [] { return false; },
                      [](const AudioBufferList*, AudioTimeStamp) {}, onEvent);
              }),
              "SystemAudioTap start cancelled before AudioDeviceStart");
    // A start refused by the predicate reports failed alone; entered is absent because the device
    // start was not reached.
    EXPECT_EQ(events, std::vector{CaptureDriverStartEvent::failed});
    // A default-constructed count means that nothing is left in the world. The refused tap is
    // still in scope and was not stopped here, so its failed start must have released its own
    // objects.
    EXPECT_EQ(world->counts(), platform::sim::AudioWorldCounts{});
}

TEST_F(CaptureDriverTest, HALCandidateDeliversConvertsRestartsAndStopsOnce) {
    int chunks = 0;
    // The id is 0 and the transport unknown on purpose: construction has to look the device up by
    // its UID and fill in both, as the two selection checks below show.
    MicInputSelection requested{0, "mic", AudioInputTransport::unknown,
                                MicSelectionReason::systemDefault};
    auto candidate = driver.constructMicCandidate(
        requested, canonical, [&](std::shared_ptr<PCMBuffer>, AudioTime) { chunks++; }, [] {});
    EXPECT_EQ(candidate->selection().deviceID, id("mic"));
    EXPECT_EQ(candidate->selection().transport, AudioInputTransport::builtIn);
    EXPECT_TRUE(candidate->echoCancellation().enabled);
    EXPECT_EQ(candidate->start(), "mic");
    advanceMs(500);
    // At 48 kHz a chunk is ten cycles of 512 frames, about 106.7 ms, so 500 ms holds four whole
    // chunks.
    EXPECT_GE(chunks, 4);
    // The rate changes while the first input is running; the restart must open a new input at the
    // new rate and hand back a converter that matches it.
    world->setDeviceSampleRate("mic", 44100);
    auto restarted = candidate->restartAfterConfiguration();
    EXPECT_EQ(restarted.observedUID, "mic");
    EXPECT_EQ(restarted.converter.converter->inputFormat().sampleRate(), 44100);
    EXPECT_EQ(lines.all().back(),
              "audio_input_backend selected=hal reason=configuration-restart origin=restart "
              "transport=built_in "
              "inputSr=44100 channels=1");
    candidate->stop();
    // A repeated stop must not log or release anything again; the line count below would show it.
    candidate->stop();
    EXPECT_EQ(lines.starting("audio_input_hal_stopped").size(),
              2u);  // the first input and the restarted one
    EXPECT_EQ(world->counts().audioUnits, 0);
}

TEST_F(CaptureDriverTest, EngineCandidateOnTheInputNode) {
    ::setenv("ZELVAR_MIC_CAPTURE_BACKEND", "engine", 1);
    std::vector<std::uint32_t> sizes;
    std::vector<double> rates;
    int changes = 0;
    MicInputSelection requested{0, "headset", AudioInputTransport::unknown,
                                MicSelectionReason::callEndpoint};
    auto candidate = driver.constructMicCandidate(
        requested, canonical,
        [&](std::shared_ptr<PCMBuffer> buffer, AudioTime) {
            sizes.push_back(buffer->frameLength());
            rates.push_back(buffer->format().sampleRate());
        },
        [&] { changes++; });
    // The format line is written during construction, before start, and shows the device, node and
    // writer formats side by side.
    EXPECT_THAT(lines.all(),
                ::testing::Contains(
                    "audio_input_engine_format path=candidate hwSr=16000 hwCh=1 nodeSr=16000 "
                    "nodeCh=1 writerSr=16000 writerCh=1"));
    EXPECT_FALSE(candidate->echoCancellation().enabled);
    EXPECT_EQ(candidate->start(), "headset");
    advanceMs(1000);
    ASSERT_FALSE(sizes.empty());
    // The engine path delivers larger buffers than the HAL path's cycles: 4096 frames, or 256 ms
    // at the headset's 16 kHz.
    EXPECT_EQ(sizes[0], 4096u);
    world->setDeviceSampleRate("headset", 24000);
    advanceMs(10);
    // One rate change must reach the change handler once; the restart is then requested by the
    // test, as the owner of a candidate would do.
    EXPECT_EQ(changes, 1);
    auto restarted = candidate->restartAfterConfiguration();
    EXPECT_EQ(restarted.observedUID, "headset");
    EXPECT_EQ(restarted.converter.converter->inputFormat().sampleRate(), 24000);
    // Emptied so that the last rate checked below can only come from a buffer delivered after the
    // restart.
    rates.clear();
    advanceMs(1000);
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(rates.back(), 24000);
    candidate->stop();
    candidate->stop();
    auto counts = world->counts();
    EXPECT_EQ(counts.runningAudioUnits, 0);
    EXPECT_EQ(counts.propertyListeners, 0);
}

TEST_F(CaptureDriverTest, UnorderedMultichannelInputTakesItsFirstChannel) {
    ::setenv("ZELVAR_MIC_CAPTURE_BACKEND", "engine", 1);
    // A Core Audio layout tag holds the channel count in its low 16 bits, here 4. The upper part
    // names discrete channels, which have no speaker positions to mix by.
    const std::uint32_t discreteFour = (147u << 16) | 4;
    ASSERT_TRUE(world->addDevice({{"uid", "array"},
                                  {"transport", "usb"},
                                  {"inputStreams", {4}},
                                  {"layoutTag", discreteFour}}));
    ASSERT_TRUE(world->addDevice({{"uid", "stereo"},
                                  {"transport", "usb"},
                                  {"inputStreams", {2}},
                                  {"layoutTag", kAudioChannelLayoutTag_Stereo}}));
    auto ignore = [](std::shared_ptr<PCMBuffer>, AudioTime) {};
    auto array = driver.constructMicCandidate(
        {0, "array", AudioInputTransport::unknown, MicSelectionReason::systemDefault}, canonical,
        ignore, [] {});
    // The single entry 0 feeds the mono output from input channel 0; the other three channels are
    // dropped.
    EXPECT_EQ(array->converter()->channelMap(), std::vector<int>{0});
    EXPECT_THAT(lines.all(), ::testing::Contains("audio_input_channel_map channels=4 map=first"));
    auto stereo = driver.constructMicCandidate(
        {0, "stereo", AudioInputTransport::unknown, MicSelectionReason::systemDefault}, canonical,
        ignore, [] {});
    // Stereo has a known meaning, so no map is set and the usual conversion applies.
    EXPECT_TRUE(stereo->converter()->channelMap().empty());
    // Counted over both candidates: the stereo one must not have logged a map.
    EXPECT_EQ(lines.starting("audio_input_channel_map").size(), 1u);
    array->stop();
    stereo->stop();
}

TEST_F(CaptureDriverTest, CandidateFailures) {
    MicInputSelection gone{0, "gone", AudioInputTransport::unknown,
                           MicSelectionReason::systemDefault};
    auto ignore = [](std::shared_ptr<PCMBuffer>, AudioTime) {};
    EXPECT_EQ(errorOf([&] { driver.constructMicCandidate(gone, canonical, ignore, [] {}); }),
              "authoritative microphone unavailable");
    // A device without input channels: the HAL open fails, the engine path is tried and its
    // format check fails.
    ASSERT_TRUE(world->addDevice({{"uid", "mute"}, {"outputStreams", {2}}}));
    MicInputSelection mute{0, "mute", AudioInputTransport::unknown,
                           MicSelectionReason::systemDefault};
    // Either message is accepted, since the engine path may refuse the device while binding it or
    // while checking its format.
    EXPECT_THAT(errorOf([&] { driver.constructMicCandidate(mute, canonical, ignore, [] {}); }),
                ::testing::AnyOf("candidate microphone format unavailable",
                                 ::testing::StartsWith("cannot bind microphone")));
    // Neither the failed HAL open nor the failed engine attempt may leave a unit behind.
    EXPECT_EQ(world->counts().audioUnits, 0);
    // The default output cannot be read: the candidate still opens, with an unknown output.
    world->failCall({"AudioObjectGetPropertyData", kAudioHardwarePropertyDefaultSystemOutputDevice,
                     std::nullopt},
                    -50);
    MicInputSelection mic{0, "mic", AudioInputTransport::unknown,
                          MicSelectionReason::systemDefault};
    auto candidate = driver.constructMicCandidate(mic, canonical, ignore, [] {});
    // The same microphone gets echo cancellation when the output is readable, as in the HAL
    // candidate test.
    EXPECT_FALSE(candidate->echoCancellation().enabled);
    candidate->stop();
}

TEST_F(CaptureDriverTest, PinnedHooksRunTheirBodies) {
    int ran = 0;
    driver.preparePinnedMic("mic", [&] { ran++; });
    // The value returned by the body is passed through as the result.
    EXPECT_EQ(driver.startPinnedMic("mic", [&] { return std::string("bound"); }), "bound");
    driver.stopPinnedMic([&] { ran++; });
    EXPECT_EQ(ran, 2);
    // An exception from the body keeps its type on the way out.
    EXPECT_THROW(driver.preparePinnedMic("mic", [] { throw CoreAudioError("x"); }), CoreAudioError);
}

}  // namespace
}  // namespace zelvar::audio
