/*
 * Wraps property queries against the audio hardware interface in typed results and builds the
 * microphone decision on top of them. The fixed-size and variable-size readers at the top turn a
 * nonzero status into an exception, while the optional readers turn it into an empty result, so a
 * caller's choice of reader decides whether a failure aborts or is skipped. Searches over devices
 * and processes let a single unreadable entry drop out, but let a failure to read the list itself
 * escape. Microphone resolution first tries the device the call's processes record from, then the
 * system default, and the bind and read-back functions apply and confirm a device on an engine's
 * input node.
 */
#include "ZelvarAudio/CoreAudioUtils.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zelvar/platform/audio/buffer_list.h"

namespace zelvar::audio {

using namespace platform::audio;

namespace {

// The object part is left out when none is passed, as readString does. With "Error reading ",
// selector 42, object 7 and status -50 the text is "Error reading 42 on 7: -50".
std::string errorText(const std::string& what, FourCharCode selector,
                      std::optional<AudioObjectID> object, OSStatus status) {
    std::string text = what + std::to_string(selector);
    if (object) text += " on " + std::to_string(*object);
    return text + ": " + std::to_string(status);
}

AudioObjectPropertyAddress address(FourCharCode selector,
                                   FourCharCode scope = kAudioObjectPropertyScopeGlobal,
                                   std::uint32_t element = kAudioObjectPropertyElementMain) {
    return {selector, scope, element};
}

// For values whose size is known at compile time. T must be trivially copyable, because the
// hardware call writes raw bytes straight into it; a failed status throws before the value can be
// used.
template <typename T>
T readFixed(AudioHardware& hal, AudioObjectID object, FourCharCode selector) {
    T value{};
    std::uint32_t size = sizeof(T);
    OSStatus status = hal.getPropertyData(object, address(selector), &size, &value);
    if (status != 0) throw CoreAudioError(errorText("Error reading ", selector, object, status));
    return value;
}

// Non-throwing counterpart of readFixed for loops in which one vanished object must not end the
// whole scan. A caller can't tell a failed read from one of the wrong size.
template <typename T>
std::optional<T> tryRead(AudioHardware& hal, AudioObjectID object, FourCharCode selector,
                         FourCharCode scope = kAudioObjectPropertyScopeGlobal) {
    T value{};
    std::uint32_t size = sizeof(T);
    // A successful call that wrote fewer bytes than T needs also counts as missing, so a partly
    // filled value is not returned.
    if (hal.getPropertyData(object, address(selector, scope), &size, &value) != 0 ||
        size != sizeof(T))
        return std::nullopt;
    return value;
}

}  // namespace

// Two calls are needed, one for the byte size and one for the data, and the list can change
// between them. The result therefore holds at most as many ids as the first call announced.
std::vector<AudioObjectID> readAudioObjectIDs(AudioHardware& hal, AudioObjectID object,
                                              FourCharCode selector, FourCharCode scope,
                                              std::uint32_t element) {
    std::uint32_t size = 0;
    OSStatus status = hal.getPropertyDataSize(object, address(selector, scope, element), &size);
    if (status != 0)
        throw CoreAudioError(errorText("Error reading size of ", selector, object, status));
    // Less than one whole id means an empty list, and the second call is skipped because there
    // would be no buffer to fill.
    if (size < sizeof(AudioObjectID)) return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), 0);
    // Recomputed from the element count so that a size that is not a multiple of the id size
    // cannot exceed the buffer: 10 bytes give two 4-byte ids and an ioSize of 8.
    std::uint32_t ioSize = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
    status = hal.getPropertyData(object, address(selector, scope, element), &ioSize, ids.data());
    if (status != 0) throw CoreAudioError(errorText("Error reading ", selector, object, status));
    // Only the entries the read filled (the list may have shrunk since the size query).
    ids.resize(std::min<std::size_t>(ids.size(), ioSize / sizeof(AudioObjectID)));
    return ids;
}

// The size query serves only as a first check that the property can be read. Its result is not
// used, since the data is one string reference of fixed size, not the characters.
std::string readString(AudioHardware& hal, AudioObjectID object, FourCharCode selector,
                       FourCharCode scope, std::uint32_t element) {
    std::uint32_t size = 0;
    OSStatus status = hal.getPropertyDataSize(object, address(selector, scope, element), &size);
    if (status != 0)
        throw CoreAudioError(errorText("Error reading size of ", selector, std::nullopt, status));
    AudioStringRef ref = nullptr;
    std::uint32_t ioSize = sizeof ref;
    status = hal.getPropertyData(object, address(selector, scope, element), &ioSize, &ref);
    if (status != 0)
        throw CoreAudioError(errorText("Error reading ", selector, std::nullopt, status));
    // The reference is turned into a std::string here, so callers never handle the platform string
    // object.
    return adoptAudioString(ref);
}

