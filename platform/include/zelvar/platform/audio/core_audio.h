// The audio hardware layer: audio objects addressed by (selector, scope, element), process taps,
// private aggregate devices, I/O procs, and the HAL output unit used for input.
//
// Shape
//   Everything goes through one `AudioHardware` interface, passed by reference to the code that
//   needs it. On this platform its only backend is the simulated audio world
//   (sim/audio_world.h); the calls keep the shape the recorder's device layer expects of the
//   desktop platform: a status per call (0 is success), caller-sized property data, listeners
//   delivered on the queue they were added with.
//
// Property data
//   - Lists of objects: packed `AudioObjectID`s; the size query answers 4 × count.
//   - Strings (UIDs, names, bundle identifiers): an `AudioStringRef` (a heap string the caller
//     owns and releases with `adoptAudioString`, which returns its text).
//   - Stream configuration: an `AudioBufferList` with one `AudioBuffer` per stream (mData null).
//   - Numbers: `std::uint32_t`, `std::int32_t` or `double` as each selector states.
//   A read with a buffer smaller than the property fills what fits (lists: whole entries) and
//   sets the size to the bytes written; a fixed-size property read into a smaller buffer fails
//   with kAudioHardwareBadPropertySizeError.
//
// Threads
//   Every call may be made from any thread. Listener blocks run on their queue; I/O proc blocks
//   on the queue given at creation; the HAL unit's input callback on the device's I/O thread.
//   No call runs a listener, I/O proc or callback synchronously. Once `deviceStop` or
//   `destroyIOProcID` returns, the proc's block no longer runs (one that is running on another
//   thread is waited for); the same holds for a HAL unit's input callback after
//   `outputUnitStop` or `componentInstanceDispose`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/media/audio_format.h"

