/*
 * Reads device lists, names and defaults from the audio hardware interface and turns failures into
 * empty results. `allDevices` supplies the ids that `device` and `inputDevices` walk, and `string`
 * reads the UID and name of each. Nothing is cached, so each call queries the hardware again and
 * can see a different set of devices.
 */
#include "ZelvarDictation/AudioDevices.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "zelvar/platform/audio/buffer_list.h"

namespace zelvar::dictation {

using namespace platform::audio;

std::vector<AudioObjectID> AudioDevices::allDevices(AudioHardware& hardware) {
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices,
                                             kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    std::uint32_t size = 0;
    if (hardware.getPropertyDataSize(kAudioObjectSystemObject, address, &size) != 0 || size == 0)
        return {};
    // The size is in bytes: 12 bytes make room for three four-byte ids.
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (hardware.getPropertyData(kAudioObjectSystemObject, address, &size, ids.data()) != 0)
        return {};
    // The second call updates `size` to what it wrote. If a device vanished between the calls, 12
    // may become 8 and the list shrinks to two, leaving no zero ids at the end.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

std::optional<AudioObjectID> AudioDevices::device(AudioHardware& hardware, const std::string& uid) {
    for (AudioObjectID id : allDevices(hardware)) {
        // An unreadable UID is an empty optional, which never equals `uid`, so that device is
        // passed over.
        if (string(hardware, id, kAudioDevicePropertyDeviceUID) == uid) return id;
    }
    return std::nullopt;
}

std::optional<std::string> AudioDevices::string(AudioHardware& hardware, AudioObjectID object,
                                                FourCharCode selector) {
    AudioStringRef ref = nullptr;
    std::uint32_t size = sizeof ref;
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    if (hardware.getPropertyData(object, address, &size, &ref) != 0 || ref == nullptr)
        return std::nullopt;
    // Core Audio gives the caller a string reference to release, so it is handed over here rather
    // than just read.
    return adoptAudioString(ref);
}

std::optional<AudioObjectID> AudioDevices::defaultDevice(AudioHardware& hardware,
                                                         FourCharCode selector) {
    AudioObjectID id = 0;
    std::uint32_t size = sizeof id;
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    // Id 0 is Core Audio's unknown object, so a successful call can still mean there is no such
    // device.
    if (hardware.getPropertyData(kAudioObjectSystemObject, address, &size, &id) != 0 || id == 0)
        return std::nullopt;
    return id;
}

std::vector<InputDevice> AudioDevices::inputDevices(AudioHardware& hardware) {
    std::vector<InputDevice> devices;
    const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreamConfiguration,
                                             kAudioObjectPropertyScopeInput,
                                             kAudioObjectPropertyElementMain};
    for (AudioObjectID id : allDevices(hardware)) {
        std::uint32_t size = 0;
        // A device that fails is skipped on its own, so the others are still listed.
        if (hardware.getPropertyDataSize(id, streams, &size) != 0 || size == 0) continue;
        // Never smaller than an empty list, so the header can be read even when the reported size
        // is shorter; the zeroed storage makes unwritten bytes read as 0.
        const std::size_t capacity = std::max<std::size_t>(size, audioBufferListByteSize(0));
        std::unique_ptr<std::byte[]> storage(new std::byte[capacity]());
        std::uint32_t read = size;
        if (hardware.getPropertyData(id, streams, &read, storage.get()) != 0) continue;
        const auto* list = reinterpret_cast<const AudioBufferList*>(storage.get());
        // Only bytes both returned and requested are examined: with 24 requested and 40 reported
        // back, the limit is 24.
        const std::uint64_t channels = channelsInReturnedBuffers(*list, std::min(read, size));
        if (channels == 0) continue;
        auto uid = string(hardware, id, kAudioDevicePropertyDeviceUID);
        // The UID is what `device` finds a device by, so an entry without one is dropped, whereas
        // a missing name has a substitute.
        if (!uid) continue;
        auto name = string(hardware, id, kAudioObjectPropertyName);
        devices.push_back(InputDevice{*uid, name.value_or(*uid)});
    }
    return devices;
}

}  // namespace zelvar::dictation
