// Sleep, wake, suspend and lid boundaries on the simulated world and virtual time: the host's
// wake request files (through SIGUSR1's handler and the heartbeat), the suspend fence of SIGUSR2
// with its expiry, the lid hold reported by the lid monitor, and what each does to the shared
// timeline and to the route recovery of the system source.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "EngineFixture.h"
#include "MicEngineFixture.h"
#include "ZelvarAudio/ClamshellMonitor.h"

namespace zelvar::audio {

class SystemAudioRecorderWakeTestAccess {
public:
    using R = SystemAudioRecorder;
    static std::int64_t wakeSequence(R& r) { return r.wakeSequence; }
    static std::int64_t fullWakeSequence(R& r) { return r.fullWakeSequence; }
    static std::optional<std::int64_t> lastWakeAtMs(R& r) { return r.lastWakeAtMs; }
    static const RecorderSuspendFence& suspendFence(R& r) { return r.suspendFence; }
    static bool lidHold(R& r) { return r.lidSleepHold.isActive(); }
    // Both tracks become unavailable and the recorder decides whether any source is left.
    static void loseBothSources(R& r) {
        r.stateQueue().sync([&] {
            auto continuity = r.coreState.continuity();
            continuity.markSystemUnavailable();
            continuity.markMicUnavailable();
            r.coreState.replaceContinuity(continuity);
            r.evaluateAggregateSourceLiveness();
        });
    }
};

namespace {

using platform::media::MediaTime;
using ::testing::Contains;
using testing::EngineTest;
using ::testing::HasSubstr;
using ::testing::Not;

// Speakers playing a tone, headphones to switch the output to, and a lid.
constexpr const char* kLaptopScenario = R"({
  "audio": {
    "devices": [
      {"uid": "speakers", "transport": "built-in", "outputStreams": [2], "sampleRate": 48000,
       "sound": {"tone": {"hz": 440, "amplitude": 0.2}}},
      {"uid": "headphones", "transport": "usb", "outputStreams": [2], "sampleRate": 48000},
      {"uid": "mic", "transport": "built-in", "inputStreams": [1], "sampleRate": 48000}
    ],
    "defaultInput": "mic", "defaultOutput": "speakers",
    "thisProcess": {"pid": 100, "bundleId": "zelvarapp.audio-mac"}
  },
  "power": {"lid": "open", "lidClosingCausesSleep": true, "displays": [{"id": 1, "builtIn": true}]}
})";

constexpr const char* kWakeFile = "rec.status.json.wake-request.json";
constexpr const char* kFullWakeFile = "rec.status.json.full-wake-request.json";

class EngineWakeTest : public EngineTest {
protected:
    using Wake = SystemAudioRecorderWakeTestAccess;

    void SetUp() override {
        EngineTest::SetUp();
        makeWorld(kLaptopScenario);
        driver = CaptureDriver::live(*world, dispatcher, lines.writer());
    }
    void TearDown() override {
        monitor.reset();
        EngineTest::TearDown();
    }