namespace zelvar::platform::audio {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;
using FourCharCode = std::uint32_t;
using media::AudioStreamBasicDescription;
using media::fourCharCode;

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Statuses.
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError =
    static_cast<OSStatus>(fourCharCode("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError =
    static_cast<OSStatus>(fourCharCode("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError =
    static_cast<OSStatus>(fourCharCode("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError =
    static_cast<OSStatus>(fourCharCode("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError =
    static_cast<OSStatus>(fourCharCode("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError =
    static_cast<OSStatus>(fourCharCode("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError =
    static_cast<OSStatus>(fourCharCode("!dev"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError =
    static_cast<OSStatus>(fourCharCode("unop"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError =
    static_cast<OSStatus>(fourCharCode("!dat"));
inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
inline constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
inline constexpr OSStatus kAudio_ParamError = -50;

struct AudioObjectPropertyAddress {
    FourCharCode selector = 0;
    FourCharCode scope = 0;
    std::uint32_t element = 0;
    bool operator==(const AudioObjectPropertyAddress&) const = default;
};

inline constexpr FourCharCode kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
inline constexpr FourCharCode kAudioObjectPropertyScopeInput = fourCharCode("inpt");
inline constexpr FourCharCode kAudioObjectPropertyScopeOutput = fourCharCode("outp");
inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;

// Selectors of the system object.
inline constexpr FourCharCode kAudioHardwarePropertyDevices = fourCharCode("dev#");
inline constexpr FourCharCode kAudioHardwarePropertyDefaultInputDevice = fourCharCode("dIn ");
inline constexpr FourCharCode kAudioHardwarePropertyDefaultOutputDevice = fourCharCode("dOut");
inline constexpr FourCharCode kAudioHardwarePropertyDefaultSystemOutputDevice =
    fourCharCode("sOut");
inline constexpr FourCharCode kAudioHardwarePropertyProcessObjectList = fourCharCode("prs#");
inline constexpr FourCharCode kAudioHardwarePropertyTapList = fourCharCode("tps#");
// Selectors of every object.
inline constexpr FourCharCode kAudioObjectPropertyName = fourCharCode("lnam");
inline constexpr FourCharCode kAudioObjectPropertyClass = fourCharCode("clas");
// Selectors of devices.
inline constexpr FourCharCode kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
inline constexpr FourCharCode kAudioDevicePropertyTransportType = fourCharCode("tran");
inline constexpr FourCharCode kAudioDevicePropertyNominalSampleRate = fourCharCode("nsrt");
inline constexpr FourCharCode kAudioDevicePropertyActualSampleRate = fourCharCode("asrt");
inline constexpr FourCharCode kAudioDevicePropertyStreamConfiguration = fourCharCode("slay");
inline constexpr FourCharCode kAudioDevicePropertyStreams = fourCharCode("stm#");
inline constexpr FourCharCode kAudioDevicePropertyDeviceIsAlive = fourCharCode("livn");
inline constexpr FourCharCode kAudioDevicePropertyDeviceIsRunning = fourCharCode("goin");
inline constexpr FourCharCode kAudioDevicePropertyDeviceIsRunningSomewhere = fourCharCode("gone");
inline constexpr FourCharCode kAudioDevicePropertyBufferFrameSize = fourCharCode("fsiz");
inline constexpr FourCharCode kAudioDevicePropertyPreferredChannelLayout = fourCharCode("srnd");
// Selectors of process objects.
inline constexpr FourCharCode kAudioProcessPropertyPID = fourCharCode("ppid");
inline constexpr FourCharCode kAudioProcessPropertyBundleID = fourCharCode("pbid");
inline constexpr FourCharCode kAudioProcessPropertyDevices = fourCharCode("pdv#");
inline constexpr FourCharCode kAudioProcessPropertyIsRunning = fourCharCode("pir?");
inline constexpr FourCharCode kAudioProcessPropertyIsRunningInput = fourCharCode("piri");
inline constexpr FourCharCode kAudioProcessPropertyIsRunningOutput = fourCharCode("piro");
// Selectors of process taps.
inline constexpr FourCharCode kAudioTapPropertyFormat = fourCharCode("tfmt");
inline constexpr FourCharCode kAudioTapPropertyUID = fourCharCode("tuid");

// Transport types.
inline constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = fourCharCode("bltn");
inline constexpr std::uint32_t kAudioDeviceTransportTypeAggregate = fourCharCode("grup");
inline constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = fourCharCode("virt");
inline constexpr std::uint32_t kAudioDeviceTransportTypePCI = fourCharCode("pci ");
inline constexpr std::uint32_t kAudioDeviceTransportTypeUSB = fourCharCode("usb ");
inline constexpr std::uint32_t kAudioDeviceTransportTypeFireWire = fourCharCode("1394");
inline constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = fourCharCode("blue");
inline constexpr std::uint32_t kAudioDeviceTransportTypeBluetoothLE = fourCharCode("blea");
inline constexpr std::uint32_t kAudioDeviceTransportTypeHDMI = fourCharCode("hdmi");
inline constexpr std::uint32_t kAudioDeviceTransportTypeDisplayPort = fourCharCode("dprt");
inline constexpr std::uint32_t kAudioDeviceTransportTypeAirPlay = fourCharCode("airp");
inline constexpr std::uint32_t kAudioDeviceTransportTypeThunderbolt = fourCharCode("thun");

struct AudioBuffer {
    std::uint32_t mNumberChannels = 0;
    std::uint32_t mDataByteSize = 0;
    void* mData = nullptr;
};

// A variable-length list: `mNumberBuffers` buffers follow the header in memory. Allocate with
// `audioBufferListByteSize`.
struct AudioBufferList {
    std::uint32_t mNumberBuffers = 0;
    AudioBuffer mBuffers[1];
};

constexpr std::size_t audioBufferListByteSize(std::uint32_t buffers) {
    return offsetof(AudioBufferList, mBuffers) +
           sizeof(AudioBuffer) * (buffers == 0 ? 1 : static_cast<std::size_t>(buffers));
}

struct AudioChannelDescription {
    std::uint32_t mChannelLabel = 0;
    std::uint32_t mChannelFlags = 0;
    float mCoordinates[3] = {0, 0, 0};
};

struct AudioChannelLayout {
    std::uint32_t mChannelLayoutTag = 0;
    std::uint32_t mChannelBitmap = 0;
    std::uint32_t mNumberChannelDescriptions = 0;
    AudioChannelDescription mChannelDescriptions[1];
};

inline constexpr std::uint32_t kAudioChannelLayoutTag_UseChannelDescriptions = 0;
inline constexpr std::uint32_t kAudioChannelLayoutTag_Mono = (100u << 16) | 1;
inline constexpr std::uint32_t kAudioChannelLayoutTag_Stereo = (101u << 16) | 2;

inline constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr std::uint32_t kAudioTimeStampHostTimeValid = 1u << 1;
inline constexpr std::uint32_t kAudioTimeStampRateScalarValid = 1u << 2;

struct AudioTimeStamp {
    double mSampleTime = 0;
    std::uint64_t mHostTime = 0;
    double mRateScalar = 0;
    std::uint64_t mWordClockTime = 0;
    std::uint32_t mFlags = 0;
};

// Host clock ticks to nanoseconds: ns = ticks × numer / denom.
struct HostTimebase {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
};

// A string property value owned by the caller.
using AudioStringRef = const std::string*;
// Takes ownership of `ref` and returns its text ("" for null).
std::string adoptAudioString(AudioStringRef ref);

// A new random (version 4) UUID in its upper-case 36-character form, for tap and device UIDs.
std::string makeUUIDString();

// What a process tap captures: a stereo mix of the output of every process except the listed
// ones, muted or not on the device.
struct TapDescription {
    enum class MuteBehavior : std::int64_t { unmuted = 0, muted = 1, mutedWhenTapped = 2 };
    std::vector<AudioObjectID> excludedProcesses;
    bool stereoMixdown = true;
    std::string uuid;
    MuteBehavior muteBehavior = MuteBehavior::unmuted;

    static TapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes);
};

// Keys of the aggregate device description (a JSON object).
namespace aggregate_keys {
inline constexpr const char* kName = "name";
inline constexpr const char* kUID = "uid";
inline constexpr const char* kMainSubDevice = "master";
inline constexpr const char* kIsPrivate = "private";
inline constexpr const char* kIsStacked = "stacked";
inline constexpr const char* kTapAutoStart = "tapautostart";
inline constexpr const char* kSubDeviceList = "subdevices";
inline constexpr const char* kTapList = "taps";
inline constexpr const char* kSubDeviceUID = "uid";
inline constexpr const char* kSubTapUID = "uid";
inline constexpr const char* kSubTapDriftCompensation = "drift";
}  // namespace aggregate_keys

using AudioDeviceIOProcID = std::uint64_t;  // 0 = none

// An I/O cycle of a device: (now, input data, input time, output data, output time). The input
// list is valid only during the call.
using AudioDeviceIOBlock = std::function<void(
    const AudioTimeStamp* now, const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
    AudioBufferList* outputData, const AudioTimeStamp* outputTime)>;

// A property listener: the addresses that changed. Removal matches the very block that was
// added (the same shared pointer) on the same object, address and queue.
using AudioObjectPropertyListenerBlock = std::shared_ptr<
    const std::function<void(std::uint32_t count, const AudioObjectPropertyAddress* addresses)>>;
AudioObjectPropertyListenerBlock makeListenerBlock(
    std::function<void(std::uint32_t, const AudioObjectPropertyAddress*)> body);

// --- The HAL output unit -------------------------------------------------------------------

using AudioComponent = std::uint32_t;  // 0 = none
using AudioUnit = std::uint32_t;       // 0 = none

struct AudioComponentDescription {
    FourCharCode componentType = 0;
    FourCharCode componentSubType = 0;
    FourCharCode componentManufacturer = 0;
    std::uint32_t componentFlags = 0;
    std::uint32_t componentFlagsMask = 0;
};

inline constexpr FourCharCode kAudioUnitType_Output = fourCharCode("auou");
inline constexpr FourCharCode kAudioUnitSubType_HALOutput = fourCharCode("ahal");
inline constexpr FourCharCode kAudioUnitManufacturer_Apple = fourCharCode("appl");

using AudioUnitPropertyID = std::uint32_t;
using AudioUnitScope = std::uint32_t;
using AudioUnitElement = std::uint32_t;
inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;
inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;

inline constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_MaximumFramesPerSlice = 14;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_SetInputCallback = 2005;

using AudioUnitRenderActionFlags = std::uint32_t;
using AURenderCallback = OSStatus (*)(void* refCon, AudioUnitRenderActionFlags* flags,
                                      const AudioTimeStamp* timeStamp, std::uint32_t bus,
                                      std::uint32_t frames, AudioBufferList* ioData);
struct AURenderCallbackStruct {
    AURenderCallback inputProc = nullptr;
    void* inputProcRefCon = nullptr;
};

// --- The interface ---------------------------------------------------------------------------

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // Audio object properties.
    virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
    virtual OSStatus getPropertyDataSize(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         std::uint32_t* outSize) = 0;
    virtual OSStatus getPropertyData(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address,
                                     std::uint32_t* ioSize, void* outData) = 0;
    virtual OSStatus setPropertyData(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address, std::uint32_t size,
                                     const void* data) = 0;
    virtual OSStatus addPropertyListenerBlock(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address,
                                              std::shared_ptr<DispatchQueue> queue,
                                              AudioObjectPropertyListenerBlock block) = 0;
    virtual OSStatus removePropertyListenerBlock(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 std::shared_ptr<DispatchQueue> queue,
                                                 AudioObjectPropertyListenerBlock block) = 0;

    // Process taps and private aggregate devices.
    virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTap) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
    virtual OSStatus createAggregateDevice(const json::Value& description,
                                           AudioObjectID* outDevice) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

    // I/O procs.
    virtual OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outProc, AudioObjectID device,
                                             std::shared_ptr<DispatchQueue> queue,
                                             AudioDeviceIOBlock block) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) = 0;

    // The host clock of time stamps.
    virtual std::uint64_t hostTime() const = 0;
    virtual HostTimebase hostTimebase() const = 0;

    // The HAL output unit.
    virtual AudioComponent findNextComponent(AudioComponent after,
                                             const AudioComponentDescription& description) = 0;
    virtual OSStatus componentInstanceNew(AudioComponent component, AudioUnit* outUnit) = 0;
    virtual OSStatus componentInstanceDispose(AudioUnit unit) = 0;
    virtual OSStatus unitSetProperty(AudioUnit unit, AudioUnitPropertyID property,
                                     AudioUnitScope scope, AudioUnitElement element,
                                     const void* data, std::uint32_t size) = 0;
    virtual OSStatus unitGetProperty(AudioUnit unit, AudioUnitPropertyID property,
                                     AudioUnitScope scope, AudioUnitElement element, void* outData,
                                     std::uint32_t* ioSize) = 0;
    virtual OSStatus unitInitialize(AudioUnit unit) = 0;
    virtual OSStatus unitUninitialize(AudioUnit unit) = 0;
    virtual OSStatus outputUnitStart(AudioUnit unit) = 0;
    virtual OSStatus outputUnitStop(AudioUnit unit) = 0;
    // Pulls the input of the current cycle; only valid inside the unit's input callback.
    virtual OSStatus unitRender(AudioUnit unit, AudioUnitRenderActionFlags* flags,
                                const AudioTimeStamp* timeStamp, std::uint32_t bus,
                                std::uint32_t frames, AudioBufferList* ioData) = 0;
};

}  // namespace zelvar::platform::audio
