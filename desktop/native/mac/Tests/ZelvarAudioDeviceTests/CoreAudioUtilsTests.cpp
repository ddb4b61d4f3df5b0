/*
 * Checks the free functions that read Core Audio properties, and the lookups built on them:
 * transport, layout, device by UID, processes, call inputs, the microphone authority and the
 * binding of an engine's input node. Each test starts from the simulated world, then arms failCall
 * to make a chosen call return a status, or onCall to change the world in the middle of a read.
 * That second hook matters because list properties are read in two steps, size and then data, and
 * devices may change between them. Low-level readers throw CoreAudioError, while several of the
 * lookups turn a failure into a fallback value.
 */
#include <gmock/gmock.h>

#include "WorldFixture.h"
#include "ZelvarAudio/CoreAudioUtils.h"

namespace zelvar::audio {
namespace {

using namespace platform::audio;
using testing::WorldTest;

class CoreAudioUtilsTest : public WorldTest {};

// Returns a visible marker when body does not throw, so a failure that did not happen shows up as
// a text mismatch.
std::string errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const CoreAudioError& error) {
        return error.message;
    }
    return "(no error)";
}

TEST_F(CoreAudioUtilsTest, ErrorTextsNameSelectorObjectAndStatus) {
    AudioObjectID mic = id("mic");
    auto m = std::to_string(mic);
    // The call and selector choose which step fails, and body must reach exactly that step for the
    // expected text to appear.
    struct Case {
        std::string call;
        FourCharCode selector;
        std::function<void()> body;
        std::string expected;
    };
    // Selectors are printed as decimal four-character codes: 'dev#' is 0x64657623, which is
    // 1684370979. Object 1 is the system object. A failed size query and a failed data read have
    // different texts, and the string reader leaves out the object while the others name it.
    std::vector<Case> cases = {
        {"AudioObjectGetPropertyDataSize", kAudioHardwarePropertyDevices,
         [&] {
             readAudioObjectIDs(*world, 1, kAudioHardwarePropertyDevices,
                                kAudioObjectPropertyScopeGlobal, 0);
         },
         "Error reading size of 1684370979 on 1: -50"},
        {"AudioObjectGetPropertyData", kAudioHardwarePropertyDevices,
         [&] {
             readAudioObjectIDs(*world, 1, kAudioHardwarePropertyDevices,
                                kAudioObjectPropertyScopeGlobal, 0);
         },
         "Error reading 1684370979 on 1: -50"},
        {"AudioObjectGetPropertyDataSize", kAudioDevicePropertyDeviceUID,
         [&] {
             readString(*world, mic, kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                        0);
         },
         "Error reading size of 1969841184: -50"},
        {"AudioObjectGetPropertyData", kAudioDevicePropertyDeviceUID,
         [&] {
             readString(*world, mic, kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                        0);
         },
         "Error reading 1969841184: -50"},
        {"AudioObjectGetPropertyData", kAudioDevicePropertyTransportType,
         [&] { readDeviceTransportType(*world, mic); },
         "Error reading 1953653102 on " + m + ": -50"},
        {"AudioObjectGetPropertyData", kAudioDevicePropertyNominalSampleRate,
         [&] { readDeviceNominalSampleRate(*world, mic); },
         "Error reading 1853059700 on " + m + ": -50"},
        {"AudioObjectGetPropertyData", kAudioHardwarePropertyDefaultInputDevice,
         [&] { readDefaultInputDevice(*world); }, "Error reading 1682533920 on 1: -50"},
        {"AudioObjectGetPropertyData", kAudioHardwarePropertyDefaultSystemOutputDevice,
         [&] { readDefaultSystemOutputDevice(*world); }, "Error reading 1934587252 on 1: -50"},
        {"AudioObjectGetPropertyDataSize", kAudioDevicePropertyStreamConfiguration,
         [&] { readInputStreamChannelCount(*world, mic); },
         "Error reading size of stream configuration on " + m + ": -50"},
        {"AudioObjectGetPropertyData", kAudioDevicePropertyStreamConfiguration,
         [&] { readInputStreamChannelCount(*world, mic); },
         "Error reading stream configuration on " + m + ": -50"},
        {"AudioObjectGetPropertyData", kAudioTapPropertyFormat,
         [&] { readAudioTapStreamBasicDescription(*world, mic); },
         "Error reading 1952869748 on " + m + ": -50"},
    };
    for (const auto& c : cases) {
        // Leaving the object open lets the failure hit whichever object the body reads.
        world->failCall({c.call, c.selector, std::nullopt}, -50);
        EXPECT_EQ(errorOf(c.body), c.expected) << c.call;
    }
}