    void record() {
        make(options());
        start();
    }
    void writeFile(const char* name, const std::string& text) {
        std::ofstream(dir / name, std::ios::trunc) << text;
    }
    void requestWake(std::int64_t sequence, std::int64_t wakeAtMs) {
        writeFile(kWakeFile, "{\"requestedSequence\": " + std::to_string(sequence) +
                                 ", \"wakeAtMs\": " + std::to_string(wakeAtMs) + "}");
    }
    void requestFullWake(std::int64_t sequence) {
        writeFile(kFullWakeFile, "{\"fullWakeSequence\": " + std::to_string(sequence) + "}");
    }
    // The signal handlers' calls, as the entry point makes them on its main queue.
    void sigusr1() { recorder->markWakeBoundaryFromRequestJournal(); }
    void sigusr2() {
        recorder->markSuspendBoundary();
        dispatcher.runUntilIdle();
    }
    // The computer sleeps for `ms`: the devices stop and host time jumps when it wakes.
    void sleepFor(std::int64_t ms) {
        world->sleep();
        world->wake(ms);
    }
    // The lid monitor of the entry point, on its own queue, reporting to the recorder.
    void monitorLid() {
        monitorQueue = dispatcher.makeSerialQueue("main");
        monitor = std::make_unique<ClamshellMonitor>(
            *world, monitorQueue, [this](ClamshellMonitor::State s) {
                recorder->clamshellStateChanged(s.lidClosed, s.lidClosingCausesSleep,
                                                s.externalDisplayOnline);
            });
        monitorQueue->async([this] { ASSERT_TRUE(monitor->start()); });
        dispatcher.runUntilIdle();
    }
    std::size_t count(std::string_view prefix) const { return lines.starting(prefix).size(); }
    ino_t statusInode() {
        struct stat st {};
        return ::stat((dir / "rec.status.json").c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Seconds of system audio written since the session's start.
    double systemTrackSeconds() {
        const auto end = Access::nextExpectedSystemPTS(*recorder);
        return end ? (*end - *Access::sessionStartPTS(*recorder)).seconds() : 0.0;
    }

    std::shared_ptr<platform::DispatchQueue> monitorQueue;
    std::unique_ptr<ClamshellMonitor> monitor;
};

// The host wakes the computer after 30 s and announces it: the first frames after the boundary
// land where the tracks stood before it, the sleep leaves the timeline, and the microphone and
// the system audio keep their relation.
TEST_F(EngineWakeTest, AnAnnouncedWakeReanchorsBothTracksWhereTheyStoodBeforeTheSleep) {
    make(options(true, selection()));
    start();
    advanceMs(2000);
    const double systemBefore = systemTrackSeconds();
    const auto micBefore = Access::nextExpectedMicPTS(*recorder);
    ASSERT_TRUE(micBefore.has_value());
    const std::int64_t pairedBefore = Access::pairedRouteGeneration(*recorder);

    sleepFor(30000);
    const std::int64_t wakeAtMs = driver.wallNowMs();
    requestWake(1, wakeAtMs);
    sigusr1();
    // Applied at once, before any frame of the new segment: the status says so and both
    // sources wait to be placed against the later of the two cursors.
    EXPECT_EQ(Wake::wakeSequence(*recorder), 1);
    EXPECT_EQ(Wake::lastWakeAtMs(*recorder), wakeAtMs);
    EXPECT_EQ(Access::lastWakeMonotonicAtMs(*recorder), driver.monotonicNowMs());
    EXPECT_EQ(Access::pairedRouteGeneration(*recorder), pairedBefore + 1);
    EXPECT_TRUE(Access::micPendingWake(*recorder));
    EXPECT_TRUE(Access::systemPendingWake(*recorder));
    EXPECT_EQ(Access::wakeReference(*recorder),
              std::max(*micBefore, *Access::nextExpectedSystemPTS(*recorder)));
    auto s = status();
    EXPECT_EQ(s["wakeSequence"], 1);
    EXPECT_EQ(s["lastWakeAtMs"], wakeAtMs);
    for (const auto& evidence : {Access::coreState(*recorder).microphoneEvidence(),
                                 Access::coreState(*recorder).systemEvidence()}) {
        ASSERT_TRUE(evidence.postWakeSegment.has_value());
        EXPECT_EQ(evidence.postWakeSegment->wakeSequence, 1);
        EXPECT_EQ(evidence.postWakeSegment->wakeAtMs, wakeAtMs);
    }

    advanceMs(2000);
    EXPECT_FALSE(Access::micPendingWake(*recorder));
    EXPECT_FALSE(Access::systemPendingWake(*recorder));
    // The 30 s asleep are not in the file; the tracks went on from where they were.
    EXPECT_NEAR(static_cast<double>(Access::excludedMs(*recorder)), 30000.0, 50.0);
    EXPECT_NEAR(systemTrackSeconds(), systemBefore + 2.0, 0.1);
    const auto micAfter = Access::nextExpectedMicPTS(*recorder);
    ASSERT_TRUE(micAfter.has_value());
    EXPECT_NEAR((*micAfter - *micBefore).seconds(), 2.0, 0.15);
    EXPECT_TRUE(lines.starting("system timing: gap fill rejected").empty());
    EXPECT_GT(Access::coreState(*recorder).systemEvidence().postWakeSegment->acceptedSampleFrames,
              0);
    EXPECT_FALSE(Access::failure(*recorder).has_value());
}

// Without a request the heartbeat notices the stalled ticks as a resume, and the gap both
// sources had is taken out of the timeline by the gap rules instead; no wake is recorded.
TEST_F(EngineWakeTest, AnUnannouncedWakeIsFoundByTheHeartbeatAndTheCommonGapRule) {
    make(options(true, selection()));
    start();
    advanceMs(2000);
    const double systemBefore = systemTrackSeconds();
    sleepFor(30000);
    const std::int64_t wokeAtMs = driver.monotonicNowMs();
    advanceMs(250);
    EXPECT_GE(Access::lastWakeMonotonicAtMs(*recorder).value_or(0), wokeAtMs);
    advanceMs(1750);
    EXPECT_EQ(Wake::wakeSequence(*recorder), 0);
    EXPECT_NEAR(static_cast<double>(Access::excludedMs(*recorder)), 30000.0, 50.0);
    EXPECT_NEAR(systemTrackSeconds(), systemBefore + 2.0, 0.1);
    EXPECT_EQ(count("system timing: gap fill rejected reason=common-source-gap"), 1u);
    auto s = status();
    EXPECT_EQ(s["wakeSequence"], 0);
    EXPECT_FALSE(s.contains("lastWakeAtMs"));
    EXPECT_FALSE(Access::coreState(*recorder).systemEvidence().postWakeSegment.has_value());
}

// The earliest wake a request may name is the capture's start itself.
TEST_F(EngineWakeTest, AWakeAtTheCaptureStartIsApplied) {
    record();
    advanceMs(500);
    const std::int64_t started = *Access::captureStartedAtMs(*recorder);
    requestWake(1, started);
    sigusr1();
    EXPECT_EQ(Wake::wakeSequence(*recorder), 1);
    EXPECT_EQ(Wake::lastWakeAtMs(*recorder), started);
    EXPECT_EQ(status()["lastWakeAtMs"], started);
}

// Requests that must change nothing once the wake of sequence 2 was applied, whether a signal
// or the heartbeat reads them; the malformed ones count as no request at all.
TEST_F(EngineWakeTest, StaleEarlyAndMalformedRequestsChangeNothing) {
    struct Case {
        const char* name;
        std::function<std::string(std::int64_t nowMs, std::int64_t captureStartedAtMs)> text;
        bool malformed;
    };
    auto request = [](std::string sequence, std::int64_t atMs) {
        return "{\"requestedSequence\": " + sequence + ", \"wakeAtMs\": " + std::to_string(atMs) +
               "}";
    };
    const std::vector<Case> cases = {
        {"equal sequence", [&](auto now, auto) { return request("2", now); }, false},
        {"lower sequence", [&](auto now, auto) { return request("1", now); }, false},
        {"wake before the capture started",
         [&](auto, auto started) { return request("3", started - 1); }, false},
        {"sequence as a string", [&](auto now, auto) { return request("\"3\"", now); }, true},
        {"sequence with a fraction", [&](auto now, auto) { return request("3.0", now); }, true},
        {"sequence beyond 64 bits",
         [&](auto now, auto) { return request("18446744073709551616", now); }, true},
        {"wake time missing", [](auto, auto) { return std::string("{\"requestedSequence\": 3}"); },
         true},
        {"not JSON", [](auto, auto) { return std::string("wake 3"); }, true},
        {"an array", [](auto now, auto) { return "[3, " + std::to_string(now) + "]"; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record();
        advanceMs(500);
        requestWake(2, driver.wallNowMs());
        sigusr1();
        ASSERT_EQ(Wake::wakeSequence(*recorder), 2);
        const auto lastWakeAtMs = Wake::lastWakeAtMs(*recorder);
        const auto paired = Access::pairedRouteGeneration(*recorder);
        const std::size_t missing = count("wake boundary request missing or malformed");

        writeFile(kWakeFile, c.text(driver.wallNowMs(), *Access::captureStartedAtMs(*recorder)));
        const ino_t statusBefore = statusInode();
        sigusr1();
        EXPECT_EQ(statusInode(), statusBefore);  // nothing applied, nothing written
        advanceMs(4000);                         // two heartbeat reads
        EXPECT_EQ(Wake::wakeSequence(*recorder), 2);
        EXPECT_EQ(Wake::lastWakeAtMs(*recorder), lastWakeAtMs);
        EXPECT_EQ(Access::pairedRouteGeneration(*recorder), paired);
        EXPECT_EQ(count("wake boundary request missing or malformed"),
                  missing + (c.malformed ? 1 : 0));
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

// A request the heartbeat applied without a signal is not applied again when the signal for it
// comes late, nor by later heartbeats.
TEST_F(EngineWakeTest, TheHeartbeatAppliesARequestOnceWithoutASignal) {
    record();
    advanceMs(500);
    const auto paired = Access::pairedRouteGeneration(*recorder);
    requestWake(7, driver.wallNowMs());
    advanceMs(2000);
    EXPECT_EQ(Wake::wakeSequence(*recorder), 7);
    EXPECT_EQ(status()["wakeSequence"], 7);
    EXPECT_EQ(Access::pairedRouteGeneration(*recorder), paired + 1);
    const ino_t statusBefore = statusInode();
    sigusr1();
    EXPECT_EQ(statusInode(), statusBefore);
    advanceMs(6000);
    EXPECT_EQ(Access::pairedRouteGeneration(*recorder), paired + 1);
    EXPECT_TRUE(lines.starting("wake boundary request").empty());
}

// A full wake only rearms the sources: the timeline keeps its state. Through the signal it
// writes the status at once; a request of the same sequence is not applied twice.
TEST_F(EngineWakeTest, AFullWakeRearmsWithoutTouchingTheTimeline) {
    record();
    advanceMs(500);
    requestFullWake(4);
    sigusr1();
    EXPECT_THAT(lines.all(), Contains("audio_full_wake_rearm_requested fullWakeSequence=4"));
    EXPECT_TRUE(lines.starting("wake boundary request").empty());
    EXPECT_EQ(status()["fullWakeSequence"], 4);
    EXPECT_EQ(Wake::wakeSequence(*recorder), 0);
    EXPECT_FALSE(Access::systemPendingWake(*recorder));
    EXPECT_FALSE(Access::lastWakeMonotonicAtMs(*recorder).has_value());

    sigusr1();
    advanceMs(2000);
    EXPECT_EQ(count("audio_full_wake_rearm_requested"), 1u);
    requestFullWake(6);
    advanceMs(2000);
    EXPECT_THAT(lines.all(), Contains("audio_full_wake_rearm_requested fullWakeSequence=6"));
    EXPECT_EQ(status()["fullWakeSequence"], 6);
}

// Files another process could use against the reader: a link (to a valid request), a file too
// large to be a request (a valid one padded with blanks), a pipe and a folder. None is read as a
// request; the signal reports each refusal, the heartbeat once until the file changes.
TEST_F(EngineWakeTest, UnsafeRequestFilesAreRefusedAndReported) {
    struct Case {
        const char* reason;
        std::function<void(const std::filesystem::path&)> make;
    };
    auto valid = [](std::size_t padTo) {
        std::string text = "{\"requestedSequence\": 9, \"wakeAtMs\": 1900000000000}";
        text.resize(std::max(padTo, text.size()), ' ');
        return text;
    };
    const std::vector<Case> cases = {
        {"symlink",
         [&](const auto& path) {
             std::ofstream(dir / "elsewhere.json") << valid(0);
             std::filesystem::create_symlink(dir / "elsewhere.json", path);
         }},
        {"too-large", [&](const auto& path) { std::ofstream(path) << valid(4097); }},
        {"not-regular-file", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"not-regular-file", [](const auto& path) { std::filesystem::create_directory(path); }},
    };
    const std::string refused =
        "audio_wake_request_file_refused file=rec.status.json.wake-request.json reason=";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        record();
        const std::filesystem::path path = dir / kWakeFile;
        c.make(path);
        const std::size_t before = count(refused + c.reason);
        advanceMs(6000);  // three heartbeat reads
        EXPECT_EQ(count(refused + c.reason), before + 1);
        sigusr1();
        EXPECT_EQ(count(refused + c.reason), before + 2);
        EXPECT_THAT(lines.all(), Contains("wake boundary request missing or malformed"));
        EXPECT_EQ(Wake::wakeSequence(*recorder), 0);

        // Replaced by a plain request, the file is read again.
        std::filesystem::remove_all(path);
        requestWake(1, driver.wallNowMs());
        advanceMs(2000);
        EXPECT_EQ(Wake::wakeSequence(*recorder), 1);
        recorder.reset();
        dispatcher.runUntilIdle();
        std::filesystem::remove_all(path);
    }

    // A refused file that changes is reported again by the heartbeat.
    record();
    const std::size_t before = count(refused);
    std::ofstream(dir / kWakeFile) << valid(5000);
    advanceMs(4000);
    EXPECT_EQ(count(refused), before + 1);
    std::ofstream(dir / kWakeFile) << valid(6000);
    advanceMs(4000);
    EXPECT_EQ(count(refused), before + 2);
}

// SIGUSR2 raises the suspend fence only while recording: route changes wait until a wake lifts
// it, and the status says so meanwhile.
TEST_F(EngineWakeTest, TheSuspendFenceHoldsRouteChangesUntilTheWake) {
    make(options());
    sigusr2();  // before the writer session: nothing
    EXPECT_FALSE(Wake::suspendFence(*recorder).isActive());
    EXPECT_TRUE(lines.starting("audio_suspend_fence").empty());
    start();
    advanceMs(1000);

    sigusr2();
    EXPECT_THAT(lines.all(), Contains("audio_suspend_fence_engaged holdMs=60000"));
    advanceMs(2000);
    EXPECT_EQ(status()["sourceRecoveryHold"], "suspend");
    world->setDefaultOutput("headphones");
    advanceMs(4000);
    EXPECT_TRUE(lines.starting("system_audio_recovery_started").empty());

    requestWake(1, driver.wallNowMs());
    sigusr1();
    EXPECT_THAT(lines.all(), Contains("audio_suspend_fence_lifted reason=wake-boundary"));
    EXPECT_FALSE(status().contains("sourceRecoveryHold"));
    // The wake's rearm re-read the output and handed the change to the route recovery.
    advanceMs(1000);
    EXPECT_THAT(lines.all(),
                Contains(HasSubstr("system_audio_recovery_started trigger=route-change")));
    advanceMs(2000);
    EXPECT_EQ(Access::routeIdentity(*recorder).activeBoundUID(), "headphones");
    // The expiry armed at the engagement finds the fence lifted.
    advanceMs(60000);
    EXPECT_TRUE(lines.starting("audio_suspend_fence_expired").empty());
    EXPECT_FALSE(Access::failure(*recorder).has_value());
}

// Without a wake the fence lifts itself 60000 ms after its last engagement; an engagement
// renewed meanwhile is not lowered by the earlier expiry.
TEST_F(EngineWakeTest, TheSuspendFenceExpiresSixtySecondsAfterItsLastEngagement) {
    record();
    advanceMs(1000);
    sigusr2();
    advanceMs(30000);
    sigusr2();
    EXPECT_EQ(Wake::suspendFence(*recorder).generation(), 2);
    advanceMs(30000);  // the first engagement's expiry
    EXPECT_TRUE(Wake::suspendFence(*recorder).isActive());
    EXPECT_TRUE(lines.starting("audio_suspend_fence_expired").empty());
    world->setDefaultOutput("headphones");
    advanceMs(29000);
    EXPECT_TRUE(lines.starting("system_audio_recovery_started").empty());
    EXPECT_EQ(status()["sourceRecoveryHold"], "suspend");
    advanceMs(1000);
    EXPECT_THAT(lines.all(), Contains("audio_suspend_fence_expired reason=no-wake-boundary"));
    EXPECT_EQ(count("audio_suspend_fence_expired"), 1u);
    EXPECT_FALSE(status().contains("sourceRecoveryHold"));  // written by the expiry
    // The route poll follows the output again.
    advanceMs(4000);
    EXPECT_EQ(Access::routeIdentity(*recorder).activeBoundUID(), "headphones");
}

// System audio given up while the computer was awake is tried again at the wake: the route
// recovery is rearmed and a new tap follows the current output.
TEST_F(EngineWakeTest, ASystemSourceGivenUpIsRearmedAtTheWake) {
    auto silent = std::make_shared<bool>(false);
    auto startTap = driver.startSystemTap;
    driver.startSystemTap = [startTap, silent](
                                CaptureSystemTap& tap, std::shared_ptr<platform::DispatchQueue> q,
                                const std::function<bool()>& gate, SystemAudioSamplesHandler on,
                                const std::function<void(CaptureDriverStartEvent)>& event) {
        if (*silent)
            on = [](const platform::audio::AudioBufferList*, platform::audio::AudioTimeStamp) {};
        startTap(tap, std::move(q), gate, std::move(on), event);
    };
    // The microphone keeps the recording alive meanwhile.
    make(options(true, selection()));
    start();
    advanceMs(1000);
    // The speakers die and no replacement delivers: recovery gives the system source up. The
    // computer sleeps before the first slow retry of the given-up source is due.
    *silent = true;
    world->killDevice("speakers");
    world->setDefaultOutput("headphones");
    for (int t = 0; t < 15000 && count("system_audio_failed_continue_mic") == 0; t += 250)
        advanceMs(250);
    ASSERT_EQ(count("system_audio_failed_continue_mic reason=recovery-exhausted"), 1u);
    ASSERT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::unavailable);

    *silent = false;
    sleepFor(10000);
    requestWake(1, driver.wallNowMs());
    sigusr1();
    EXPECT_THAT(lines.all(), Contains("system_audio_recovery_rearmed_after_wake wakeSequence=1 "
                                      "trigger=wake-boundary"));
    advanceMs(3000);
    EXPECT_EQ(count("system_audio_recovery_succeeded "), 1u);
    EXPECT_EQ(Access::coreState(*recorder).continuity().system, AudioTrackState::healthy);
    EXPECT_EQ(Access::routeIdentity(*recorder).activeBoundUID(), "headphones");
    EXPECT_FALSE(Access::failure(*recorder).has_value());
}

// After a recording failure a wake still moves the timeline but rearms nothing.
TEST_F(EngineWakeTest, AFailedRecordingIsNotRearmed) {
    record();
    advanceMs(1000);
    Access::markRecordingError(*recorder, "test failure");
    world->setDefaultOutput("headphones");
    requestWake(1, driver.wallNowMs());
    sigusr1();
    EXPECT_EQ(Wake::wakeSequence(*recorder), 1);
    advanceMs(1000);
    EXPECT_TRUE(lines.starting("system_audio_recovery_started").empty());
}

// Closing the lid of a computer that sleeps when it is closed holds the sources; a wake with the
// lid still closed moves the timeline but defers the rearm, and opening the lid rearms.
TEST_F(EngineWakeTest, AWakeWithTheLidClosedDefersTheRearmUntilTheLidOpens) {
    record();
    monitorLid();
    EXPECT_THAT(lines.all(), Contains("audio_clamshell_state lidClosed=false "
                                      "lidClosingCausesSleep=true externalDisplayOnline=false"));
    advanceMs(1000);
    world->setLid(true);
    dispatcher.runUntilIdle();
    EXPECT_THAT(lines.all(), Contains("audio_lid_sleep_hold_engaged"));
    EXPECT_EQ(status()["sourceRecoveryHold"], "lid-closed");
    world->setDefaultOutput("headphones");
    sleepFor(20000);
    requestWake(1, driver.wallNowMs());
    sigusr1();
    EXPECT_EQ(Wake::wakeSequence(*recorder), 1);
    EXPECT_TRUE(Access::systemPendingWake(*recorder));
    EXPECT_THAT(lines.all(),
                Contains("audio_source_rearm_deferred trigger=wake-boundary reason=lid-closed"));
    advanceMs(4000);
    EXPECT_TRUE(lines.starting("system_audio_recovery_started").empty());

    world->setLid(false);
    dispatcher.runUntilIdle();
    EXPECT_THAT(lines.all(), Contains("audio_lid_sleep_hold_released"));
    EXPECT_FALSE(status().contains("sourceRecoveryHold"));
    advanceMs(1000);
    EXPECT_THAT(lines.all(),
                Contains(HasSubstr("system_audio_recovery_started trigger=route-change")));
    advanceMs(2000);
    EXPECT_EQ(Access::routeIdentity(*recorder).activeBoundUID(), "headphones");
    EXPECT_FALSE(Access::failure(*recorder).has_value());
}

// Both sources going away while the lid is closed on a computer that sleeps then is the sleep,
// not the end of the recording: the microphone that delivered before may come back. With the
// lid open the same loss ends it.
TEST_F(EngineWakeTest, LosingBothSourcesWithTheLidClosedDoesNotEndTheRecording) {
    for (const bool lidClosed : {true, false}) {
        SCOPED_TRACE(lidClosed ? "lid closed" : "lid open");
        make(options(true, selection()));
        start();
        advanceMs(1000);
        ASSERT_GT(Access::coreState(*recorder).microphoneEvidence().acceptedSampleFrames, 0);
        recorder->clamshellStateChanged(lidClosed, true, false);
        dispatcher.runUntilIdle();
        ASSERT_EQ(Wake::lidHold(*recorder), lidClosed);
        Wake::loseBothSources(*recorder);
        EXPECT_EQ(Access::failure(*recorder).has_value(), !lidClosed);
        EXPECT_TRUE(lines.starting("recording_no_audio_source_unavailable").size() ==
                    (lidClosed ? 0u : 1u));
        recorder.reset();
        dispatcher.runUntilIdle();
    }
}

// A closed lid that does not sleep the computer holds the sources only while no external display
// is online.
TEST_F(EngineWakeTest, AClosedLidWithAnExternalDisplayHoldsNothing) {
    world->setLidClosingCausesSleep(false);
    world->setDisplay(2, false, true);
    record();
    monitorLid();
    world->setLid(true);
    dispatcher.runUntilIdle();
    EXPECT_THAT(lines.all(), Contains("audio_clamshell_state lidClosed=true "
                                      "lidClosingCausesSleep=false externalDisplayOnline=true"));
    EXPECT_FALSE(Wake::lidHold(*recorder));
    EXPECT_TRUE(lines.starting("audio_lid_sleep_hold").empty());
    // The display goes away: the next report holds the sources.
    world->setDisplay(2, false, false);
    world->sleep();
    dispatcher.runUntilIdle();
    EXPECT_THAT(lines.all(), Contains("audio_lid_sleep_hold_engaged"));
    EXPECT_TRUE(Wake::lidHold(*recorder));
}

// A microphone given up with its writer input kept waits for its scheduled rearm; the lid holds
// that rearm back, and opening the lid asks for the microphone at once and starts the outage's
// schedule over.
class EngineWakeMicRearmTest : public testing::MicEngineTest {};

TEST_F(EngineWakeMicRearmTest, OpeningTheLidRearmsAGivenUpMicrophoneAtOnce) {
    makeRecording("mic-48k-stereo");
    start();
    advanceMs(500);
    Mic::giveUpForRearm(*recorder, "candidate-recovery-exhausted");
    ASSERT_THAT(lines.all(), Contains("audio_input_recovery_rearm_scheduled rearm=1 delayMs=2000"));
    recorder->clamshellStateChanged(true, true, false);
    dispatcher.runUntilIdle();
    advanceMs(2000);
    EXPECT_THAT(lines.all(), Contains("audio_input_recovery_rearm_deferred reason=lid-closed"));
    EXPECT_FALSE(Mic::rearmArmed(*recorder));
    advanceMs(5000);
    EXPECT_TRUE(lines.starting("audio_input_recovery_rearm rearm=").empty());

    recorder->clamshellStateChanged(false, true, false);
    dispatcher.runUntilIdle();
    EXPECT_EQ(lines.starting("audio_input_recovery_rearm rearm=").size(), 1u);
    const auto scheduled = lines.starting("audio_input_recovery_rearm_scheduled");
    ASSERT_EQ(scheduled.size(), 2u);
    EXPECT_EQ(scheduled.back(), "audio_input_recovery_rearm_scheduled rearm=1 delayMs=2000");
    EXPECT_TRUE(Mic::rearmArmed(*recorder));
}

}  // namespace
}  // namespace zelvar::audio
