// Typed readers of audio object properties, the default-device and device lookups on the system
// object, the count of processes playing audio, the resolution of the microphone a call uses,
// and the binding of an audio engine's input node to a device.
//
// Every failing call becomes a `CoreAudioError` whose message names the selector (as the
// unsigned decimal value of its four-character code), the object and the status (signed
// decimal). The helpers keep no state and take no locks; they may be called from any queue.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/MicInputPolicy.h"
#include "ZelvarAudioSupport/MicRuntimeInputAuthorityPolicy.h"
#include "zelvar/platform/audio/av_audio.h"
#include "zelvar/platform/audio/core_audio.h"

namespace zelvar::audio {

using platform::audio::AudioHardware;
using platform::audio::AudioObjectID;
using platform::audio::AudioStreamBasicDescription;
using platform::audio::FourCharCode;
using platform::audio::OSStatus;

// The error of failed audio hardware, HAL-unit and audio-engine calls. Its description is the
// message itself.
class CoreAudioError : public std::exception {
public:
    explicit CoreAudioError(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

// The microphone chosen for capture.
struct MicInputSelection {
    AudioObjectID deviceID = 0;
    std::string deviceUID;
    AudioInputTransport transport = AudioInputTransport::unknown;
    MicSelectionReason reason = MicSelectionReason::systemDefault;
    bool operator==(const MicInputSelection&) const = default;
};

struct ResolvedMicInputAuthority {
    MicInputSelection selection;
    MicInputAuthorityDescriptor descriptor;
};

// Readers on an audio object (all throw `CoreAudioError` unless marked otherwise).
std::vector<AudioObjectID> readAudioObjectIDs(AudioHardware& hal, AudioObjectID object,
                                              FourCharCode selector, FourCharCode scope,
                                              std::uint32_t element);
std::string readString(AudioHardware& hal, AudioObjectID object, FourCharCode selector,
                       FourCharCode scope, std::uint32_t element);
std::uint32_t readDeviceTransportType(AudioHardware& hal, AudioObjectID device);
// Never throws: `unknown` for unmapped transports and failed reads.
AudioInputTransport audioTransport(AudioHardware& hal, AudioObjectID device) noexcept;
double readDeviceNominalSampleRate(AudioHardware& hal, AudioObjectID device);
AudioStreamBasicDescription readAudioTapStreamBasicDescription(AudioHardware& hal,
                                                               AudioObjectID tap);
// The sum of the channels of the input streams whose descriptions the read returned.
std::uint32_t readInputStreamChannelCount(AudioHardware& hal, AudioObjectID device);
// Never throws: no tag when the layout cannot be read or its tag is 0.
std::optional<std::uint32_t> readPreferredInputChannelLayoutTag(AudioHardware& hal,
                                                                AudioObjectID device) noexcept;

// Functions on the system object.
AudioObjectID readDefaultInputDevice(AudioHardware& hal);  // 0 (none) is not an error
AudioObjectID readDefaultSystemOutputDevice(AudioHardware& hal);
std::optional<AudioObjectID> findDevice(AudioHardware& hal, const std::string& withUID);
std::int64_t countProcessesRunningOutput(AudioHardware& hal, std::int32_t excludingPID);
// The input devices of the call application's processes that are recording now.
std::set<AudioObjectID> activeInputDevices(AudioHardware& hal, const std::string& forCallBundleID);
ResolvedMicInputAuthority resolveRuntimeMicInputAuthority(
    AudioHardware& hal, const std::optional<std::string>& callBundleID, std::int64_t observedAtMs);

// The audio engine's input node.
void bindMicInputNode(AudioHardware& hal, platform::audio::AudioInputNode& node,
                      AudioObjectID device);
std::string readBoundMicInputDeviceUID(AudioHardware& hal, platform::audio::AudioInputNode& node);

// A sample rate or channel count as a log field: "unknown" when absent, zero or not finite.
std::string rateField(std::optional<double> rate);
std::string channelField(std::optional<std::uint32_t> channels);

}  // namespace zelvar::audio