TEST_F(CoreAudioUtilsTest, InputChannelsAddUpOverStreamsAndCountOnlyWhatTheReadReturned) {
    ASSERT_TRUE(world->setDeviceStreams("mic", {1, 2}, {}));
    // Two input streams with one and two channels add up to 3.
    EXPECT_EQ(readInputStreamChannelCount(*world, id("mic")), 3u);
    // An output-only device has no input channels and gives 0, not an error.
    EXPECT_EQ(readInputStreamChannelCount(*world, id("speakers")), 0u);

    // The device gains a stream between the size query and the read: the list header claims
    // three buffers but only the two that fit in the queried size were written.
    world->onCall("AudioObjectGetPropertyData", [this] {
        world->setDeviceStreams("mic", {1, 2, 4}, {});
    });
    // Trusting the header's count would read past the queried storage for the third buffer;
    // counting only what was returned gives 1 + 2 = 3, not 7.
    EXPECT_EQ(readInputStreamChannelCount(*world, id("mic")), 3u);
}

TEST_F(CoreAudioUtilsTest, ObjectListHoldsOnlyTheEntriesTheReadFilled) {
    auto before = readAudioObjectIDs(*world, 1, kAudioHardwarePropertyDevices,
                                     kAudioObjectPropertyScopeGlobal, 0);
    ASSERT_EQ(before.size(), 3u);
    // The size query still saw three devices, but the read fills only two entries.
    world->onCall("AudioObjectGetPropertyData", [this] { world->removeDevice("headset"); });
    auto after = readAudioObjectIDs(*world, 1, kAudioHardwarePropertyDevices,
                                    kAudioObjectPropertyScopeGlobal, 0);
    EXPECT_EQ(after.size(), 2u);
    // An untrimmed list would keep a trailing 0, which is Core Audio's unknown object and not a
    // device.
    EXPECT_THAT(after, ::testing::Not(::testing::Contains(0u)));
}

// Both Bluetooth kinds fall together, and FireWire, PCI and Thunderbolt all count as wired. HDMI
// and virtual devices have a readable type but no class of their own, so they are unknown as well.
TEST_F(CoreAudioUtilsTest, TransportClassification) {
    struct Case {
        const char* transport;
        AudioInputTransport expected;
    };
    const Case cases[] = {
        {"built-in", AudioInputTransport::builtIn},
        {"bluetooth", AudioInputTransport::bluetooth},
        {"bluetooth-le", AudioInputTransport::bluetooth},
        {"usb", AudioInputTransport::usb},
        {"firewire", AudioInputTransport::wired},
        {"pci", AudioInputTransport::wired},
        {"thunderbolt", AudioInputTransport::wired},
        {"hdmi", AudioInputTransport::unknown},
        {"virtual", AudioInputTransport::unknown},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each device needs its own UID, because the id is looked up by it.
        std::string uid = "device-" + std::to_string(n++);
        ASSERT_TRUE(
            world->addDevice({{"uid", uid}, {"transport", c.transport}, {"inputStreams", {1}}}));
        EXPECT_EQ(audioTransport(*world, id(uid)), c.expected) << c.transport;
    }
    world->failCall({"AudioObjectGetPropertyData", kAudioDevicePropertyTransportType, std::nullopt},
                    -1);
    // Here a failed read becomes unknown, whereas readDeviceTransportType throws for the same
    // failure.
    EXPECT_EQ(audioTransport(*world, id("mic")), AudioInputTransport::unknown);
}

