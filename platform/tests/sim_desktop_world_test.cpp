/*
 * Builds a simulated desktop and simulated output controls from JSON scenarios, drives them
 * through their public calls, and checks both the returned statuses and the lines left in a
 * journal. The desktop takes its front application from the workspace world, and the output
 * controls sit over the audio world and pass on properties they don't hold. A test's worlds share
 * one journal, so counting its lines shows that an effect happened once, or not at all. The lower
 * world is built first because the upper one keeps using it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zelvar/platform/sim/audio_world.h"
#include "zelvar/platform/sim/desktop_world.h"
#include "zelvar/platform/sim/workspace_world.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::platform::sim {
namespace {

// Copies the matching lines out, so a result is a snapshot and later events need a new call. The
// empty default lets a line without a kind be skipped instead of throwing.
std::vector<json::Value> kindsOf(const Journal& journal, const std::string& kind) {
    std::vector<json::Value> out;
    for (auto& line : journal.lines())
        if (line.value("kind", "") == kind) out.push_back(line);
    return out;
}

TEST(SimDesktopWorld, MalformedSectionsAreRefused) {
    Journal journal;
    for (const char* text : {
             R"({"desktop": []})",
             R"({"desktop": {"accessibilityTrusted": "yes"}})",
             R"({"desktop": {"microphone": "maybe"}})",
             R"({"desktop": {"pasteboard": 3}})",
             R"({"desktop": {"focus": {"error": "sometimes"}}})",
             R"({"desktop": {"focus": {"hasValue": 1}}})",
             R"({"desktop": {"treeOnRequest": ["501"]}})",
             R"({"desktop": {"fnUsage": {"value": 1.5}}})",
         }) {
        auto scenario = Scenario::parse(text);
        // The texts are all well-formed scenarios, so the refusal below has to come from the
        // desktop section and not from the parser.
        ASSERT_TRUE(scenario) << text;
        EXPECT_FALSE(DesktopWorld::make(*scenario, journal, nullptr)) << text;
    }
}

TEST(SimDesktopWorld, CommandVPastesThePasteboardIntoTheApplicationInFront) {
    Journal journal;
    auto scenario = Scenario::parse(R"({
      "workspace": {"applications": [{"pid": 7, "bundleId": "com.example.notes"}], "frontmost": 7},
      "desktop": {"pasteboard": "before"}})");
    // Declared before the desktop, which gets only a raw pointer to it; locals are destroyed in
    // reverse order, so the pointer stays valid for the desktop's whole life.
    auto workspace = std::move(*WorkspaceWorld::make(*scenario, journal));
    auto desktop = std::move(*DesktopWorld::make(*scenario, journal, workspace.get()));
    EXPECT_EQ(desktop->pasteboardString(), "before");
    desktop->setPasteboardString("after");
    desktop->postKeyboardEvent(9, true, 0x80000);  // Option-V: no paste
    // Of the three events, this key-down alone pastes: the flags before it differ and the event
    // after it is a key-up. All three still leave a key-posted line.
    desktop->postKeyboardEvent(9, true, 0x100000);
    desktop->postKeyboardEvent(9, false, 0x100000);
    const auto pastes = kindsOf(journal, "paste");
    ASSERT_EQ(pastes.size(), 1u);
    EXPECT_EQ(pastes[0]["pid"], 7);
    EXPECT_EQ(pastes[0]["text"], "after");
    EXPECT_EQ(kindsOf(journal, "key-posted").size(), 3u);
    // Nothing in front: the paste goes nowhere.
    workspace->quit(7);
    // The earlier paste is still in the journal, so the check below takes the last line. A paste
    // is recorded even with no target, with a null pid.
    desktop->postKeyboardEvent(9, true, 0x100000);
    EXPECT_TRUE(kindsOf(journal, "paste").back()["pid"].is_null());
}

TEST(SimDesktopWorld, TreesOnRequestAnswerNoValueUntilRequestedAndTrustGatesEverything) {
    Journal journal;
    auto scenario = Scenario::parse(R"({
      "workspace": {"applications": [{"pid": 7, "bundleId": "com.example.web"}], "frontmost": 7},
      "desktop": {"treeOnRequest": [7], "fullScreen": [7]}})");
    auto workspace = std::move(*WorkspaceWorld::make(*scenario, journal));
    auto desktop = std::move(*DesktopWorld::make(*scenario, journal, workspace.get()));
    // Application 7 is in front but listed under treeOnRequest, so its focus has no value until
    // setManualAccessibility(7) succeeds. Pid 8 isn't running, and a request for it fails without
    // opening the tree of 7.
    EXPECT_EQ(desktop->readSystemFocus(0.25).error, desktop::kAXErrorNoValue);
    EXPECT_EQ(desktop->setManualAccessibility(8), desktop::kAXErrorCannotComplete);
    EXPECT_EQ(desktop->setManualAccessibility(7), desktop::kAXErrorSuccess);
    EXPECT_EQ(desktop->readSystemFocus(0.25).error, desktop::kAXErrorSuccess);
    EXPECT_EQ(desktop->focusedWindowFullScreen(7, 0.25), true);
    // Losing trust overrides the request already granted to 7. The full-screen query then answers
    // nullopt, meaning unknown, which callers must keep apart from false.
    desktop->setTrusted(false);
    EXPECT_EQ(desktop->readSystemFocus(0.25).error, desktop::kAXErrorAPIDisabled);
    EXPECT_EQ(desktop->focusedWindowFullScreen(7, 0.25), std::nullopt);
    EXPECT_EQ(desktop->setManualAccessibility(7), desktop::kAXErrorAPIDisabled);
}

TEST(SimOutputControls, ControlsAreServedOnlyForTheDevicesThatHaveThem) {
    VirtualDispatcher dispatcher;
    Journal journal;
    auto scenario = Scenario::parse(R"({
      "audio": {"devices": [{"uid": "a", "outputStreams": [2]}, {"uid": "b", "outputStreams": [2]},
                            {"uid": "mic", "inputStreams": [1]}],
                "defaultOutput": "a", "defaultInput": "mic"},
      "outputControls": [{"uid": "a", "mute": false}, {"uid": "b", "volume": 0.4}]})");
    ASSERT_TRUE(scenario);
    // The dispatcher, journal and audio world are handed on by reference, so they are declared
    // ahead of whatever is built on them.
    auto audio = std::move(*AudioWorld::make(*scenario, dispatcher, journal));
    auto outputs = std::move(*OutputControlsWorld::make(*scenario, *audio, journal));
    const audio::AudioObjectPropertyAddress mute{kAudioDevicePropertyMute,
                                                 audio::kAudioObjectPropertyScopeOutput, 0};
    const audio::AudioObjectPropertyAddress volume{
        kAudioHardwareServiceDeviceProperty_VirtualMainVolume,
        audio::kAudioObjectPropertyScopeOutput, 0};
    std::vector<audio::AudioObjectID> ids(3);
    // Three device ids of 4 bytes each make 12 bytes. The ids come back in scenario order, which
    // is what lets ids[0] stand for "a" and ids[1] for "b".
    std::uint32_t size = 12;
    ASSERT_EQ(outputs->getPropertyData(
                  audio::kAudioObjectSystemObject,
                  {audio::kAudioHardwarePropertyDevices, audio::kAudioObjectPropertyScopeGlobal, 0},
                  &size, ids.data()),
              0);
    const auto a = ids[0], b = ids[1];
    // A control exists just where the scenario gives it a starting value: "a" has mute but no
    // volume, "b" the reverse.
    EXPECT_TRUE(outputs->hasProperty(a, mute));
    EXPECT_FALSE(outputs->hasProperty(a, volume));
    EXPECT_FALSE(outputs->hasProperty(b, mute));
    bool settable = false;
    EXPECT_EQ(outputs->isPropertySettable(b, volume, &settable), 0);
    EXPECT_TRUE(settable);
    EXPECT_NE(outputs->isPropertySettable(b, mute, &settable), 0);

    const std::uint32_t on = 1;
    EXPECT_EQ(outputs->setPropertyData(a, mute, 4, &on), 0);
    EXPECT_EQ(outputs->controls("a")->mute, true);
    const float tooLoud = 1.5f, quiet = 0.1f;
    // A refused write leaves no journal line, so two attempts at the volume, 1.5 and 0.1, add up
    // to a single audio-output-volume line below.
    EXPECT_NE(outputs->setPropertyData(b, volume, 4, &tooLoud), 0);
    EXPECT_EQ(outputs->setPropertyData(b, volume, 4, &quiet), 0);
    float read = 0;
    size = 4;
    EXPECT_EQ(outputs->getPropertyData(b, volume, &size, &read), 0);
    EXPECT_FLOAT_EQ(read, 0.1f);
    EXPECT_EQ(kindsOf(journal, "audio-output-mute").size(), 1u);
    EXPECT_EQ(kindsOf(journal, "audio-output-volume").size(), 1u);
    // Other properties go to the audio world underneath.
    EXPECT_TRUE(outputs->hasProperty(
        a, {audio::kAudioDevicePropertyDeviceUID, audio::kAudioObjectPropertyScopeGlobal, 0}));
}

}  // namespace
}  // namespace zelvar::platform::sim