std::uint32_t readDeviceTransportType(AudioHardware& hal, AudioObjectID device) {
    return readFixed<std::uint32_t>(hal, device, kAudioDevicePropertyTransportType);
}

// The catch covers the throwing read inside the switch, which is what lets this be noexcept and be
// called while a selection is half built. A failed read and an unlisted transport give the same
// answer.
AudioInputTransport audioTransport(AudioHardware& hal, AudioObjectID device) noexcept {
    try {
        switch (readDeviceTransportType(hal, device)) {
            case kAudioDeviceTransportTypeBuiltIn:
                return AudioInputTransport::builtIn;
            case kAudioDeviceTransportTypeBluetooth:
            case kAudioDeviceTransportTypeBluetoothLE:
                return AudioInputTransport::bluetooth;
            case kAudioDeviceTransportTypeUSB:
                return AudioInputTransport::usb;
            // FireWire, PCI and Thunderbolt share one category, while USB keeps its own.
            case kAudioDeviceTransportTypeFireWire:
            case kAudioDeviceTransportTypePCI:
            case kAudioDeviceTransportTypeThunderbolt:
                return AudioInputTransport::wired;
            default:
                return AudioInputTransport::unknown;
        }
    } catch (const CoreAudioError&) {
        return AudioInputTransport::unknown;
    }
}

double readDeviceNominalSampleRate(AudioHardware& hal, AudioObjectID device) {
    return readFixed<double>(hal, device, kAudioDevicePropertyNominalSampleRate);
}

AudioStreamBasicDescription readAudioTapStreamBasicDescription(AudioHardware& hal,
                                                               AudioObjectID tap) {
    return readFixed<AudioStreamBasicDescription>(hal, tap, kAudioTapPropertyFormat);
}

// The property is a variable-length buffer list, one entry per stream, so it needs raw storage
// sized by a first query. Two streams with 2 and 1 channels give 3.
std::uint32_t readInputStreamChannelCount(AudioHardware& hal, AudioObjectID device) {
    auto where = address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
    std::uint32_t size = 0;
    OSStatus status = hal.getPropertyDataSize(device, where, &size);
    if (status != 0)
        throw CoreAudioError("Error reading size of stream configuration on " +
                             std::to_string(device) + ": " + std::to_string(status));
    // A block too small for a list with one buffer means there is no input stream. This also keeps
    // the cast below from reading a header that isn't there.
    if (size < audioBufferListByteSize(1)) return 0;
    // The block is released on every path.
    auto block = std::make_unique<std::byte[]>(size);
    std::uint32_t ioSize = size;
    status = hal.getPropertyData(device, where, &ioSize, block.get());
    if (status != 0)
        throw CoreAudioError("Error reading stream configuration on " + std::to_string(device) +
                             ": " + std::to_string(status));
    auto* list = reinterpret_cast<const AudioBufferList*>(block.get());
    // The count is limited to the bytes that are both returned and allocated. If the list shrank
    // between the two calls, the stale tail of the block is not counted; if ioSize came back
    // larger, size still caps it.
    return static_cast<std::uint32_t>(channelsInReturnedBuffers(*list, std::min(ioSize, size)));
}

// Optional because a device may work without a readable layout. Each failure ends in nullopt, so
// the caller needs one check only.
std::optional<std::uint32_t> readPreferredInputChannelLayoutTag(AudioHardware& hal,
                                                                AudioObjectID device) noexcept {
    auto where =
        address(kAudioDevicePropertyPreferredChannelLayout, kAudioObjectPropertyScopeInput);
    std::uint32_t size = 0;
    if (hal.getPropertyDataSize(device, where, &size) != 0 || size < sizeof(AudioChannelLayout))
        return std::nullopt;
    auto block = std::make_unique<std::byte[]>(size);
    std::uint32_t ioSize = size;
    // Only the leading tag is used, so four returned bytes are enough even though the allocation
    // had to hold a whole layout.
    if (hal.getPropertyData(device, where, &ioSize, block.get()) != 0 ||
        ioSize < sizeof(std::uint32_t))
        return std::nullopt;
    std::uint32_t tag;
    // Copied with memcpy because the block is a plain byte array; this reads the tag without
    // relying on a layout object living there.
    std::memcpy(&tag, block.get(), sizeof tag);
    if (tag == 0) return std::nullopt;
    return tag;
}