TEST_F(CoreAudioUtilsTest, PreferredLayoutTag) {
    // A device without a preferred layout gives no value instead of an error.
    EXPECT_EQ(readPreferredInputChannelLayoutTag(*world, id("mic")), std::nullopt);
    ASSERT_TRUE(
        world->addDevice({{"uid", "array"}, {"inputStreams", {4}}, {"layoutTag", 6553601}}));
    // The tag is returned as it stands: (100 << 16) | 1 = 6553601, although the device has four
    // channels.
    EXPECT_EQ(readPreferredInputChannelLayoutTag(*world, id("array")), 6553601u);
    ASSERT_TRUE(world->addDevice({{"uid", "zero"}, {"inputStreams", {1}}, {"layoutTag", 0}}));
    // Tag 0 names no fixed layout, so it is treated like a missing one.
    EXPECT_EQ(readPreferredInputChannelLayoutTag(*world, id("zero")), std::nullopt);
}

TEST_F(CoreAudioUtilsTest, FindDeviceSkipsADeviceWhoseUIDCannotBeRead) {
    // One unreadable device must not hide the others: the search goes on and still finds mic.
    world->failCall({"AudioObjectGetPropertyData", kAudioDevicePropertyDeviceUID, "speakers"}, -50);
    EXPECT_EQ(findDevice(*world, "mic"), id("mic"));
    // A UID that matches no device is an ordinary result, not an error.
    EXPECT_EQ(findDevice(*world, "nothing"), std::nullopt);
    // Without the device list there is nothing to search, so this failure does reach the caller.
    world->failCall({"AudioObjectGetPropertyDataSize", kAudioHardwarePropertyDevices, std::nullopt},
                    -50);
    EXPECT_EQ(errorOf([&] { findDevice(*world, "mic"); }),
              "Error reading size of 1684370979 on 1: -50");
}

TEST_F(CoreAudioUtilsTest, ProcessesPlayingAudioExcludeThisProcess) {
    EXPECT_EQ(countProcessesRunningOutput(*world, 100), 2);
    world->setProcessRunningOutput(100, true);
    // Process 100 is now playing too, but it is the one passed for exclusion, so the count stays
    // 2.
    EXPECT_EQ(countProcessesRunningOutput(*world, 100), 2);
    // Three processes play at this point, 100, 4242 and 4343; leaving out 4242 instead gives 2
    // again.
    EXPECT_EQ(countProcessesRunningOutput(*world, 4242), 2);
    world->setProcessRunningOutput(4343, false);
    EXPECT_EQ(countProcessesRunningOutput(*world, 100), 1);
}

TEST_F(CoreAudioUtilsTest, CallInputDevicesMatchTheCallAndItsHelpers) {
    // A bundle id that extends the call's id after a dot counts as its helper.
    world->upsertProcess({5000, "com.example.call.helper", "", true, false, {"mic"}, {}, false});
    // This one shares the leading text but has no dot after it, so its speakers must not appear in
    // the set.
    world->upsertProcess({5001, "com.example.callother", "", true, false, {"speakers"}, {}, false});
    auto devices = activeInputDevices(*world, "com.example.call");
    // The headset comes from the call's own process 4242, the mic from its helper.
    EXPECT_EQ(devices, (std::set<AudioObjectID>{id("headset"), id("mic")}));
    world->setProcessRunningInput(4242, false);
    EXPECT_EQ(activeInputDevices(*world, "com.example.call"), (std::set<AudioObjectID>{id("mic")}));
}

