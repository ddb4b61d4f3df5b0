/*
 * Changes one system setting per class and puts it back later; both classes follow the same path.
 * Going in, the current value is read, encoded into a marker file and kept in `owned_`, and only
 * then is the setting overwritten. If the marker cannot be written, the setting is left as it is.
 * Coming back, the state is taken from `owned_`, or from the marker when this process holds none,
 * and the marker is removed at the end.
 */
#include "ZelvarDictation/SettingOwners.h"

#include <cstring>
#include <utility>
#include <variant>

#include "ZelvarDictation/AudioDevices.h"
#include "ZelvarDictationSupport/MarkerFile.h"

namespace zelvar::dictation {

using namespace platform::audio;

namespace {

// Output-scope control selectors.
constexpr FourCharCode kMute = fourCharCode("mute");
constexpr FourCharCode kVirtualMainVolume = fourCharCode("vmvc");

// Both controls are looked up on the main element only, so a device that offers them just per
// channel counts as lacking them.
AudioObjectPropertyAddress outputControl(FourCharCode selector) {
    return {selector, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain};
}

// The marker's bytes: nothing when absent, or when the path names something other than a
// regular file or a file of another user (left alone, logged).
std::optional<std::string> readMarkerBytes(const std::string& path, const MarkerLog& log) {
    auto read = MarkerFile::read(path);
    if (std::holds_alternative<MarkerFile::NotRegular>(read)) {
        if (log) log(markerNotRegularDiagnostic(path));
        return std::nullopt;
    }
    if (std::holds_alternative<MarkerFile::NotOwned>(read)) {
        if (log) log(markerNotOwnedDiagnostic(path));
        return std::nullopt;
    }
    if (auto* bytes = std::get_if<std::string>(&read)) return std::move(*bytes);
    // Every remaining outcome of the read gives no bytes and no log line, so callers treat it like
    // an absent marker.
    return std::nullopt;
}

}  // namespace

// --- Globe key ---------------------------------------------------------------------------------

GlobeKeyController::GlobeKeyController(platform::desktop::Desktop& desktop, std::string statePath,
                                       MarkerLog log)
    : desktop_(desktop), statePath_(std::move(statePath)), log_(std::move(log)) {}

std::optional<std::int32_t> GlobeKeyController::currentValue() const {
    if (!entryPointsAvailable()) return std::nullopt;
    return desktop_.fnUsageType();
}

std::optional<GlobePreferenceState> GlobeKeyController::readMarker() {
    auto bytes = readMarkerBytes(statePath_, log_);
    if (!bytes) return std::nullopt;
    auto state = GlobePreferenceState::decode(*bytes);
    // Bytes that do not decode are deleted here, so the next restore does not meet them again. A
    // path refused by `readMarkerBytes` returns earlier and is not removed.
    if (!state) (void)MarkerFile::remove(statePath_);
    return state;
}

void GlobeKeyController::suppress() {
    // A second call must not get past this point: the value read would then be the 0 written
    // below, and it would replace the user's value in the marker.
    if (owned_ || !entryPointsAvailable()) return;
    const std::int32_t current = desktop_.fnUsageType();
    if (!GlobeDecision::shouldSuppress(current)) return;
    const bool keyExisted = desktop_.fnUsagePreferenceExists();
    const GlobePreferenceState state{1, current, keyExisted};
    if (!MarkerFile::write(statePath_, state.encode())) return;
    owned_ = state;
    desktop_.updateFnUsageType(0);
}

void GlobeKeyController::restore() {
    // The state in memory wins; the file matters only when this process has suppressed nothing
    // itself, as after a crash of an earlier run.
    std::optional<GlobePreferenceState> state = owned_ ? owned_ : readMarker();
    if (!state) return;
    owned_.reset();
    if (entryPointsAvailable()) {
        // The live value is weighed together with the recorded one, and only a `writeBack` result
        // touches the preference.
        const GlobeRestore decision = GlobeDecision::restore(desktop_.fnUsageType(), *state);
        if (decision.kind == GlobeRestore::Kind::writeBack) {
            desktop_.updateFnUsageType(decision.value);
            if (decision.clearKey) desktop_.removeFnUsagePreference();
        }
    }
    (void)MarkerFile::remove(statePath_);
}

// --- Output mute -------------------------------------------------------------------------------

OutputMuter::OutputMuter(AudioHardware& hardware, PropertySettability& settable,
                         std::string statePath, MarkerLog log)
    : hardware_(hardware),
      settable_(settable),
      statePath_(std::move(statePath)),
      log_(std::move(log)) {}

std::optional<OutputMuteState> OutputMuter::readMarker() {
    auto bytes = readMarkerBytes(statePath_, log_);
    if (!bytes) return std::nullopt;
    auto state = OutputMuteState::decode(*bytes);
    if (!state) (void)MarkerFile::remove(statePath_);
    return state;
}

bool OutputMuter::settable(AudioObjectID device, FourCharCode selector) {
    const auto address = outputControl(selector);
    if (!hardware_.hasProperty(device, address)) return false;
    bool yes = false;
    // The query must both succeed and answer yes. A failed query counts as not settable, which
    // moves `mute` on to the volume control or makes it give up.
    return settable_.isPropertySettable(device, address, &yes) == 0 && yes;
}

void OutputMuter::mute() {
    if (owned_) return;
    auto device = AudioDevices::defaultDevice(hardware_, kAudioHardwarePropertyDefaultOutputDevice);
    if (!device) return;
    // The UID is recorded because an audio object ID means nothing to a later process, while the
    // UID lets `restore` find the same device again.
    auto uid = AudioDevices::string(hardware_, *device, kAudioDevicePropertyDeviceUID);
    if (!uid) return;

    OutputMuteState state;
    state.deviceUID = *uid;
    FourCharCode selector = 0;
    std::uint32_t value = 0;  // the 4 bytes to set
    if (settable(*device, kMute)) {
        std::uint32_t muted = 0;
        std::uint32_t size = sizeof muted;
        if (hardware_.getPropertyData(*device, outputControl(kMute), &size, &muted) != 0) return;
        state.method = OutputMuteMethod::mute;
        // A device that was already muted is recorded as such, so `restore` writes 1 and it stays
        // muted.
        state.previousMuted = muted != 0;
        selector = kMute;
        value = 1;
    } else if (settable(*device, kVirtualMainVolume)) {
        float volume = 0;
        std::uint32_t size = sizeof volume;
        if (hardware_.getPropertyData(*device, outputControl(kVirtualMainVolume), &size, &volume) !=
            0)
            return;
        state.method = OutputMuteMethod::volume;
        state.previousVolume = volume;
        selector = kVirtualMainVolume;
        const float silent = 0.0f;
        // The float's bytes are copied, not converted: `value` is just a 4-byte carrier that lets
        // one set call below serve both the integer mute control and the float volume.
        std::memcpy(&value, &silent, 4);
    } else {
        return;  // the device cannot be muted
    }
    if (!MarkerFile::write(statePath_, state.encode())) return;
    owned_ = state;
    (void)hardware_.setPropertyData(*device, outputControl(selector), 4, &value);
}

void OutputMuter::restore() {
    std::optional<OutputMuteState> state = owned_ ? owned_ : readMarker();
    if (!state) return;
    owned_.reset();
    // The device is found by its recorded UID, not as the current default. If speakers were muted
    // and headphones have become the default since, the speakers are the ones put back.
    if (auto device = AudioDevices::device(hardware_, state->deviceUID)) {
        if (state->method == OutputMuteMethod::volume) {
            // A volume marker without a level falls back to half volume; in the other branch, a
            // missing mute flag means unmuted.
            const float volume = state->previousVolume.value_or(0.5f);
            (void)hardware_.setPropertyData(*device, outputControl(kVirtualMainVolume), 4, &volume);
        } else {
            const std::uint32_t muted = state->previousMuted.value_or(false) ? 1 : 0;
            (void)hardware_.setPropertyData(*device, outputControl(kMute), 4, &muted);
        }
    }
    (void)MarkerFile::remove(statePath_);
}

}  // namespace zelvar::dictation