AudioObjectID readDefaultInputDevice(AudioHardware& hal) {
    return readFixed<AudioObjectID>(hal, kAudioObjectSystemObject,
                                    kAudioHardwarePropertyDefaultInputDevice);
}

AudioObjectID readDefaultSystemOutputDevice(AudioHardware& hal) {
    return readFixed<AudioObjectID>(hal, kAudioObjectSystemObject,
                                    kAudioHardwarePropertyDefaultSystemOutputDevice);
}

// Asks each device for its UID in list order and returns the first match. Numeric ids are assigned
// by the running audio system, so a UID is the key to use for finding a device again.
std::optional<AudioObjectID> findDevice(AudioHardware& hal, const std::string& withUID) {
    auto devices =
        readAudioObjectIDs(hal, kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                           kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain);
    for (AudioObjectID device : devices) {
        try {
            if (readString(hal, device, kAudioDevicePropertyDeviceUID,
                           kAudioObjectPropertyScopeGlobal,
                           kAudioObjectPropertyElementMain) == withUID)
                return device;
        } catch (const CoreAudioError&) {
            // A device can disappear after the list was read. Its failed UID read skips it, while
            // a failure to read the list itself still reaches the caller.
            continue;
        }
    }
    return std::nullopt;
}

// With excludingPID 500, processes 500 and 600 playing and 700 idle, the result is 1.
std::int64_t countProcessesRunningOutput(AudioHardware& hal, std::int32_t excludingPID) {
    auto processes =
        readAudioObjectIDs(hal, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                           kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain);
    std::int64_t count = 0;
    for (AudioObjectID process : processes) {
        auto pid = tryRead<std::int32_t>(hal, process, kAudioProcessPropertyPID);
        // Only a pid that was read and matches is excluded. A process whose pid can't be read is
        // still considered and counts if it is playing.
        if (pid && *pid == excludingPID) continue;
        auto running = tryRead<std::uint32_t>(hal, process, kAudioProcessPropertyIsRunningOutput);
        if (running && *running == 1) count++;
    }
    return count;
}

// Filters processes by bundle, then by whether they record, then collects their input-scope
// devices. The set matters to the caller, which decides by its size: two helper processes
// recording from device 42 yield one entry, not two.
std::set<AudioObjectID> activeInputDevices(AudioHardware& hal, const std::string& forCallBundleID) {
    auto processes =
        readAudioObjectIDs(hal, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                           kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain);
    std::set<AudioObjectID> devices;
    for (AudioObjectID process : processes) {
        std::string bundleID;
        try {
            bundleID = readString(hal, process, kAudioProcessPropertyBundleID,
                                  kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain);
        } catch (const CoreAudioError&) {
            // Without a bundle ID the process can't be tied to the call, so it is skipped rather
            // than treated as an error.
            continue;
        }
        if (!CallProcessMatcher::matches(bundleID, forCallBundleID)) continue;
        auto running = tryRead<std::uint32_t>(hal, process, kAudioProcessPropertyIsRunningInput);
        // An unreadable running state is treated as not recording, so a device is added only on
        // positive evidence.
        if (!running || *running != 1) continue;
        std::vector<AudioObjectID> inputs;
        try {
            inputs =
                readAudioObjectIDs(hal, process, kAudioProcessPropertyDevices,
                                   kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain);
        } catch (const CoreAudioError&) {
        }
        // After a failed device read the list is still empty and this loop adds nothing. Id 0
        // stands for no device and would otherwise raise the set's size.
        for (AudioObjectID device : inputs)
            if (device != 0) devices.insert(device);
    }
    return devices;
}

