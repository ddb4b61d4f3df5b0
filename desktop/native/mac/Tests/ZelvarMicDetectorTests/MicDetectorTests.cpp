/*
 * Drives the detector in-process against a simulated audio system, workspace and clock, and checks
 * the JSON events it writes. A test describes devices, processes and a timeline as a scenario, the
 * fixture builds the world and the detector from it, and runUntil moves simulated time forward
 * through the timeline. The events are then read back from the captured output and compared by
 * type, content and time since the start. The detector is made from objects the world owns, so the
 * fixture always drops the detector before it replaces or destroys the world.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SimulatedWorld.h"
#include "ZelvarMicDetector/MicDetector.h"

namespace zelvar::micdetector::testing {
namespace {

using platform::audio::fourCharCode;

// Expected times in these tests rest on two kinds of trigger: a listener that reacts when the
// watched device starts or stops running, and a poll at whole seconds. An event therefore falls
// either at the moment of a timeline entry or at a following full second.
class MicDetectorTest : public ::testing::Test {
protected:
    void build(const Scenario& scenario) {
        // The previous detector must go before its world does. Assigning the new world first would
        // destroy the audio and workspace objects while the old detector still existed.
        detector.reset();
        world = std::make_unique<SimulatedWorld>(scenario);
        detector = MicDetector::make(
            {*world->audio, *world->workspace, world->dispatcher, out.output, err.output});
    }
    // Takes the value through JSON text and Scenario::parse, so a scenario written inline must be
    // one that parses.
    void build(const json::Value& scenario) { build(*Scenario::parse(scenario.dump())); }
    // Tests that must act between construction and start, such as arming a failing call, use build
    // and start the detector themselves.
    void start(const json::Value& scenario) {
        build(scenario);
        detector->start();
    }

    std::vector<json::Value> events() const { return out.events(); }
    std::vector<json::Value> eventsOf(const std::string& type) const {
        std::vector<json::Value> found;
        // Keeps the order of writing, so index 0 is the earliest event of the type.
        for (const auto& e : events())
            if (e.value("type", "") == type) found.push_back(e);
        return found;
    }
    // The types in order, leaving out those in `skip`.
    std::vector<std::string> types(const std::vector<std::string>& skip = {}) const {
        std::vector<std::string> found;
        for (const auto& e : events()) {
            const auto type = e.value("type", "");
            // Callers skip types such as mic_state and audio_process_snapshot when only the order
            // of the milestones matters, since polls and triggers mix these in between.
            if (std::ranges::find(skip, type) == skip.end()) found.push_back(type);
        }
        return found;
    }
    // Milliseconds after the start at which an event was written (from its "ts").
    std::int64_t atMs(const json::Value& e) const {
        // "ts" is in seconds as a double. Adding 0.5 before the cast rounds to the nearest
        // millisecond, so a product of 1233.9999 becomes 1234 and not 1233, and the exact time
        // comparisons below hold.
        return static_cast<std::int64_t>(e["ts"].get<double>() * 1000.0 + 0.5) - world->startWallMs;
    }

    CapturedLines out;
    CapturedLines err;
    std::unique_ptr<SimulatedWorld> world;
    std::shared_ptr<MicDetector> detector;  // destroyed before the world
};

TEST_F(MicDetectorTest, ACallApplicationCapturingStartsAndEndsAMeeting) {
    // The call application captures from 1 s to 5.5 s.
    auto scenario = Scenario::load(std::string(ZELVAR_SOURCE_DIR) + "/scenarios/call.json");
    ASSERT_TRUE(scenario) << scenario.error().description;
    build(*scenario);
    detector->start();
    world->runUntil(9000);

    EXPECT_EQ(
        types({"mic_state", "audio_process_snapshot"}),
        (std::vector<std::string>{"started", "call_app_mic_state", "meeting_started",
                                  "call_app_mic_state", "call_app_mic_ended", "meeting_ended"}));
    const auto all = events();
    EXPECT_EQ(all.front()["type"], "started");
    EXPECT_EQ(atMs(all.front()), 0);

    const auto appStates = eventsOf("call_app_mic_state");
    ASSERT_EQ(appStates.size(), 2u);
    // Comparing the whole object proves that no other key is present. The "ts" is copied from the
    // event itself, so it is required but its value is not pinned.
    EXPECT_EQ(appStates[0], (json::Value{{"type", "call_app_mic_state"},
                                         {"bundleId", "us.zoom.xos"},
                                         {"appName", "Zoom"},
                                         {"active", true},
                                         {"pid", 501},
                                         {"ts", appStates[0]["ts"]}}));
    EXPECT_EQ(appStates[1]["active"], false);
    EXPECT_EQ(appStates[1]["pid"], 501);
    const auto ended = eventsOf("call_app_mic_ended");
    ASSERT_EQ(ended.size(), 1u);
    // Unlike the state event, this one carries neither "active" nor "pid".
    EXPECT_EQ(ended[0], (json::Value{{"type", "call_app_mic_ended"},
                                     {"bundleId", "us.zoom.xos"},
                                     {"appName", "Zoom"},
                                     {"ts", ended[0]["ts"]}}));

    const auto started = eventsOf("meeting_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["appName"], "Zoom");
    EXPECT_EQ(started[0]["bundleId"], "us.zoom.xos");
    EXPECT_EQ(started[0]["evidenceType"], "native-capture-owner");
    // The first trigger at least 2 s after the capture began; the poll makes it 2 to 3 s.
    EXPECT_GE(atMs(started[0]) - 1000, kCandidateDebounceMs);
    // With the capture at 1000 ms and a debounce of 2 s, the start must lie between 3000 and 4000
    // ms, the extra second being the longest wait for the next poll.
    EXPECT_LE(atMs(started[0]) - 1000, kCandidateDebounceMs + 1000);

    // The running-state listener ends the meeting at once when the capture stops.
    const auto meetingEnded = eventsOf("meeting_ended");
    ASSERT_EQ(meetingEnded.size(), 1u);
    // The stop comes at 5500 ms, between two polls. A detector that relied on the poll alone would
    // end the meeting at 6000 ms and miss the upper bound.
    EXPECT_GE(atMs(meetingEnded[0]), 5500);
    EXPECT_LT(atMs(meetingEnded[0]), 5600);

    const auto micStates = eventsOf("mic_state");
    ASSERT_GE(micStates.size(), 2u);
    EXPECT_EQ(micStates.front()["active"], true);
    EXPECT_EQ(micStates.back()["active"], false);

    // A snapshot at the first trigger and the next one no sooner than 5 s later.
    const auto snapshots = eventsOf("audio_process_snapshot");
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(atMs(snapshots[0]), 1000);
    EXPECT_GE(atMs(snapshots[1]) - atMs(snapshots[0]), kSnapshotIntervalMs);
    EXPECT_EQ(snapshots[0]["activeApps"], json::Value::array());  // the first poll came first
    // The second snapshot comes at 6000 ms or later, after the capture stopped at 5500 ms, so both
    // tracked applications are listed as inactive rather than left out.
    EXPECT_EQ(
        snapshots[1]["trackedApps"],
        (json::Value{
            {{"bundleId", "com.google.Chrome"},
             {"appName", "Chrome"},
             {"active", false},
             {"pid", 612}},
            {{"bundleId", "us.zoom.xos"}, {"appName", "Zoom"}, {"active", false}, {"pid", 501}}}));
    EXPECT_EQ(snapshots[1]["processCount"], 3);
    EXPECT_EQ(snapshots[1]["trackedProcessCount"], 2);
    // std::get throws if the state holds another alternative, so this also checks that the
    // detector has gone back to idle.
    EXPECT_EQ(std::get<DetectorIdle>(detector->state()), DetectorIdle{});
    EXPECT_EQ(err.lines(), std::vector<std::string>{});
}

TEST_F(MicDetectorTest, TheSnapshotListsTheCapturingApplications) {
    std::vector<json::Value> processes = {process(501, "us.zoom.xos", true),
                                          process(700, "zelvarapp.desktop", true)};
    for (int i = 0; i < 12; ++i) {
        // Twelve untracked applications, listed out of order.
        char id[32];
        // Counting down gives app11 the pid 900 and app00 the pid 911. The two-digit padding makes
        // the text order of the identifiers equal their numeric order.
        std::snprintf(id, sizeof(id), "org.example.app%02d", 11 - i);
        processes.push_back(process(900 + i, id, true));
    }
    start(laptopScenario(json::Value(processes)));
    world->runUntil(1000);

    const auto snapshots = eventsOf("audio_process_snapshot");
    ASSERT_EQ(snapshots.size(), 1u);
    const auto& s = snapshots[0];
    EXPECT_EQ(s["activeApps"],
              (json::Value{{{"bundleId", "us.zoom.xos"}, {"appName", "Zoom"}, {"pid", 501}}}));
    EXPECT_EQ(
        s["trackedApps"],
        (json::Value{
            {{"bundleId", "us.zoom.xos"}, {"appName", "Zoom"}, {"active", true}, {"pid", 501}}}));
    // One call application, the host and twelve untracked programs make 14. Only the call
    // application counts as tracked, though all 14 are capturing.
    EXPECT_EQ(s["processCount"], 14);
    EXPECT_EQ(s["trackedProcessCount"], 1);
    EXPECT_EQ(s["trackedActiveProcessCount"], 1);
    EXPECT_EQ(s["activeProcessCount"], 14);
    // The host's own capture is reported by this flag, apart from the tracked applications.
    EXPECT_EQ(s["zelvarInputActive"], true);
    // Twelve untracked applications capture; the snapshot lists the first ten by identifier.
    ASSERT_EQ(s["untrackedActiveApps"].size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        char id[32];
        std::snprintf(id, sizeof(id), "org.example.app%02zu", i);
        EXPECT_EQ(s["untrackedActiveApps"][i]["bundleId"], id);
        // Undoes the reversed numbering above: entry 0 is app00 with pid 911, and entry 9 is app09
        // with pid 902.
        EXPECT_EQ(s["untrackedActiveApps"][i]["pid"], 900 + 11 - static_cast<int>(i));
    }
}

TEST_F(MicDetectorTest, ABrowserCallIsAttributedToTheBrowser) {
    // The capturing process carries the helper's identifier, while the event must name the
    // browser. The WebKit case shows that this cannot rest on a shared prefix alone, since
    // com.apple.WebKit.GPU does not begin with Safari's identifier.
    struct Case {
        const char* helper;
        const char* bundleId;
        const char* appName;
    };
    const Case cases[] = {
        {"com.google.Chrome.helper", "com.google.Chrome", "Chrome"},
        {"com.apple.WebKit.GPU", "com.apple.Safari", "Safari"},
        {"company.thebrowser.Browser.helper", "company.thebrowser.Browser", "Arc"},
    };
    for (const auto& c : cases) {
        // The editor, pid 820, is passed as the front application, so a detector that simply took
        // the front one would name the wrong program. The browser runs under the name "Browser",
        // yet the event must say "Chrome", "Safari" or "Arc".
        start(laptopScenario({process(612, c.helper)},
                             {application(610, c.bundleId, "Browser"),
                              application(820, "org.example.editor", "Editor")},
                             {capture(500, 612, true), capture(6000, 612, false)}, 820));
        world->runUntil(7000);
        const auto started = eventsOf("meeting_started");
        ASSERT_EQ(started.size(), 1u) << c.helper;
        EXPECT_EQ(started[0]["bundleId"], c.bundleId) << c.helper;
        EXPECT_EQ(started[0]["appName"], c.appName) << c.helper;
        EXPECT_EQ(started[0]["evidenceType"], "native-capture-owner") << c.helper;
        // The detector goes first and the captured output is emptied after it, so the next case
        // counts only its own events.
        detector.reset();
        out.clear();
    }
}

TEST_F(MicDetectorTest, TheDictationProgramAloneNeverStartsAMeeting) {
    // The call application is running but never captures. Its mere presence must not turn the
    // dictation into a meeting.
    start(laptopScenario({process(300, "zelvarapp.dictation-mac")},
                         {application(501, "us.zoom.xos", "Call")},
                         {capture(500, 300, true), capture(9000, 300, false)}));
    world->runUntil(10000);
    EXPECT_TRUE(eventsOf("meeting_started").empty());
    EXPECT_TRUE(eventsOf("mic_active_unattributed").empty());
    EXPECT_TRUE(eventsOf("meeting_ended").empty());
    // The device itself was in use, and the detector said so.
    const auto micStates = eventsOf("mic_state");
    ASSERT_FALSE(micStates.empty());
    EXPECT_EQ(micStates.front()["active"], true);
    const auto snapshots = eventsOf("audio_process_snapshot");
    // The capture lasts from 0.5 s to 9 s, so the second snapshot, at least 5 s after the first,
    // still falls inside it and must show the flag set.
    ASSERT_GE(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[1]["zelvarInputActive"], true);
}

TEST_F(MicDetectorTest, ABlockedApplicationIsNeverTheMeetingsApplication) {
    // The capturing process has pid 40 in each case, because the timeline below switches the
    // capture of that pid on and off.
    struct Case {
        const char* name;
        json::Value capturing;
        json::Value front;
    };
    const Case cases[] = {
        {"a voice recorder captures and is in front", process(40, "com.apple.VoiceMemos"),
         application(40, "com.apple.VoiceMemos", "Voice Memos")},
        {"an unknown program captures while the host is in front",
         process(40, "org.example.capture"), application(41, "zelvarapp.desktop", "Zelvar")},
        {"an unknown program captures while a music player is in front",
         process(40, "org.example.capture"), application(41, "com.apple.Music", "Music")},
    };
    for (const auto& c : cases) {
        // The front application's own pid is passed last, which puts it in front for the whole
        // run.
        start(laptopScenario({c.capturing}, {c.front},
                             {capture(500, 40, true), capture(5000, 40, false)}, c.front["pid"]));
        world->runUntil(6000);
        // The capture is still reported and still ends, but as unattributed: neither the capturing
        // program nor the one in front may be named, so no meeting_started appears.
        EXPECT_EQ(types({"mic_state", "audio_process_snapshot"}),
                  (std::vector<std::string>{"started", "mic_active_unattributed", "meeting_ended"}))
            << c.name;
        detector.reset();
        out.clear();
    }
}

TEST_F(MicDetectorTest, ACaptureShorterThanTheDebounceStartsNothing) {
    // The capture lasts 1500 ms, from 500 to 2000, which is below the 2 s debounce.
    start(laptopScenario({process(501, "us.zoom.xos")}, {application(501, "us.zoom.xos", "Call")},
                         {capture(500, 501, true), capture(2000, 501, false)}));
    world->runUntil(4000);
    // The call application's own state events are filtered out because they do not wait for the
    // debounce. What must be absent is a meeting, an unattributed notice or an end without a
    // start.
    EXPECT_EQ(
        types({"mic_state", "audio_process_snapshot", "call_app_mic_state", "call_app_mic_ended"}),
        std::vector<std::string>{"started"});
    EXPECT_EQ(std::get<DetectorIdle>(detector->state()), DetectorIdle{});
}

TEST_F(MicDetectorTest, TheDebounceIgnoresWallClockAdjustments) {
    // A wall clock set back an hour, or forward, while the candidate waits: the meeting still
    // starts 2 to 3 s after the capture began, neither an hour late nor at once.
    for (const std::int64_t jumpMs : {-3'600'000LL, 3'600'000LL}) {
        start(laptopScenario({process(501, "us.zoom.xos")},
                             {application(501, "us.zoom.xos", "Call")}, {capture(500, 501, true)}));
        world->runUntil(800);
        // Only the wall clock moves. If the debounce used it, the poll at 1000 ms would see an age
        // of 3,600,500 ms after the forward jump and start at once, while after the backward jump
        // the age would stay negative for an hour.
        world->dispatcher.manualClock().setWallMs(world->dispatcher.clock().wallMs() + jumpMs);
        // 2490 ms is 1990 ms after the capture began, just short of the 2000 ms debounce. By 3500
        // ms the poll at 3000 ms has seen an age of 2500 ms.
        world->runUntil(2490);
        EXPECT_TRUE(eventsOf("meeting_started").empty()) << jumpMs;
        world->runUntil(3500);
        EXPECT_EQ(eventsOf("meeting_started").size(), 1u) << jumpMs;
        detector.reset();
        out.clear();
    }
}

TEST_F(MicDetectorTest, SnapshotsComeAtMostEveryFiveSeconds) {
    // Listener triggers at 2.5 s and 3.5 s fall between the polls' snapshots.
    start(laptopScenario({process(40, "org.example.capture")}, json::Value::array(),
                         {capture(2500, 40, true), capture(3500, 40, false)}));
    world->runUntil(12000);
    std::vector<std::int64_t> times;
    for (const auto& s : eventsOf("audio_process_snapshot")) times.push_back(atMs(s));
    // The triggers at 2500 and 3500 ms come only 1500 and 2500 ms after the first snapshot and
    // write none. The poll at 6000 ms is exactly 5000 ms after it and does, so the interval
    // includes its limit.
    EXPECT_EQ(times, (std::vector<std::int64_t>{1000, 6000, 11000}));
}

TEST_F(MicDetectorTest, AnApplicationWhoseProcessesEndWhileCapturingIsReportedInactive) {
    // The timeline holds no entry that stops the capture. The exit at 4 s alone must lead to the
    // same closing events as an ordinary stop.
    start(laptopScenario(
        {process(501, "us.zoom.xos")}, {application(501, "us.zoom.xos", "Call")},
        {capture(500, 501, true), {{"atMs", 4000}, {"type", "process-exit"}, {"pid", 501}}}));
    world->runUntil(8000);
    EXPECT_EQ(
        types({"mic_state", "audio_process_snapshot"}),
        (std::vector<std::string>{"started", "call_app_mic_state", "meeting_started",
                                  "call_app_mic_state", "call_app_mic_ended", "meeting_ended"}));
    const auto appStates = eventsOf("call_app_mic_state");
    ASSERT_EQ(appStates.size(), 2u);
    // No longer in the scan: named from the table, without a pid.
    EXPECT_EQ(appStates[1], (json::Value{{"type", "call_app_mic_state"},
                                         {"bundleId", "us.zoom.xos"},
                                         {"appName", "Zoom"},
                                         {"active", false},
                                         {"ts", appStates[1]["ts"]}}));
}

TEST_F(MicDetectorTest, SwitchingTheDefaultInputMovesTheListener) {
    // The device is added a second before it becomes the default, so that the switch refers to one
    // that already exists.
    json::Value usbMic = {{"atMs", 1000},
                          {"type", "device-add"},
                          {"uid", "UsbMic"},
                          {"transport", "usb"},
                          {"inputStreams", {1}}};
    start(laptopScenario({process(501, "us.zoom.xos")}, {application(501, "us.zoom.xos", "Call")},
                         {usbMic,
                          {{"atMs", 2000}, {"type", "default-input"}, {"uid", "UsbMic"}},
                          {{"atMs", 3000}, {"type", "default-input"}, {"uid", "UsbMic"}},
                          // Capturing from the old device is no use of the watched one.
                          capture(4000, 501, true),
                          {{"atMs", 8000},
                           {"type", "process-input"},
                           {"pid", 501},
                           {"running", true},
                           {"devices", {"UsbMic"}}}}));
    // Taken before any change of device. The same count after the switch shows that the listener
    // on the old device was removed when the new one was added; otherwise the number would grow
    // with each change.
    const auto listenersAtStart = world->audio->counts().propertyListeners;
    // 3.5 s after the capture on the old device began, longer than the 2 to 3 s a start can take,
    // so the absence of a meeting means something here.
    world->runUntil(7500);
    const auto changed = eventsOf("default_input_changed");
    // The default is set to the same device twice, at 2 s and 3 s, but only a real change is
    // reported.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["deviceId"], *world->audio->deviceID("UsbMic"));
    EXPECT_EQ(detector->currentInputID(), world->audio->deviceID("UsbMic"));
    EXPECT_EQ(world->audio->counts().propertyListeners, listenersAtStart);
    EXPECT_TRUE(eventsOf("meeting_started").empty());

    // The capture from the new device begins at 8 s, so the meeting is due between 10 and 11 s.
    world->runUntil(11500);
    ASSERT_EQ(eventsOf("meeting_started").size(), 1u);
    EXPECT_EQ(err.lines(), std::vector<std::string>{});
}

TEST_F(MicDetectorTest, WithoutADefaultInputTheTriggersWaitForOne) {
    json::Value scenario = laptopScenario(
        {process(501, "us.zoom.xos", true)}, {application(501, "us.zoom.xos", "Call")},
        {{{"atMs", 3000}, {"type", "default-input"}, {"uid", kMic}}});
    // Without this key the world starts with no default input, although the process is already
    // capturing.
    scenario["audio"].erase("defaultInput");
    start(scenario);
    world->runUntil(2900);
    EXPECT_EQ(err.lines(), std::vector<std::string>{"no default input device at start"});
    // Nothing is skipped here: without an input device there is neither a mic_state nor a
    // snapshot, even though polls have been due.
    EXPECT_EQ(types(), std::vector<std::string>{"started"});

    world->runUntil(7000);
    const auto changed = eventsOf("default_input_changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["deviceId"], *world->audio->deviceID(kMic));
    ASSERT_EQ(eventsOf("meeting_started").size(), 1u);
    // The debounce runs from the arrival of the device at 3000 ms and not from the capture, which
    // was there from the start: 3000 + 2000 gives 5000 at the earliest.
    EXPECT_GE(atMs(eventsOf("meeting_started")[0]), 5000);
}

TEST_F(MicDetectorTest, AMeetingOutlivesItsInputDeviceUntilADeviceSaysOtherwise) {
    start(laptopScenario({process(501, "us.zoom.xos")}, {application(501, "us.zoom.xos", "Call")},
                         {capture(500, 501, true),
                          {{"atMs", 4000}, {"type", "device-remove"}, {"uid", kMic}},
                          capture(5000, 501, false)}));
    // The meeting starts by 3.5 s, the device goes at 4 s and the capture stops at 5 s. With no
    // device left to watch, that stop does not end the meeting, even after several more polls.
    world->runUntil(9000);
    EXPECT_EQ(eventsOf("meeting_started").size(), 1u);
    EXPECT_TRUE(eventsOf("meeting_ended").empty());
    EXPECT_EQ(detector->currentInputID(), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<DetectorMeeting>(detector->state()));
}

TEST_F(MicDetectorTest, AFailedListenerLeavesThePollToDriveTheMeeting) {
    build(laptopScenario({process(501, "us.zoom.xos")}, {application(501, "us.zoom.xos", "Call")},
                         {capture(500, 501, true), capture(5000, 501, false)}));
    // Has to be armed after build, which creates the world, and before start, which makes the call
    // that is to fail.
    world->audio->failCall({"AudioObjectAddPropertyListenerBlock", std::nullopt, std::nullopt}, -50,
                           1);
    detector->start();
    world->runUntil(7000);
    EXPECT_EQ(err.lines(), std::vector<std::string>{"failed to add IsRunning listener: -50"});
    // The mic_state events depend on the running-state listener, so none is written when it could
    // not be added.
    EXPECT_TRUE(eventsOf("mic_state").empty());
    const auto started = eventsOf("meeting_started");
    ASSERT_EQ(started.size(), 1u);
    // The capture at 500 ms goes unnoticed until the poll at 1000 ms, and 1000 + 2000 gives 3000.
    // The poll at exactly that age already starts the meeting.
    EXPECT_EQ(atMs(started[0]), 3000);  // candidate at the 1 s poll
    const auto ended = eventsOf("meeting_ended");
    ASSERT_EQ(ended.size(), 1u);
    // The poll at 5 s runs just before the capture stops at 5 s; the next one ends the meeting.
    EXPECT_EQ(atMs(ended[0]), 6000);
}

TEST_F(MicDetectorTest, NoMeetingEventWithoutAnApplicationToAttributeSaysUnattributed) {
    // The list of running applications is empty, so there is no front application to fall back on
    // either.
    start(laptopScenario({process(40, "org.example.capture")}, json::Value::array(),
                         {capture(500, 40, true), capture(5000, 40, false)}));
    world->runUntil(6000);
    EXPECT_EQ(types({"mic_state", "audio_process_snapshot"}),
              (std::vector<std::string>{"started", "mic_active_unattributed", "meeting_ended"}));
    const auto unattributed = eventsOf("mic_active_unattributed")[0];
    EXPECT_EQ(unattributed.size(), 2u);  // "type" and "ts" only
}

TEST_F(MicDetectorTest, TheStopEndsTheStreamWithoutEndingTheMeeting) {
    start(laptopScenario({process(501, "us.zoom.xos")}, {application(501, "us.zoom.xos", "Call")},
                         {capture(500, 501, true), capture(6000, 501, false)}));
    world->runUntil(4000);
    ASSERT_EQ(eventsOf("meeting_started").size(), 1u);
    int ended = 0;
    // The callback has run by the time shutdown returns, without the dispatcher being moved
    // forward.
    detector->shutdown([&] { ++ended; });
    EXPECT_EQ(ended, 1);
    // Whatever the detector would still say is never written.
    world->runUntil(8000);
    // Time has passed the end of the capture at 6 s, yet "stopped" must still be the last event,
    // with "type" and "ts" only.
    const auto all = events();
    EXPECT_EQ(all.back()["type"], "stopped");
    EXPECT_EQ(all.back().size(), 2u);
    EXPECT_TRUE(eventsOf("meeting_ended").empty());
}

}  // namespace
}  // namespace zelvar::micdetector::testing
