/*
 * Drives a simulated audio system through its CoreAudio-like calls, in virtual time. The fixture
 * parses a JSON scenario and builds an AudioWorld from it; tests then change devices, start IO
 * callbacks and move the clock by fast-forwarding the dispatcher, so cycle counts and time stamps
 * come out exact. signalAt gives the expected sound at a host time and serves as the reference for
 * samples delivered through device cycles and engine taps. The converter tests stand apart and
 * compare against computed sines and ramps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include "zelvar/platform/audio/av_audio.h"
#include "zelvar/platform/sim/audio_world.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::platform::sim {
namespace {

using namespace zelvar::platform::audio;

// The fixture's default world. The usb device has 441 frames at 44100 Hz, which makes its cycle
// exactly 10 ms. The last two timeline entries are unusable on purpose: one has an unknown type,
// the other removes a device that does not exist.
constexpr const char* kScenario = R"({
  "audio": {
    "devices": [
      {"uid": "speakers", "outputStreams": [2], "sound": {"tone": {"hz": 500, "amplitude": 0.5}}},
      {"uid": "mic", "inputStreams": [1], "sound": {"tone": {"hz": 200, "amplitude": 0.1}},
       "echo": {"of": "speakers", "delayMs": 25, "gain": 0.5}},
      {"uid": "usb", "transport": "usb", "inputStreams": [2], "sampleRate": 44100, "bufferFrames": 441}
    ],
    "defaultInput": "mic", "defaultOutput": "speakers",
    "processes": [{"pid": 7, "bundleId": "com.example.call", "runningInput": true, "inputDevices": ["mic"]}]
  },
  "timeline": [
    {"atMs": 100, "type": "default-input", "uid": "usb"},
    {"atMs": 200, "type": "process-input", "pid": 7, "running": false},
    {"atMs": 300, "type": "no-such-event"},
    {"atMs": 400, "type": "device-remove", "uid": "nothing"}
  ]
})";

// 16-bit mono at 8 kHz: 8 samples rising by 1000 from 0.
void writeRampWav(const std::filesystem::path& path) {
    // WAV fields are little-endian and the helpers below write integers in host byte order, so the
    // file comes out right on a little-endian host.
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte chunk header: 36 bytes of remaining headers plus 16
    // bytes of samples, 52 in all.
    put32(36 + 16);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(1);
    // 8000 frames a second with one 2-byte channel give the 16000 bytes a second and the 2-byte
    // block alignment written next.
    put32(8000);
    put32(16000);
    put16(2);
    put16(16);
    out.write("data", 4);
    put32(16);
    // At 8 kHz a sample lasts 125 us, so the whole sound is 1 ms long and the value 3000 sits at
    // 375 us. The tests that play this file rely on both numbers.
    for (int i = 0; i < 8; ++i) put16(static_cast<std::uint16_t>(i * 1000));
}

// Gives each test a fresh world built from kScenario. A fatal failure inside make returns from
// make alone, but as it happens during SetUp, GoogleTest then skips the test body, so no test goes
// on with a null world.
class AudioWorldTest : public ::testing::Test {
protected:
    void SetUp() override { make(kScenario); }
    void make(const std::string& text) {
        auto scenario = Scenario::parse(text);
        ASSERT_TRUE(scenario) << scenario.error().description;
        parsed = *scenario;
        auto made = AudioWorld::make(parsed, dispatcher, journal);
        ASSERT_TRUE(made) << made.error().description;
        world = std::move(*made);
    }
    // Keeps journal order and duplicates. Tests match with Contains or IsSupersetOf, because other
    // entries may stand between the ones they look for.
    std::vector<std::string> journalKinds() const {
        std::vector<std::string> kinds;
        for (const auto& line : journal.lines()) kinds.push_back(line["kind"].get<std::string>());
        return kinds;
    }
    // T must have the size and type of the property, since its size is passed as the buffer's
    // capacity. A failing call is recorded without ending the test.
    template <typename T>
    T read(AudioObjectID object, FourCharCode selector,
           FourCharCode scope = kAudioObjectPropertyScopeGlobal) {
        T value{};
        std::uint32_t size = sizeof value;
        EXPECT_EQ(world->getPropertyData(object, {selector, scope, 0}, &size, &value), 0);
        return value;
    }

    // Members are destroyed in reverse order, so the world goes before the scenario, journal and
    // dispatcher it was made with.
    VirtualDispatcher dispatcher;
    Journal journal;
    Scenario parsed;
    std::unique_ptr<AudioWorld> world;
};

TEST_F(AudioWorldTest, ScenarioMistakesAreRefused) {
    // Each text is well-formed JSON with one mistake in its meaning, such as a seven-letter
    // selector where a four-character code is needed, or an echo of a device that is not there.
    const char* bad[] = {
        R"({"audio": {"devices": {}}})",
        R"({"audio": {"devices": [{"name": "no uid"}]}})",
        R"({"audio": {"devices": [{"uid": "a", "transport": "carrier-pigeon"}]}})",
        R"({"audio": {"devices": [{"uid": "a"}, {"uid": "a"}]}})",
        R"({"audio": {"devices": [{"uid": "a", "echo": {"of": "missing"}}]}})",
        R"({"audio": {"devices": [{"uid": "a", "sampleRate": 0}]}})",
        R"({"audio": {"devices": [{"uid": "a", "sound": {"wav": "/nonexistent.wav"}}]}})",
        R"({"audio": {"devices": [{"uid": "a", "sound": {"beep": 1}}]}})",
        R"({"audio": {"defaultInput": "missing"}})",
        R"({"audio": {"faults": [{"call": "AudioDeviceStart", "selector": "toolong"}]}})",
        R"({"audio": {"processes": [{"bundleId": "no pid"}]}})",
    };
    for (const char* text : bad) {
        auto scenario = Scenario::parse(text);
        // Parsing has to succeed, which proves that the refusal below comes from building the
        // world and not from a JSON syntax error.
        ASSERT_TRUE(scenario) << text;
        EXPECT_FALSE(AudioWorld::make(*scenario, dispatcher, journal)) << text;
    }
}

TEST_F(AudioWorldTest, ListenersRunOnTheQueueTheyWereAddedWith) {
    auto queue = dispatcher.makeSerialQueue("listener-queue");
    std::vector<std::pair<FourCharCode, bool>> heard;
    // The block records isCurrent at the moment it runs, which is the proof that the notification
    // arrived on the queue given at registration.
    auto block =
        makeListenerBlock([&](std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
            ASSERT_EQ(count, 1u);
            heard.emplace_back(addresses[0].selector, queue->isCurrent());
        });
    AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice,
                                       kAudioObjectPropertyScopeGlobal, 0};
    // Object 1 is the CoreAudio system object, which owns the default-device properties.
    ASSERT_EQ(world->addPropertyListenerBlock(1, address, queue, block), 0);
    EXPECT_EQ(world->counts().propertyListeners, 1);
    ASSERT_TRUE(world->setDefaultInput("usb"));
    EXPECT_TRUE(heard.empty());  // never synchronously
    dispatcher.runUntilIdle();
    EXPECT_EQ(heard, (std::vector<std::pair<FourCharCode, bool>>{
                         {kAudioHardwarePropertyDefaultInputDevice, true}}));
    EXPECT_EQ(read<AudioObjectID>(1, kAudioHardwarePropertyDefaultInputDevice),
              *world->deviceID("usb"));
    // Removal needs the very block, address and queue.
    auto other = makeListenerBlock([](std::uint32_t, const AudioObjectPropertyAddress*) {});
    // Each of the two refused removals differs from the registration in a single part, first the
    // block and then the queue. Both must leave the listener in place, so that the exact match
    // afterwards still finds it.
    EXPECT_NE(world->removePropertyListenerBlock(1, address, queue, other), 0);
    EXPECT_NE(
        world->removePropertyListenerBlock(1, address, dispatcher.makeSerialQueue("x"), block), 0);
    EXPECT_EQ(world->removePropertyListenerBlock(1, address, queue, block), 0);
    EXPECT_EQ(world->counts().propertyListeners, 0);
}

TEST_F(AudioWorldTest, TimelineEventsChangeTheWorldAndBadOnesAreJournaled) {
    // The player is stepped by hand through deliverUntil, so this test needs no dispatcher run.
    // attach has to come first, as it connects the world to the player's events.
    ScenarioPlayer player(parsed.timeline(), journal);
    world->attach(player);
    // The process is addressed by its audio object ID, which has to be looked up from pid 7.
    AudioObjectID process = *world->processObjectID(7);
    EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningInput), 1u);
    // Stops between the events at 200 ms and 300 ms: the default input and the process state have
    // changed, while the two unusable entries are still to come.
    player.deliverUntil(250);
    EXPECT_EQ(read<AudioObjectID>(1, kAudioHardwarePropertyDefaultInputDevice),
              *world->deviceID("usb"));
    EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningInput), 0u);
    // Passes 300 ms and 400 ms. The bad entries must end up in the journal without stopping
    // playback.
    player.deliverUntil(500);
    auto kinds = journalKinds();
    EXPECT_THAT(kinds, ::testing::Contains("scenario-unhandled"));
    EXPECT_THAT(kinds, ::testing::Contains("scenario-invalid"));
    EXPECT_THAT(kinds, ::testing::Contains("audio-default-changed"));
}

TEST_F(AudioWorldTest, IOProcsTickAtTheDeviceCadenceWithContiguousTimes) {
    auto queue = dispatcher.makeSerialQueue("io");
    std::vector<AudioTimeStamp> stamps;
    AudioObjectID usb = *world->deviceID("usb");
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(world->createIOProcIDWithBlock(
                  &proc, usb, queue,
                  [&](const AudioTimeStamp*, const AudioBufferList* input,
                      const AudioTimeStamp* time, AudioBufferList*, const AudioTimeStamp*) {
                      // The device's single two-channel stream arrives as two buffers, one per
                      // channel, each holding 441 four-byte floats, or 1764 bytes.
                      EXPECT_EQ(input->mNumberBuffers, 2u);
                      EXPECT_EQ(input->mBuffers[0].mDataByteSize, 441u * 4);
                      stamps.push_back(*time);
                  }),
              0);
    ASSERT_EQ(world->deviceStart(usb, proc), 0);
    dispatcher.fastForwardBy(std::chrono::milliseconds(100));
    ASSERT_EQ(stamps.size(), 10u);  // 441 frames at 44.1 kHz: one cycle every 10 ms
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        // Sample time counts frames and host time counts nanoseconds, so one cycle moves them by
        // 441 and 10,000,000.
        EXPECT_EQ(stamps[i].mSampleTime - stamps[i - 1].mSampleTime, 441);
        EXPECT_EQ(stamps[i].mHostTime - stamps[i - 1].mHostTime, 10'000'000u);
    }
    // Withholds callbacks while the device itself keeps running, unlike deviceStop.
    world->setCallbacksStopped("usb", true);
    dispatcher.fastForwardBy(std::chrono::milliseconds(100));
    EXPECT_EQ(stamps.size(), 10u);
    world->setCallbacksStopped("usb", false);
    dispatcher.fastForwardBy(std::chrono::milliseconds(20));
    // Sample time starts at 0. Ten cycles delivered, ten withheld and two more make 22, so the
    // last one begins at 21 * 441 = 9261.
    EXPECT_EQ(stamps.back().mSampleTime, 441.0 * 21);  // time went on while callbacks were missing
    EXPECT_EQ(world->deviceStop(usb, proc), 0);
    EXPECT_EQ(world->destroyIOProcID(usb, proc), 0);
    dispatcher.fastForwardBy(std::chrono::milliseconds(100));
    // 10 + 2 callbacks: none for the withheld period and none after the stop.
    EXPECT_EQ(stamps.size(), 12u);
    // Equality with a default-constructed value means that no IO proc or other counted object is
    // left over.
    EXPECT_EQ(world->counts(), AudioWorldCounts{});
    auto kinds = journalKinds();
    EXPECT_THAT(kinds, ::testing::IsSupersetOf({"audio-ioproc-created", "audio-device-started",
                                                "audio-device-stopped", "audio-ioproc-destroyed"}));
}

// The world's own cost is what it spends making and handing over its cycles; what a client's
// callback spends is the client's. Without the meter nothing is counted.
TEST_F(AudioWorldTest, TheOwnCpuMeterLeavesTheCallbacksToTheirClients) {
    // Reads the CPU clock of the calling thread, so time spent waiting or preempted does not count
    // and the 5 ms of work in the callback is real CPU use even on a busy machine.
    auto threadCpu = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    for (bool metered : {false, true}) {
        SCOPED_TRACE(metered ? "metered" : "not metered");
        AudioWorld::Options options;
        options.meterOwnCpu = metered;
        // A separate world with its own options, sharing the fixture's dispatcher. The fixture's
        // world has no device started and so adds no cycles.
        auto made = AudioWorld::make(parsed, dispatcher, journal, options);
        ASSERT_TRUE(made) << made.error().description;
        auto& sim = **made;
        auto queue = dispatcher.makeSerialQueue("io");
        AudioObjectID usb = *sim.deviceID("usb");
        AudioDeviceIOProcID proc = 0;
        std::chrono::nanoseconds clientCpu{0};
        ASSERT_EQ(sim.createIOProcIDWithBlock(
                      &proc, usb, queue,
                      [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                          AudioBufferList*, const AudioTimeStamp*) {
                          const auto begin = threadCpu();
                          // Burns at least 5 ms of CPU in each callback, to make the client's
                          // share large beside the world's own work.
                          while (threadCpu() - begin < std::chrono::milliseconds(5)) {
                          }
                          clientCpu += threadCpu() - begin;
                      }),
                  0);
        ASSERT_EQ(sim.deviceStart(usb, proc), 0);
        dispatcher.fastForwardBy(std::chrono::milliseconds(100));
        sim.deviceStop(usb, proc);
        sim.destroyIOProcID(usb, proc);
        // 100 ms of virtual time is ten 10 ms cycles, and ten times 5 ms gives the 50 ms floor. If
        // this fails the comparison below would mean little.
        ASSERT_GE(clientCpu, std::chrono::milliseconds(50));
        if (metered) {
            EXPECT_GT(sim.ownCpuTime(), std::chrono::nanoseconds(0));
            // Were callback time counted as the world's own, the meter would read at least
            // clientCpu. Half of it tells the two apart while leaving room for a slow machine.
            EXPECT_LT(sim.ownCpuTime(), clientCpu / 2);
        } else {
            EXPECT_EQ(sim.ownCpuTime(), std::chrono::nanoseconds(0));
        }
    }
}

TEST_F(AudioWorldTest, SleepPausesDevicesAndWakeJumpsHostTime) {
    auto queue = dispatcher.makeSerialQueue("io");
    std::vector<AudioTimeStamp> stamps;
    AudioObjectID mic = *world->deviceID("mic");
    AudioDeviceIOProcID proc = 0;
    world->createIOProcIDWithBlock(
        &proc, mic, queue,
        [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp* time,
            AudioBufferList*, const AudioTimeStamp*) { stamps.push_back(*time); });
    world->deviceStart(mic, proc);
    // With cycles of 512 frames at 48 kHz, 32 ms is 1536 frames, or three cycles. At least one
    // stamp is needed, because stamps[before - 1] is read later.
    dispatcher.fastForwardBy(std::chrono::milliseconds(32));
    std::size_t before = stamps.size();
    std::uint64_t hostBefore = world->hostTime();
    world->sleep();
    dispatcher.fastForwardBy(std::chrono::milliseconds(500));
    EXPECT_EQ(stamps.size(), before);
    world->wake(60'000);
    // The 500 ms that passed during sleep plus the 60,000 ms given to wake make 60.5 s, expressed
    // in nanoseconds.
    EXPECT_GE(world->hostTime() - hostBefore, 60'500'000'000u);
    dispatcher.fastForwardBy(std::chrono::milliseconds(32));
    ASSERT_GT(stamps.size(), before);
    EXPECT_GE(stamps[before].mHostTime - stamps[before - 1].mHostTime, 60'000'000'000u);
    // The device clock stood still during sleep, so sample time goes on by one ordinary cycle
    // although host time jumped. Withheld callbacks behave the other way: there sample time runs
    // on.
    EXPECT_EQ(stamps[before].mSampleTime - stamps[before - 1].mSampleTime, 512);
    world->deviceStop(mic, proc);
    world->destroyIOProcID(mic, proc);
}

TEST_F(AudioWorldTest, MicrophoneHearsItsSourcePlusTheDelayedEcho) {
    // signalAt takes any host time, so a moment one second ahead can be asked for without
    // advancing the dispatcher. The margin also keeps t minus the echo delay after the start of
    // the sound.
    std::uint64_t t = world->hostTime() + 1'000'000'000;
    float own = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 200 * 1.0));
    float far = world->signalAt("speakers", 0, t - 25'000'000);
    EXPECT_FLOAT_EQ(far, world->signalAt("speakers", 1, t - 25'000'000));
    // The echo is the speakers' signal from 25 ms earlier at half gain, added to the microphone's
    // own tone.
    EXPECT_NEAR(world->signalAt("mic", 0, t), own + 0.5f * far, 1e-5);
}

TEST_F(AudioWorldTest, WavSoundsPlayFromTheirStartAndEnd) {
    // The process ID in the name keeps test processes running at the same time out of each other's
    // files.
    auto dir =
        std::filesystem::temp_directory_path() / ("zelvar-world-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    writeRampWav(dir / "ramp.wav");
    auto scenario = Scenario::parse(
        R"({"audio": {"devices": [{"uid": "out", "outputStreams": [2], "sound": {"wav": "ramp.wav", "startMs": 1000}}]}})");
    AudioWorld::Options options;
    // The scenario names the file by a relative path, which is resolved against this directory.
    options.baseDirectory = dir.string();
    auto made = AudioWorld::make(*scenario, dispatcher, journal, options);
    ASSERT_TRUE(made) << made.error().description;
    auto& w = **made;
    // Taken before any time passes, so it is the zero from which startMs counts.
    std::uint64_t epoch = w.hostTime();
    // Halfway to the start at 1000 ms there is silence.
    EXPECT_EQ(w.signalAt("out", 0, epoch + 500'000'000), 0.0f);
    // 375 us after the start is sample 3, with the value 3000, and 16-bit samples are scaled by
    // 1/32768 to about 0.0916.
    EXPECT_NEAR(w.signalAt("out", 0, epoch + 1'000'000'000 + 375'000), 3000.0f / 32768.0f, 1e-4);
    // The 1 ms sound has long ended by then and does not loop, so the device is silent again.
    EXPECT_EQ(w.signalAt("out", 1, epoch + 2'000'000'000), 0.0f);
    std::filesystem::remove_all(dir);
}

// A device's cycles carry, sample for sample, what signalAt says it hears at each sample's host
// time; a looping sound keeps its phase however many times it has looped.
TEST_F(AudioWorldTest, CyclesCarryTheSignalOfEachSampleTime) {
    auto dir =
        std::filesystem::temp_directory_path() / ("zelvar-cycles-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    writeRampWav(dir / "ramp.wav");
    // The input mixes a tone, a delayed echo of a looping file and noise. Since delivered samples
    // are later compared exactly, the noise too must be repeatable for a given host time.
    auto scenario = Scenario::parse(R"({"audio": {"devices": [
        {"uid": "out", "outputStreams": [2], "sound": {"wav": "ramp.wav", "loop": true}},
        {"uid": "in", "inputStreams": [1], "sound": {"tone": {"hz": 300, "amplitude": 0.1}},
         "echo": {"of": "out", "delayMs": 0.5, "gain": 0.4}, "noise": 0.01}]}})");
    ASSERT_TRUE(scenario) << scenario.error().description;
    AudioWorld::Options options;
    options.baseDirectory = dir.string();
    auto made = AudioWorld::make(*scenario, dispatcher, journal, options);
    ASSERT_TRUE(made) << made.error().description;
    auto& w = **made;
    const std::uint64_t epoch = w.hostTime();
    // Sample 3 of the ramp lies 375 us into every 1 ms loop.
    for (std::uint64_t loops : {0ull, 1ull, 999ull, 123'457ull, 3'600'001ull}) {
        SCOPED_TRACE(loops);
        EXPECT_NEAR(w.signalAt("out", 1, epoch + loops * 1'000'000 + 375'000), 3000.0f / 32768.0f,
                    1e-4);
    }

    auto queue = dispatcher.makeSerialQueue("io");
    AudioObjectID in = *w.deviceID("in");
    AudioDeviceIOProcID proc = 0;
    std::vector<std::pair<std::uint64_t, std::vector<float>>> cycles;
    ASSERT_EQ(w.createIOProcIDWithBlock(
                  &proc, in, queue,
                  [&](const AudioTimeStamp*, const AudioBufferList* input,
                      const AudioTimeStamp* time, AudioBufferList*, const AudioTimeStamp*) {
                      // The samples are copied out of the callback's buffer so that they can be
                      // compared once the device has stopped.
                      const auto* data = static_cast<const float*>(input->mBuffers[0].mData);
                      cycles.emplace_back(
                          time->mHostTime,
                          std::vector<float>(
                              data, data + input->mBuffers[0].mDataByteSize / sizeof(float)));
                  }),
              0);
    ASSERT_EQ(w.deviceStart(in, proc), 0);
    dispatcher.fastForwardBy(std::chrono::milliseconds(40));
    w.deviceStop(in, proc);
    w.destroyIOProcID(in, proc);
    // 40 ms is 1920 frames, which is 3.75 cycles of 512, so at least three must have been
    // delivered.
    ASSERT_GE(cycles.size(), 3u);
    std::size_t mismatches = 0;
    for (const auto& [hostNs, samples] : cycles) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The offset is cut to whole nanoseconds, so sample 1 lies at 20,833 and not
            // 20,833.33. It has to agree with the world's own rounding, because the comparison
            // below has no tolerance.
            const auto ns =
                hostNs + static_cast<std::uint64_t>(static_cast<double>(i) * 1e9 / 48000);
            if (samples[i] != w.signalAt("in", 0, ns)) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    std::filesystem::remove_all(dir);
}

TEST_F(AudioWorldTest, FaultsAndHangs) {
    // The fault matches on call, selector and device together, and is used up after two hits. The
    // mic read below does not match, so it succeeds and leaves both failures for usb.
    world->failCall({"AudioObjectGetPropertyData", kAudioDevicePropertyNominalSampleRate, "usb"},
                    -50, 2);
    double rate = 0;
    std::uint32_t size = sizeof rate;
    AudioObjectID usb = *world->deviceID("usb");
    AudioObjectID mic = *world->deviceID("mic");
    EXPECT_EQ(world->getPropertyData(
                  mic, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
                  &size, &rate),
              0);
    EXPECT_EQ(world->getPropertyData(
                  usb, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
                  &size, &rate),
              -50);
    EXPECT_EQ(world->getPropertyData(
                  usb, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
                  &size, &rate),
              -50);
    // The third matching read finds the fault spent and gets the real rate.
    EXPECT_EQ(world->getPropertyData(
                  usb, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
                  &size, &rate),
              0);
    EXPECT_EQ(rate, 44100);

    world->hangCall("AudioHardwareCreateProcessTap");
    AudioObjectID tap = 0;
    OSStatus status = -1;
    // The hung call blocks its caller, so it needs a thread of its own while this one inspects the
    // world and releases it.
    std::thread caller([&] {
        status =
            world->createProcessTap(TapDescription::stereoGlobalTapButExcludeProcesses({}), &tap);
    });
    // Waits until the call is really held. Without this the zero count below could simply mean
    // that the thread had not started yet.
    world->waitUntilHung("AudioHardwareCreateProcessTap");
    EXPECT_EQ(world->counts().processTaps, 0);
    world->releaseCall("AudioHardwareCreateProcessTap");
    // status and tap are written by the other thread, so they may be read only after the join.
    caller.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(world->counts().processTaps, 1);
    EXPECT_EQ(world->destroyProcessTap(tap), 0);
}

TEST(AudioConverterTest, ResamplesAndMixesContinuouslyAcrossBuffers) {
    auto stereo48 = *AudioFormat::make(CommonFormat::float32, 48000, 2, true);
    auto mono16 = *AudioFormat::make(CommonFormat::float32, 16000, 1, false);
    auto converter = AudioConverter::make(stereo48, mono16);
    std::vector<float> out;
    // Runs on across blocks, making the input one unbroken sine. A converter that dropped its
    // state between buffers would show errors at the block borders.
    std::int64_t n = 0;
    for (int block = 0; block < 10; ++block) {
        auto in = PCMBuffer::make(stereo48, 480);
        in->setFrameLength(480);
        float* data = in->floatChannelData()[0];
        for (int i = 0; i < 480; ++i, ++n) {
            float v = static_cast<float>(
                std::sin(2 * std::numbers::pi * 440 * static_cast<double>(n) / 48000));
            // The format is interleaved, so the first channel pointer reaches both channels: frame
            // i is at 2i and 2i + 1.
            data[2 * i] = v;
            data[2 * i + 1] = v * 0.5f;
        }
        auto converted = converter->convert(*in);
        ASSERT_TRUE(converted);
        out.insert(out.end(), converted->floatChannelData()[0],
                   converted->floatChannelData()[0] + converted->frameLength());
    }
    // 480 frames at 48 kHz become 160 at 16 kHz, and ten blocks give 1600, with nothing held back
    // at the end.
    ASSERT_EQ(out.size(), 1600u);
    double worst = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
        // The mono result is the mean of v and 0.5v, hence 0.75v. Output frame k is compared with
        // the sine at the same instant, so a delay in the converter would fail here too.
        double expected =
            0.75 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(k) / 16000);
        worst = std::max(worst, std::abs(out[k] - expected));
    }
    EXPECT_LT(worst, 1e-5);
    // Map entries are input channel indices. Stereo input has 0 and 1, so 2 is refused.
    EXPECT_TRUE(converter->setChannelMap({1}));
    EXPECT_FALSE(converter->setChannelMap({2}));
    auto other = PCMBuffer::make(mono16, 10);
    // A buffer whose format is not the converter's input format yields null.
    EXPECT_EQ(converter->convert(*other), nullptr);
}

// Every input layout is read sample for sample and the channel map picks (or silences) the
// channels; without a map a mono output is the channels' mean.
TEST(AudioConverterTest, ReadsEveryLayoutAndFollowsTheChannelMap) {
    // Channel 0 rises by 64/32768 a frame, channel 1 falls by 32/32768: exact in 16 bits.
    auto sample = [](std::uint32_t channel, int frame) {
        return static_cast<float>(channel == 0 ? 64 * frame : -32 * frame) / 32768.0f;
    };
    struct Case {
        const char* name;
        CommonFormat common;
        bool interleaved;
        std::uint32_t outChannels;
        bool outInterleaved;
        // One entry per output channel, naming the input channel to take, or -1 for silence.
        std::vector<int> map;  // empty: none
    };
    const Case cases[] = {
        {"float, non-interleaved, mean", CommonFormat::float32, false, 1, false, {}},
        {"float, interleaved, second channel", CommonFormat::float32, true, 1, false, {1}},
        {"16-bit, interleaved, mean", CommonFormat::int16, true, 1, false, {}},
        {"float, non-interleaved, swapped and silenced into interleaved",
         CommonFormat::float32,
         false,
         2,
         true,
         {1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto from = *AudioFormat::make(c.common, 16000, 2, c.interleaved);
        // Input and output share one rate, so frames map one to one and the results can be
        // compared with exact equality.
        auto to = *AudioFormat::make(CommonFormat::float32, 16000, c.outChannels, c.outInterleaved);
        auto converter = AudioConverter::make(from, to);
        if (!c.map.empty()) {
            ASSERT_TRUE(converter->setChannelMap(c.map));
        }
        constexpr int kFrames = 100;
        auto in = PCMBuffer::make(from, kFrames);
        in->setFrameLength(kFrames);
        AudioBufferList* list = in->mutableAudioBufferList();
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
            for (int i = 0; i < kFrames; ++i) {
                // Interleaved data is a single buffer, otherwise there is one per channel. Frame 3
                // of channel 1 is thus element 7 of buffer 0, or element 3 of buffer 1.
                const std::size_t b = c.interleaved ? 0 : ch;
                const std::size_t at = c.interleaved ? static_cast<std::size_t>(i) * 2 + ch
                                                     : static_cast<std::size_t>(i);
                if (c.common == CommonFormat::float32) {
                    static_cast<float*>(list->mBuffers[b].mData)[at] = sample(ch, i);
                } else {
                    static_cast<std::int16_t*>(list->mBuffers[b].mData)[at] =
                        static_cast<std::int16_t>(sample(ch, i) * 32768.0f);
                }
            }
        }
        auto out = converter->convert(*in);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->frameLength(), static_cast<std::uint32_t>(kFrames));
        const float* data = out->floatChannelData()[0];
        for (int i = 0; i < kFrames; ++i) {
            // The map {1, -1} puts input channel 1 first and silence second, interleaved in one
            // buffer.
            if (c.outChannels == 2) {
                ASSERT_EQ(data[2 * i], sample(1, i)) << i;
                ASSERT_EQ(data[2 * i + 1], 0.0f) << i;
            } else if (!c.map.empty()) {
                ASSERT_EQ(data[i], sample(1, i)) << i;
            } else {
                // The mean of 64i and -32i is 16i, still a whole number of 1/32768 steps, so no
                // rounding gets in the way of exact equality.
                ASSERT_EQ(data[i], (sample(0, i) + sample(1, i)) / 2.0f) << i;
            }
        }
    }
}

// An engine's tap hands over the input device's frames in buffers of the tap's size, none lost
// or repeated across the device's cycles, each stamped with the host time of its first frame.
TEST(AudioEngineTest, TapBuffersCutTheInputIntoWholeFramesOfTheTapSize) {
    auto scenario = Scenario::parse(R"({"audio": {"devices": [
        {"uid": "in", "inputStreams": [1], "sound": {"tone": {"hz": 300, "amplitude": 0.5}},
         "noise": 0.01}], "defaultInput": "in"}})");
    ASSERT_TRUE(scenario) << scenario.error().description;
    struct Case {
        const char* name;
        std::optional<AudioFormat> format;
        // Converting to 16 bits may move a sample by up to one step, while the node's own format
        // must come through unchanged.
        float tolerance;
    };
    const Case cases[] = {
        {"the node's own float format", std::nullopt, 0.0f},
        {"16-bit interleaved", AudioFormat::make(CommonFormat::int16, 48000, 1, true),
         1.0f / 32768.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualDispatcher dispatcher;
        Journal journal;
        auto made = AudioWorld::make(*scenario, dispatcher, journal);
        ASSERT_TRUE(made) << made.error().description;
        auto& w = **made;
        std::vector<std::pair<std::uint64_t, std::vector<float>>> buffers;
        {
            // The scope destroys the engine before the world and dispatcher it uses. The buffers
            // vector lies outside, so callbacks that run later can still append to it.
            AudioEngine engine(w, dispatcher);
            engine.inputNode().installTap(
                0, 300, c.format, [&](std::shared_ptr<PCMBuffer> buffer, AudioTime time) {
                    std::vector<float> frames(buffer->frameLength());
                    for (std::uint32_t i = 0; i < buffer->frameLength(); ++i) {
                        const void* data = buffer->audioBufferList()->mBuffers[0].mData;
                        frames[i] = buffer->format().commonFormat() == CommonFormat::float32
                                        ? static_cast<const float*>(data)[i]
                                        : static_cast<const std::int16_t*>(data)[i] / 32768.0f;
                    }
                    buffers.emplace_back(time.hostTime.value_or(0), std::move(frames));
                });
            ASSERT_EQ(engine.start(), 0);
            // 50 ms holds four full cycles, 2048 frames, enough for six buffers of 300 with 248
            // frames left over.
            dispatcher.fastForwardBy(std::chrono::milliseconds(50));
            engine.stop();
        }
        // Runs what is still queued before the buffers are examined.
        dispatcher.runUntilIdle();
        ASSERT_GE(buffers.size(), 6u);
        // The device's cycles are 512 frames; frame k of the stream lies in cycle k / 512.
        const std::uint64_t first = buffers.front().first;
        auto hostTimeOf = [&](std::uint64_t k) {
            // k / 512 * 512 rounds down to the start of the cycle, and the two parts are cut to
            // nanoseconds separately, as cycle start and offset within it. For k = 600 that is
            // 10,666,666 + 1,833,333 = 12,499,999, one less than converting 600 frames at once.
            return first +
                   static_cast<std::uint64_t>(static_cast<double>(k / 512 * 512) * 1e9 / 48000) +
                   static_cast<std::uint64_t>(static_cast<double>(k % 512) * 1e9 / 48000);
        };
        std::uint64_t k = 0;
        std::size_t mismatches = 0;
        for (const auto& [hostTime, frames] : buffers) {
            ASSERT_EQ(frames.size(), 300u);
            EXPECT_NEAR(static_cast<double>(hostTime), static_cast<double>(hostTimeOf(k)), 1.0);
            // k is never reset between buffers, so one lost or repeated frame would shift all
            // later comparisons and show up as many mismatches.
            for (float v : frames) {
                if (std::abs(v - w.signalAt("in", 0, hostTimeOf(k))) > c.tolerance) ++mismatches;
                ++k;
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

}  // namespace
}  // namespace zelvar::platform::sim
