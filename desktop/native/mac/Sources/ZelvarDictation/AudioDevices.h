// The audio devices as dictation sees them: the input devices for the host's picker, a device
// found by UID, string properties, and the defaults.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ZelvarDictationSupport/DictationProtocol.h"
#include "zelvar/platform/audio/core_audio.h"

namespace zelvar::dictation {

struct AudioDevices {
    using AudioHardware = platform::audio::AudioHardware;
    using AudioObjectID = platform::audio::AudioObjectID;

    // Every device of the system object, in the system's order; empty when unreadable.
    static std::vector<AudioObjectID> allDevices(AudioHardware& hardware);
    // The first device whose UID is `uid` exactly.
    static std::optional<AudioObjectID> device(AudioHardware& hardware, const std::string& uid);
    // A string property (global scope, main element); absent on failure or a null value.
    static std::optional<std::string> string(AudioHardware& hardware, AudioObjectID object,
                                             platform::audio::FourCharCode selector);
    // A device id property of the system object (a default device); absent on failure or 0.
    static std::optional<AudioObjectID> defaultDevice(AudioHardware& hardware,
                                                      platform::audio::FourCharCode selector);
    // Devices with at least one input channel; a name that cannot be read is the UID.
    static std::vector<InputDevice> inputDevices(AudioHardware& hardware);
};

}  // namespace zelvar::dictation