// Tries the call's own device first and the system default second, and records in the descriptor
// which outcome was reached and for how long it holds. Failures on the call path lead to the
// fallback; failures reading the default device's id or UID are thrown.
ResolvedMicInputAuthority resolveRuntimeMicInputAuthority(
    AudioHardware& hal, const std::optional<std::string>& callBundleID, std::int64_t observedAtMs) {
    // An empty bundle ID is handled like an absent one, so no process matching is attempted with
    // it.
    bool hasCallContext = callBundleID.has_value() && !callBundleID->empty();
    std::optional<MicInputAuthorityResolution> resolution;
    std::optional<MicInputSelection> selection;
    if (hasCallContext) {
        std::optional<std::set<AudioObjectID>> found;
        try {
            found = activeInputDevices(hal, *callBundleID);
        } catch (const CoreAudioError&) {
            // Failing to list the processes is recorded as its own fallback reason, distinct from
            // a list that was read but didn't yield one usable device.
            resolution = MicInputAuthorityResolution::systemDefault(
                MicCallAuthorityFallback::unreadableCallInput);
        }
        if (found) {
            bool readable = false;
            MicInputSelection candidate;
            // A candidate is built only when there is exactly one device. With none or several
            // there is no single answer, so readable stays false and the policy receives just the
            // count.
            if (found->size() == 1) {
                candidate.deviceID = *found->begin();
                candidate.transport = audioTransport(hal, candidate.deviceID);
                try {
                    candidate.deviceUID = readString(
                        hal, candidate.deviceID, kAudioDevicePropertyDeviceUID,
                        kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain);
                    // Set only after the UID was read, since the descriptor identifies the
                    // microphone by UID. An unreadable transport doesn't matter here, as it
                    // becomes unknown.
                    readable = true;
                } catch (const CoreAudioError&) {
                }
            }
            resolution = MicRuntimeInputAuthorityPolicy::resolve(
                true, static_cast<std::int64_t>(found->size()), readable);
            if (resolution->kind() == MicInputAuthorityResolution::Kind::trustedCall) {
                candidate.reason = MicSelectionReason::callEndpoint;
                selection = candidate;
            }
        }
    } else {
        resolution = MicRuntimeInputAuthorityPolicy::resolve(false, 0, false);
    }
    // Reached with an empty selection after any outcome other than trustedCall, including the case
    // without a call.
    if (!selection) {
        MicInputSelection fallback;
        fallback.deviceID = readDefaultInputDevice(hal);
        fallback.transport = audioTransport(hal, fallback.deviceID);
        fallback.deviceUID =
            readString(hal, fallback.deviceID, kAudioDevicePropertyDeviceUID,
                       kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain);
        fallback.reason = MicSelectionReason::systemDefault;
        selection = fallback;
    }
    // Each path above has set resolution, so dereferencing it is valid. The validity limit is
    // derived from observedAtMs, the caller's clock, not from a clock read here.
    MicInputAuthorityDescriptor descriptor{
        selection->deviceUID, selection->transport, MicInputAuthorityProvenance::of(*resolution),
        observedAtMs, MicRuntimeInputAuthorityPolicy::validUntilMs(observedAtMs)};
    return {*selection, descriptor};
}

// Sets the device on the node's audio unit and then reads it back. A successful set alone isn't
// accepted as proof, so on return the unit has reported the requested device.
void bindMicInputNode(AudioHardware& hal, AudioInputNode& node, AudioObjectID device) {
    AudioUnit unit = node.audioUnit();
    if (unit == 0) throw CoreAudioError("microphone audio unit unavailable");
    OSStatus status = hal.unitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                          kAudioUnitScope_Global, 0, &device, sizeof device);
    if (status != 0) throw CoreAudioError("cannot bind microphone: " + std::to_string(status));
    AudioObjectID bound = 0;
    std::uint32_t size = sizeof bound;
    status = hal.unitGetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                 kAudioUnitScope_Global, 0, &bound, &size);
    if (status != 0)
        throw CoreAudioError("cannot verify microphone binding: " + std::to_string(status));
    if (bound != device) throw CoreAudioError("microphone binding returned a different device");
}

// Asks the unit which device it holds instead of relying on the id bound earlier, then maps that
// id to a UID.
std::string readBoundMicInputDeviceUID(AudioHardware& hal, AudioInputNode& node) {
    AudioUnit unit = node.audioUnit();
    if (unit == 0) throw CoreAudioError("microphone audio unit unavailable");
    AudioObjectID bound = 0;
    std::uint32_t size = sizeof bound;
    OSStatus status = hal.unitGetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                          kAudioUnitScope_Global, 0, &bound, &size);
    // A successful call that reports device 0 is also a failure, so the message thrown below can
    // end in status 0.
    if (status == 0 && bound != 0)
        return readString(hal, bound, kAudioDevicePropertyDeviceUID,
                          kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain);
    throw CoreAudioError("cannot verify started microphone identity: " + std::to_string(status));
}

std::string rateField(std::optional<double> rate) {
    // The negated comparison also catches NaN, for which every comparison is false; infinity
    // passes it and needs the separate test.
    if (!rate || !(*rate > 0) || !std::isfinite(*rate)) return "unknown";
    char text[64];
    // Rounds to whole hertz: 44100.7 becomes "44101".
    std::snprintf(text, sizeof text, "%.0f", *rate);
    return text;
}

std::string channelField(std::optional<std::uint32_t> channels) {
    if (!channels || *channels == 0) return "unknown";
    return std::to_string(*channels);
}

}  // namespace zelvar::audio
