// The two user settings dictation changes for a while: the fn (Globe) key's system action and
// the default output device's sound. Each owner writes its marker before it changes anything and
// deletes it after putting the setting back, so a crash leaves the marker for a later restore.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ZelvarDictationSupport/MarkerStates.h"
#include "zelvar/platform/audio/core_audio.h"
#include "zelvar/platform/audio/property_settability.h"
#include "zelvar/platform/desktop/desktop.h"

namespace zelvar::dictation {

using MarkerLog = std::function<void(const std::string&)>;

class GlobeKeyController {
public:
    GlobeKeyController(platform::desktop::Desktop& desktop, std::string statePath, MarkerLog log);

    const std::string& statePath() const { return statePath_; }
    const std::optional<GlobePreferenceState>& owned() const { return owned_; }
    // Whether the text-input functions are there (the "ready" event's "globeApi").
    bool entryPointsAvailable() const { return desktop_.fnUsageFunctionsAvailable(); }
    // The current usage value, when the functions are there.
    std::optional<std::int32_t> currentValue() const;

    // Switches the Globe key's action off (usage 0) after recording the value in the marker.
    void suppress();
    // Puts back what this process or an earlier one recorded; safe at any time.
    void restore();

private:
    std::optional<GlobePreferenceState> readMarker();

    platform::desktop::Desktop& desktop_;
    std::string statePath_;
    MarkerLog log_;
    std::optional<GlobePreferenceState> owned_;
};

class OutputMuter {
public:
    OutputMuter(platform::audio::AudioHardware& hardware,
                platform::audio::PropertySettability& settable, std::string statePath,
                MarkerLog log);

    const std::string& statePath() const { return statePath_; }
    const std::optional<OutputMuteState>& owned() const { return owned_; }

    // Mutes the default output device (its mute control, else its volume set to 0) after
    // recording the previous state in the marker.
    void mute();
    // Puts back the recorded state on that device if it is still there; safe at any time.
    void restore();

private:
    std::optional<OutputMuteState> readMarker();
    bool settable(platform::audio::AudioObjectID device, platform::audio::FourCharCode selector);

    platform::audio::AudioHardware& hardware_;
    platform::audio::PropertySettability& settable_;
    std::string statePath_;
    MarkerLog log_;
    std::optional<OutputMuteState> owned_;
};

}  // namespace zelvar::dictation
