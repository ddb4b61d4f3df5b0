/*
 * Checks how a scan of the audio processes becomes microphone state per application, and how that
 * decides whether the microphone counts as in use and which application is named for it. The first
 * two tests call the tables and the identifier mapping directly. The others describe a machine as
 * a JSON scenario of audio processes, running applications and sometimes a frontmost pid, build a
 * simulated world from it, and run a scanner over that world's audio and workspace parts. Failures
 * are injected into the world after it is built and before the scan that should meet them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SimulatedWorld.h"
#include "ZelvarMicDetector/AudioProcessScan.h"

namespace zelvar::micdetector::testing {
namespace {

using audio::NativeTriggerApp;
using audio::NativeTriggerEvidence;
using platform::audio::fourCharCode;

TEST(CallAppTables, EveryTrackedApplicationHasADisplayNameAndTheSetsAreWhole) {
    const auto& t = CallAppTables::shared();
    // The counts fit tracked bundles being call applications and browsers without overlap: 23 + 6
    // = 29. Adding an application to either set changes its own count and the total.
    EXPECT_EQ(t.knownVCBundles.size(), 23u);
    EXPECT_EQ(t.browserBundles.size(), 6u);
    EXPECT_EQ(t.trackedMicBundles.size(), 29u);
    // Comparing whole key sets works in both directions: a tracked bundle without a name fails,
    // and so does a name for a bundle that is not tracked.
    std::set<std::string, std::less<>> named;
    for (const auto& [bundleId, name] : t.appNameByBundle) named.insert(bundleId);
    EXPECT_EQ(named, t.trackedMicBundles);
    EXPECT_EQ(t.blockedBundles.size(), 9u);
    EXPECT_TRUE(t.blockedBundles.contains("zelvarapp.desktop"));
    EXPECT_EQ(t.appNameByBundle.at("ru.kontur.talk"), "Контур.Толк");
    EXPECT_EQ(t.appNameByBundle.at("company.thebrowser.Browser"), "Arc");
}

// A match is the tracked identifier itself or that identifier followed by a dot, and the result is
// the tracked identifier, not the input. So "com.microsoft.teams2.helper" cannot fall to
// "com.microsoft.teams", because the next character is '2'. The web engine shares no such prefix
// with Safari and needs a rule of its own, which the bare "com.apple.WebKit" does not meet.
TEST(CanonicalTrackedBundleId, MapsHelpersAndTheWebEngineToTheirApplication) {
    struct Case {
        const char* bundleId;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"us.zoom.xos", "us.zoom.xos"},
        {"com.google.Chrome.helper", "com.google.Chrome"},
        {"com.google.Chrome.helper.Renderer", "com.google.Chrome"},
        {"com.google.Chromeium", std::nullopt},  // continues the identifier without a dot
        {"com.google.Chrome.", "com.google.Chrome"},
        {"com.microsoft.teams2.helper", "com.microsoft.teams2"},  // not "com.microsoft.teams"
        {"com.microsoft.teams.helper", "com.microsoft.teams"},
        {"com.apple.WebKit.GPU", "com.apple.Safari"},
        {"com.apple.WebKit", std::nullopt},
        {"com.apple.Safari", "com.apple.Safari"},
        {"com.apple.Safari.SafeBrowsing", "com.apple.Safari"},
        {"zelvarapp.desktop", std::nullopt},  // our own processes never are
        {"zelvarapp.dictation-mac", std::nullopt},
        {"com.apple.VoiceMemos", std::nullopt},
        {"US.ZOOM.XOS", std::nullopt},  // case-sensitive
        {"org.example.editor", std::nullopt},
    };
    for (const auto& c : cases) {
        // The identifier is streamed into the message because all rows share this one line; the
        // expectation is non-fatal, so later rows still run.
        EXPECT_EQ(canonicalTrackedBundleId(c.bundleId), c.expected) << c.bundleId;
    }
}

class AudioProcessScanTest : public ::testing::Test {
protected:
    // Can be called repeatedly within one test: each call replaces both objects, so a table row
    // never sees the processes or injected failures of the row before it. The world comes first
    // because the scanner is constructed from its parts.
    void build(const json::Value& scenario) {
        world = std::make_unique<SimulatedWorld>(scenario);
        scanner = std::make_unique<AudioProcessScanner>(*world->audio, *world->workspace);
    }

    // Declared before the scanner because members are destroyed in reverse order: the scanner goes
    // first, while the world it was built on still exists.
    std::unique_ptr<SimulatedWorld> world;
    std::unique_ptr<AudioProcessScanner> scanner;
};

TEST_F(AudioProcessScanTest, CountsHelpersSystemOwnAndUntrackedProcessesAsTheScanSays) {
    build(laptopScenario(
        {
            process(101, "us.zoom.xos"),                     // first Zoom process, idle
            process(102, "us.zoom.xos.helper", true),        // its helper captures
            process(201, "com.google.Chrome.helper", true),  // browser helper captures
            process(301, "com.apple.WebKit.GPU", true),      // web engine counts as Safari
            process(401, "zelvarapp.desktop", true),         // our own: neither tracked nor not
            process(501, "com.apple.VoiceMemos", true),      // Apple: counted, never listed
            process(601, "org.example.recorder", true),      // untracked, no application
            process(602, "org.example.recorder", true),      // same identifier: replaces it
            process(701, "net.example.tool", true),          // untracked, no application
            process(801, "org.example.idle"),                // neither tracked nor capturing
            process(901, ""),                                // empty identifier, idle
        },
        {application(602, "org.example.recorder", "Recorder"),
         application(101, "us.zoom.xos", "Call")}));
    const AudioMicScan scan = scanner->audioMicScan();

    // Every listed process counts here, including idle ones and the one with an empty identifier.
    EXPECT_EQ(scan.processCount, 11u);
    // Processes are counted, not applications: 101, 102, 201 and 301 are tracked, and all but the
    // idle 101 capture, which gives 4 and 3. The 8 capturing processes are those three plus 401,
    // 501, 601, 602 and 701.
    EXPECT_EQ(scan.trackedProcessCount, 4u);
    EXPECT_EQ(scan.trackedActiveProcessCount, 3u);
    EXPECT_EQ(scan.activeProcessCount, 8u);
    EXPECT_TRUE(scan.zelvarInputActive);

    // Four tracked processes fold into three entries, since 101 and 102 both map to Zoom.
    ASSERT_EQ(scan.states.size(), 3u);
    // The entry combines two processes: the pid stays that of the first one, 101, while the
    // capture comes from the helper, 102. The name is the table's "Zoom", not the workspace's
    // "Call".
    EXPECT_EQ(scan.states.at("us.zoom.xos"), (AppMicState{"us.zoom.xos", "Zoom", 101, true}));
    EXPECT_EQ(scan.states.at("com.google.Chrome"),
              (AppMicState{"com.google.Chrome", "Chrome", 201, true}));
    EXPECT_EQ(scan.states.at("com.apple.Safari"),
              (AppMicState{"com.apple.Safari", "Safari", 301, true}));

    // Ordered by identifier, not by process order: "net.example.tool" precedes
    // "org.example.recorder" although 701 is listed last. The recorder entry carries 602, the
    // later duplicate, and takes its name from the running application with that pid. 701 has no
    // application, so its identifier doubles as its name.
    EXPECT_EQ(scan.untrackedActiveApps,
              (std::vector<ActiveAudioProcess>{{"net.example.tool", "net.example.tool", 701},
                                               {"org.example.recorder", "Recorder", 602}}));
    // This list is raw: process order, helper identifiers unmapped, duplicates kept, own and Apple
    // processes included. Its 8 entries therefore match the active process count.
    EXPECT_EQ(scan.activeInputBundleIds,
              (std::vector<std::string>{"us.zoom.xos.helper", "com.google.Chrome.helper",
                                        "com.apple.WebKit.GPU", "zelvarapp.desktop",
                                        "com.apple.VoiceMemos", "org.example.recorder",
                                        "org.example.recorder", "net.example.tool"}));
}

// One world serves three scans, with a further failure injected before each. No failed read may
// abort a scan; it only removes what that read would have told.
TEST_F(AudioProcessScanTest, FailedReadsCountAsAbsence) {
    build(laptopScenario({process(101, "us.zoom.xos", true), process(201, "org.example.a", true)},
                         {application(101, "us.zoom.xos", "Call")}));
    // Unknown process identifiers: no pid, and no workspace name to fall back on.
    world->audio->failCall({"AudioObjectGetPropertyData", fourCharCode("ppid"), std::nullopt}, -1,
                           -1);
    // Zoom keeps its entry without a pid, because tracking rests on the identifier alone.
    AudioMicScan scan = scanner->audioMicScan();
    EXPECT_EQ(scan.states.at("us.zoom.xos").pid, std::nullopt);
    EXPECT_EQ(scan.untrackedActiveApps,
              (std::vector<ActiveAudioProcess>{{"org.example.a", "org.example.a", std::nullopt}}));

    // Input state unreadable: not running.
    world->audio->failCall({"AudioObjectGetPropertyData", fourCharCode("piri"), std::nullopt}, -1,
                           -1);
    // A tracked application stays in the states while idle, so the entry is still there to be read
    // as inactive. Untracked ones are listed only while capturing and vanish.
    scan = scanner->audioMicScan();
    EXPECT_FALSE(scan.states.at("us.zoom.xos").active);
    EXPECT_EQ(scan.activeProcessCount, 0u);
    EXPECT_TRUE(scan.untrackedActiveApps.empty());

    // Bundle identifiers unreadable: every process is skipped but still counted.
    world->audio->failCall({"AudioObjectGetPropertyData", fourCharCode("pbid"), std::nullopt}, -1,
                           -1);
    scan = scanner->audioMicScan();
    // The total comes from the process list itself, so it stays 2 when no identifier can be read.
    EXPECT_EQ(scan.processCount, 2u);
    EXPECT_TRUE(scan.states.empty());
    EXPECT_EQ(scan.trackedProcessCount, 0u);
}

TEST_F(AudioProcessScanTest, NoProcessListMeansAnEmptyScanAndAnyRunningDeviceCounts) {
    // The dictation program does capture in this scenario. With a readable list it would cancel
    // the running device, so the result below depends on the failed read.
    build(laptopScenario({process(101, "zelvarapp.dictation-mac", true)},
                         {application(11, "us.zoom.xos", "Call")}));
    world->audio->failCall({"AudioObjectGetPropertyDataSize", fourCharCode("prs#"), std::nullopt},
                           -1, -1);
    const AudioMicScan scan = scanner->audioMicScan();
    // An unreadable list gives the same result as an empty one; the scan carries no separate error
    // here.
    EXPECT_EQ(scan.processCount, 0u);
    EXPECT_TRUE(scan.states.empty());
    EXPECT_TRUE(scan.activeInputBundleIds.empty());
    // The dictation program is not seen, so the running device counts.
    EXPECT_TRUE(scanner->effectiveMicActive(true));
    // A device that is not running settles the answer, whatever the process list says.
    EXPECT_FALSE(scanner->effectiveMicActive(false));
    // Attribution falls back to the running call applications.
    EXPECT_EQ(scanner->runningVCApp(),
              NativeTriggerApp("us.zoom.xos", "Zoom", NativeTriggerEvidence::processRunning));
}

// A running device is discounted only when the dictation program captures and the other capturing
// processes, if there are any, are Apple system ones. The web engine is the exception among Apple
// identifiers, since it stands for Safari. With no capturing process at all, nothing explains the
// running device, so it counts.
TEST_F(AudioProcessScanTest, TheDictationProgramsOwnUseDoesNotCount) {
    struct Case {
        const char* name;
        std::vector<json::Value> processes;
        // The answer for a running device; for one that is not running, each row must give false.
        bool expected;
    };
    const std::vector<Case> cases = {
        {"dictation alone", {process(1, "zelvarapp.dictation-mac", true)}, false},
        {"dictation beside a system process",
         {process(1, "zelvarapp.dictation-mac", true), process(2, "com.apple.corespeechd", true)},
         false},
        {"dictation beside the web engine (Safari)",
         {process(1, "zelvarapp.dictation-mac", true), process(2, "com.apple.WebKit.GPU", true)},
         true},
        {"dictation beside another vendor",
         {process(1, "zelvarapp.dictation-mac", true), process(2, "org.example.a", true)},
         true},
        {"dictation beside a process whose identifier is empty",
         {process(1, "zelvarapp.dictation-mac", true), process(2, "", true)},
         true},
        {"no process captures", {process(1, "zelvarapp.dictation-mac", false)}, true},
    };
    for (const auto& c : cases) {
        build(laptopScenario(json::Value(c.processes)));
        EXPECT_EQ(scanner->effectiveMicActive(true), c.expected) << c.name;
        EXPECT_FALSE(scanner->effectiveMicActive(false)) << c.name;
    }
    // The empty identifier is a string read like any other: counted, listed, and untracked.
    build(laptopScenario({process(1, "zelvarapp.dictation-mac", true), process(2, "", true)}));
    const AudioMicScan scan = scanner->audioMicScan();
    EXPECT_EQ(scan.activeProcessCount, 2u);
    EXPECT_EQ(scan.activeInputBundleIds, (std::vector<std::string>{"zelvarapp.dictation-mac", ""}));
    // Process 2 has no running application, so the name falls back to the identifier, and both are
    // empty.
    EXPECT_EQ(scan.untrackedActiveApps, (std::vector<ActiveAudioProcess>{{"", "", 2}}));
}

// Evidence is tried in three steps, and the first that yields an application wins: a tracked
// application that captures, a running call application, then the frontmost application. Browsers
// and Telegram count only in the first step. The front step refuses blocked, own, Apple and
// accessory applications.
TEST_F(AudioProcessScanTest, AttributionPrefersCaptureOwnersThenRunningCallAppsThenTheFront) {
    struct Case {
        const char* name;
        json::Value processes;
        json::Value applications;
        // The pid of the frontmost application, or null when there is none.
        json::Value frontmost;
        std::optional<NativeTriggerApp> expected;
    };
    // An ordinary application that qualifies for the front step. Put in front in the earlier rows,
    // it shows that stronger evidence outranks it, and it wins once that evidence is gone.
    const auto editor = application(900, "org.example.editor", "Editor");
    // "Smallest" refers to the identifier: "com.tinyspeck.slackmacgap" sorts before "us.zoom.xos",
    // although Zoom is listed first and has the lower pid. The capturing process in that row is
    // untracked, so it is no capture owner.
    const Case cases[] = {
        {"a capturing call application beats running ones and the front",
         {process(1, "us.zoom.xos", true)},
         {application(1, "us.zoom.xos", "Call"),
          application(2, "com.tinyspeck.slackmacgap", "Slack"), editor},
         900,
         NativeTriggerApp("us.zoom.xos", "Zoom", NativeTriggerEvidence::captureOwner)},
        {"a browser captures through its helper",
         {process(5, "com.google.Chrome.helper", true)},
         {application(4, "com.google.Chrome", "Web Browser"), editor},
         900,
         NativeTriggerApp("com.google.Chrome", "Chrome", NativeTriggerEvidence::captureOwner)},
        {"the smallest running call application",
         {process(7, "org.example.other", true)},
         {application(1, "us.zoom.xos", "Call"),
          application(2, "com.tinyspeck.slackmacgap", "Slack"), editor},
         900,
         NativeTriggerApp("com.tinyspeck.slackmacgap", "Slack",
                          NativeTriggerEvidence::processRunning)},
        {"a running browser is no call application; the front is",
         json::Value::array(),
         {application(4, "com.google.Chrome", "Web Browser"), editor},
         900,
         NativeTriggerApp("org.example.editor", "Editor", NativeTriggerEvidence::frontmostApp)},
        {"a running and frontmost Telegram alone counts for nothing",
         json::Value::array(),
         {application(3, "ru.keepcoder.Telegram", "Telegram")},
         3,
         std::nullopt},
        {"a capturing Telegram is a capture owner",
         {process(3, "ru.keepcoder.Telegram", true)},
         {application(3, "ru.keepcoder.Telegram", "Telegram")},
         3,
         NativeTriggerApp("ru.keepcoder.Telegram", "Telegram",
                          NativeTriggerEvidence::captureOwner)},
        {"a blocked application in front is no evidence",
         {process(8, "com.apple.VoiceMemos", true)},
         {application(8, "com.apple.VoiceMemos", "Voice Memos")},
         8,
         std::nullopt},
        {"the host application in front is no evidence",
         json::Value::array(),
         {application(8, "zelvarapp.desktop", "Zelvar")},
         8,
         std::nullopt},
        {"an Apple application in front is no evidence",
         json::Value::array(),
         {application(8, "com.apple.Notes", "Notes")},
         8,
         std::nullopt},
        {"an accessory application in front is no evidence",
         json::Value::array(),
         {application(8, "org.example.menuthing", "Thing", "accessory")},
         8,
         std::nullopt},
        {"a running call application is named from the table",
         json::Value::array(),
         {application(8, "com.hnc.Discord", "discord-local")},
         8,
         NativeTriggerApp("com.hnc.Discord", "Discord", NativeTriggerEvidence::processRunning)},
        {"nothing at all", json::Value::array(), json::Value::array(), nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        build(laptopScenario(c.processes, c.applications, json::Value::array(), c.frontmost));
        EXPECT_EQ(scanner->runningVCApp(), c.expected) << c.name;
    }
}

// The application captures and is in front, yet the evidence is the front: capturing makes an
// owner only of a tracked application.
TEST_F(AudioProcessScanTest, AnUntrackedApplicationWithoutNameFallsBackToItsIdentifier) {
    // Written out by hand so that the name key is absent altogether.
    json::Value nameless = {{"pid", 42}, {"bundleId", "org.example.nameless"}};
    // Pid 42 ties the three together: the audio process, the running application and the front.
    build(laptopScenario({process(42, "org.example.nameless", true)}, {nameless},
                         json::Value::array(), 42));
    const AudioMicScan scan = scanner->audioMicScan();
    // Fatal, because the next line indexes the first element.
    ASSERT_EQ(scan.untrackedActiveApps.size(), 1u);
    EXPECT_EQ(scan.untrackedActiveApps[0].appName, "org.example.nameless");
    // In front, it is named the same way.
    EXPECT_EQ(scanner->runningVCApp(),
              NativeTriggerApp("org.example.nameless", "org.example.nameless",
                               NativeTriggerEvidence::frontmostApp));
}

}  // namespace
}  // namespace zelvar::micdetector::testing