TEST_F(CoreAudioUtilsTest, RuntimeAuthorityFollowsTheCallInput) {
    auto none = resolveRuntimeMicInputAuthority(*world, std::nullopt, 1000);
    EXPECT_EQ(none.selection.deviceUID, "mic");
    EXPECT_EQ(none.selection.reason, MicSelectionReason::systemDefault);
    // Without a call the default input is chosen, and the provenance records why no call endpoint
    // was used.
    EXPECT_EQ(none.descriptor.provenance,
              MicInputAuthorityProvenance::systemDefault(MicCallAuthorityFallback::noCallContext));
    // Valid for 6000 ms from the given time: 1000 + 6000.
    EXPECT_EQ(none.descriptor.validUntilMs, 7000);

    auto call = resolveRuntimeMicInputAuthority(*world, std::string("com.example.call"), 1000);
    EXPECT_EQ(call.selection.deviceUID, "headset");
    EXPECT_EQ(call.selection.transport, AudioInputTransport::bluetooth);
    EXPECT_EQ(call.selection.reason, MicSelectionReason::callEndpoint);
    EXPECT_EQ(call.descriptor.provenance, MicInputAuthorityProvenance::trustedCall());

    // With two inputs running nothing tells which one carries the call, so the default is used and
    // marked as ambiguous.
    world->setProcessRunningInput(4242, true, std::vector<std::string>{"headset", "mic"});
    auto two = resolveRuntimeMicInputAuthority(*world, std::string("com.example.call"), 1000);
    EXPECT_EQ(two.selection.deviceUID, "mic");
    EXPECT_EQ(two.descriptor.provenance, MicInputAuthorityProvenance::systemDefault(
                                             MicCallAuthorityFallback::ambiguousRunningInput));

    // Back to a single input, so that only the unreadable UID can cause the next fallback.
    world->setProcessRunningInput(4242, true, std::vector<std::string>{"headset"});
    world->failCall({"AudioObjectGetPropertyData", kAudioDevicePropertyDeviceUID, "headset"}, -50);
    auto unreadable =
        resolveRuntimeMicInputAuthority(*world, std::string("com.example.call"), 1000);
    EXPECT_EQ(unreadable.selection.deviceUID, "mic");
    EXPECT_EQ(unreadable.descriptor.provenance, MicInputAuthorityProvenance::systemDefault(
                                                    MicCallAuthorityFallback::unreadableCallInput));

    auto late = resolveRuntimeMicInputAuthority(*world, std::nullopt, INT64_MAX - 10);
    // Adding 6000 to a time this late would overflow a signed 64-bit value, so the end is held at
    // INT64_MAX.
    EXPECT_EQ(late.descriptor.validUntilMs, INT64_MAX);
}

TEST_F(CoreAudioUtilsTest, EngineNodeBindingAndReadBack) {
    AudioEngine engine(*world, dispatcher);
    bindMicInputNode(*world, engine.inputNode(), id("headset"));
    EXPECT_EQ(readBoundMicInputDeviceUID(*world, engine.inputNode()), "headset");
    world->failCall({"AudioUnitSetProperty", kAudioOutputUnitProperty_CurrentDevice, std::nullopt},
                    -10851);
    EXPECT_EQ(errorOf([&] { bindMicInputNode(*world, engine.inputNode(), id("mic")); }),
              "cannot bind microphone: -10851");
    // The failure is armed for two reads: the check made right after binding and the later
    // identity read. The set itself succeeds, so the first error speaks of verifying rather than
    // binding.
    world->failCall({"AudioUnitGetProperty", kAudioOutputUnitProperty_CurrentDevice, std::nullopt},
                    -10851, 2);
    EXPECT_EQ(errorOf([&] { bindMicInputNode(*world, engine.inputNode(), id("mic")); }),
              "cannot verify microphone binding: -10851");
    EXPECT_EQ(errorOf([&] { readBoundMicInputDeviceUID(*world, engine.inputNode()); }),
              "cannot verify started microphone identity: -10851");
    // Binding the speakers (no input) is refused by the unit.
    EXPECT_THAT(errorOf([&] { bindMicInputNode(*world, engine.inputNode(), id("speakers")); }),
                ::testing::StartsWith("cannot bind microphone: "));
}

}  // namespace
}  // namespace zelvar::audio
