// The simulated desktop: the pasteboard, the Accessibility answers (trust, the focused element,
// application trees built on request, full-screen windows), posted key events, application
// activation, the fn-key usage preference and the microphone authorization. It is the backend of
// `desktop::Desktop` on this platform. `OutputControlsWorld` adds the mute and virtual main volume
// controls of output devices on top of an audio world.
//
// A posted Command-V key-down (virtual key 9 with the Command flag) pastes the pasteboard's string
// into the application in front of the workspace, which the journal records as "paste".
//
// Scenario section "desktop" (all keys optional):
//   {
//     "accessibilityTrusted": true,
//     "microphone": "authorized" | "denied" | "restricted" | "notDetermined",
//     "pasteboard": "text on the pasteboard at start" | null,
//     "focus": <focus>,
//     "treeOnRequest": [501],      // applications whose focus reads give kAXErrorNoValue until
//                                  // "AXManualAccessibility" was set on them
//     "fullScreen": [501],         // applications whose focused window is in full screen
//     "fnUsage": {"available": true, "value": 2, "keyExists": true}
//   }
//   <focus>: {"error": null | "noValue" | "cannotComplete" | "failure", "hasValue": true,
//             "isElement": true, "role": "AXTextField" | null, "valueSettable": true | false |
//             null, "selectedTextRange": false}
//   Default focus: a text field. Default fn usage: available, value 2, key present.
// Scenario section "outputControls": [ {"uid": "<output device uid>", "mute": false,
//   "volume": 0.5} ]: a device with "mute" has a settable mute control, one with "volume" a
//   settable virtual main volume; either may be left out.
//
// Timeline events: focus {<focus>}; accessibility-trust {"trusted"}; fn-usage {"value"} (the user
// changes the setting); output-controls {"uid", "mute", "volume"} (the user changes them).
//
// Journal kinds: pasteboard-cleared; pasteboard-set {"text"}; key-posted {"keyCode", "down",
// "flags"}; paste {"pid", "bundleId", "text"} (null members when nothing is in front);
// tree-requested {"pid"}; fn-usage-set {"value"}; fn-usage-key-removed; audio-output-mute {"uid",
// "muted"}; audio-output-volume {"uid", "volume"}; a malformed event is journaled as
// scenario-invalid and not played.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "zelvar/platform/audio/core_audio.h"
#include "zelvar/platform/audio/hardware_forwarder.h"
#include "zelvar/platform/audio/property_settability.h"
#include "zelvar/platform/desktop/desktop.h"
#include "zelvar/platform/error.h"
#include "zelvar/platform/sim/workspace_world.h"
#include "zelvar/platform/sim/world.h"

namespace zelvar::platform::sim {

class DesktopWorld final : public desktop::Desktop {
public:
    // Builds the desktop from the scenario's "desktop" section. `workspace` (optional) answers
    // which application is in front and is activated by `activateApplication`.
    static std::expected<std::unique_ptr<DesktopWorld>, PlatformError> make(
        const Scenario& scenario, Journal& journal, WorkspaceWorld* workspace);

    void attach(ScenarioPlayer& player);
    std::expected<void, PlatformError> applyEvent(const ScenarioEvent& event);

    // --- Driving the world ---
    void setFocus(const desktop::FocusedElementRead& focus);
    void setTrusted(bool trusted);
    void setFnUsageByUser(std::int32_t value);

    // --- desktop::Desktop ---
    void clearPasteboard() override;
    void setPasteboardString(const std::string& text) override;
    std::optional<std::string> pasteboardString() const override;
    bool isProcessTrusted() const override;
    desktop::FocusedElementRead readSystemFocus(double messagingTimeout) override;
    desktop::AXError setManualAccessibility(std::int32_t pid) override;
    std::optional<bool> focusedWindowFullScreen(std::int32_t pid, double messagingTimeout) override;
    void postKeyboardEvent(std::uint16_t virtualKey, bool keyDown, std::uint64_t flags) override;
    bool activateApplication(std::int32_t pid) override;
    bool fnUsageFunctionsAvailable() const override;
    std::int32_t fnUsageType() const override;
    void updateFnUsageType(std::int32_t value) override;
    bool fnUsagePreferenceExists() override;
    void removeFnUsagePreference() override;
    desktop::MicrophoneAuthorization microphoneAuthorization() const override;

private:
    DesktopWorld(Journal& journal, WorkspaceWorld* workspace);

    Journal& journal_;
    WorkspaceWorld* workspace_;
    mutable std::mutex mutex_;
    std::optional<std::string> pasteboard_;
    bool trusted_ = true;
    desktop::MicrophoneAuthorization microphone_ = desktop::MicrophoneAuthorization::authorized;
    desktop::FocusedElementRead focus_;
    std::set<std::int32_t> treeOnRequest_;
    std::set<std::int32_t> treeBuilt_;
    std::set<std::int32_t> fullScreen_;
    bool fnAvailable_ = true;
    std::int32_t fnValue_ = 2;
    bool fnKeyExists_ = true;
};

// Selectors of the output controls (output scope, main element).
inline constexpr audio::FourCharCode kAudioDevicePropertyMute = media::fourCharCode("mute");
inline constexpr audio::FourCharCode kAudioHardwareServiceDeviceProperty_VirtualMainVolume =
    media::fourCharCode("vmvc");

// An audio world with output mute and volume controls: every call goes to `inner`, except the two
// control properties of the devices named in "outputControls".
class OutputControlsWorld final : public audio::AudioHardwareForwarder,
                                  public audio::PropertySettability {
public:
    static std::expected<std::unique_ptr<OutputControlsWorld>, PlatformError> make(
        const Scenario& scenario, audio::AudioHardware& inner, Journal& journal);

    void attach(ScenarioPlayer& player);

    // Whether the property can be written (the platform's settable query).
    audio::OSStatus isPropertySettable(audio::AudioObjectID object,
                                       const audio::AudioObjectPropertyAddress& address,
                                       bool* outSettable) override;
    // The current controls of a device, for tests.
    struct Controls {
        std::optional<bool> mute;
        std::optional<float> volume;
        bool operator==(const Controls&) const = default;
    };
    std::optional<Controls> controls(const std::string& uid) const;
    bool setControlsByUser(const std::string& uid, Controls controls);

    bool hasProperty(audio::AudioObjectID object,
                     const audio::AudioObjectPropertyAddress& address) override;
    audio::OSStatus getPropertyDataSize(audio::AudioObjectID object,
                                        const audio::AudioObjectPropertyAddress& address,
                                        std::uint32_t* outSize) override;
    audio::OSStatus getPropertyData(audio::AudioObjectID object,
                                    const audio::AudioObjectPropertyAddress& address,
                                    std::uint32_t* ioSize, void* outData) override;
    audio::OSStatus setPropertyData(audio::AudioObjectID object,
                                    const audio::AudioObjectPropertyAddress& address,
                                    std::uint32_t size, const void* data) override;

private:
    OutputControlsWorld(audio::AudioHardware& inner, Journal& journal)
        : AudioHardwareForwarder(inner), journal_(journal) {}
    // The controls entry of a control property's object, or null when `address` is no control.
    Controls* controlsOf(audio::AudioObjectID object,
                         const audio::AudioObjectPropertyAddress& address, std::string* uid);

    Journal& journal_;
    mutable std::mutex mutex_;
    std::map<std::string, Controls> controls_;
};

}  // namespace zelvar::platform::sim
