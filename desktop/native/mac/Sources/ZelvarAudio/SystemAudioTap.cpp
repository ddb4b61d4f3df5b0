/*
 * Captures the stereo mix of the whole system through a process tap placed inside a private
 * aggregate device. Prepare builds tap and device and reads the format, start attaches a callback
 * that passes samples on to the caller's queue, and stop or destruction tears everything down
 * through cleanupLocked. The lifecycle lock guards the shared state, but start lets go of it
 * around its slow calls. A stop that arrives during a start therefore just leaves a request, which
 * start honours by cleaning up and throwing. After a cleanup the object can be prepared again.
 */
#include "ZelvarAudio/SystemAudioTap.h"

namespace zelvar::audio {

using namespace platform::audio;

namespace {

// The status the media layer gives a format description it cannot build from a stream
// description.
constexpr OSStatus kFormatDescriptionInvalidParameter = -12710;

std::string failed(const char* call, OSStatus status) {
    return std::string(call) + " failed: " + std::to_string(status);
}

}  // namespace

SystemAudioTap::SystemAudioTap(AudioHardware& hardware) : hardware_(hardware) {}

SystemAudioTap::~SystemAudioTap() { stop(); }

// This and the next three getters return copies taken under the lock. They are empty before
// prepare and again after a cleanup.
std::optional<AudioStreamBasicDescription> SystemAudioTap::tapStreamDescription() const {
    std::lock_guard lock(lifecycleLock_);
    return tapStreamDescription_;
}
std::optional<std::string> SystemAudioTap::boundOutputUID() const {
    std::lock_guard lock(lifecycleLock_);
    return boundOutputUID_;
}
std::optional<platform::media::FormatDescription> SystemAudioTap::formatDescription() const {
    std::lock_guard lock(lifecycleLock_);
    return formatDescription_;
}
std::optional<AudioFormat> SystemAudioTap::avFormat() const {
    std::lock_guard lock(lifecycleLock_);
    return avFormat_;
}

// Holds the lock for the whole build. A failure undoes what was built so far before it throws, and
// a call on an active tap returns at once.
void SystemAudioTap::prepare() {
    std::lock_guard lock(lifecycleLock_);
    if (isActive_) return;
    TapDescription description = TapDescription::stereoGlobalTapButExcludeProcesses({});
    std::string uuid = makeUUIDString();
    description.uuid = uuid;
    description.muteBehavior = TapDescription::MuteBehavior::unmuted;
    AudioObjectID tap = 0;
    OSStatus status = hardware_.createProcessTap(description, &tap);
    if (status != 0) {
        cleanupLocked();
        throw CoreAudioError(failed("AudioHardwareCreateProcessTap", status));
    }
    // Stored at once, because cleanupLocked finds what it must destroy through these members.
    tapID_ = tap;
    tapUUID_ = uuid;
    try {
        tapStreamDescription_ = readAudioTapStreamBasicDescription(hardware_, tapID_);
    } catch (...) {
        cleanupLocked();
        throw;
    }
    const AudioStreamBasicDescription& asbd = *tapStreamDescription_;
    // Written as a negation so that a NaN sample rate is refused along with zero and negative
    // ones.
    if (!(asbd.sampleRate > 0) || asbd.channelsPerFrame == 0 || asbd.formatID == 0) {
        cleanupLocked();
        throw CoreAudioError(
            failed("CMAudioFormatDescriptionCreate", kFormatDescriptionInvalidParameter));
    }
    formatDescription_ = platform::media::FormatDescription{asbd};
    avFormat_ = AudioFormat::fromStreamDescription(asbd);
    if (!avFormat_) {
        cleanupLocked();
        throw CoreAudioError("AVAudioFormat init from tap ASBD failed");
    }
    try {
        // The output is looked up once, here. If the default device changes later, this tap stays
        // bound to the old one until it is cleaned up and prepared again.
        AudioObjectID output = readDefaultSystemOutputDevice(hardware_);
        boundOutputUID_ =
            readString(hardware_, output, kAudioDevicePropertyDeviceUID,
                       kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain);
    } catch (...) {
        cleanupLocked();
        throw;
    }
    namespace k = aggregate_keys;
    platform::json::Value aggregate = platform::json::Value::object();
    aggregate[k::kName] = "zelvarapp.SystemAudioTap";
    // A fresh UID keeps this device from clashing with that of another instance.
    aggregate[k::kUID] = makeUUIDString();
    aggregate[k::kMainSubDevice] = *boundOutputUID_;
    aggregate[k::kIsPrivate] = true;
    aggregate[k::kIsStacked] = false;
    aggregate[k::kTapAutoStart] = true;
    aggregate[k::kSubDeviceList] =
        platform::json::Value::array({platform::json::Value{{k::kSubDeviceUID, *boundOutputUID_}}});
    // The aggregate finds the tap by the UUID given in its description above, so both must use the
    // same string.
    aggregate[k::kTapList] = platform::json::Value::array(
        {platform::json::Value{{k::kSubTapDriftCompensation, true}, {k::kSubTapUID, *tapUUID_}}});
    AudioObjectID device = 0;
    status = hardware_.createAggregateDevice(aggregate, &device);
    if (status != 0) {
        cleanupLocked();
        throw CoreAudioError(failed("AudioHardwareCreateAggregateDevice", status));
    }
    aggregateDeviceID_ = device;
    // Set last, so an active tap has its tap, format and device complete.
    isActive_ = true;
}

// Needs a prepared tap. A call while already started, or while another start is under way, returns
// without an error and without using its handler.
void SystemAudioTap::start(std::shared_ptr<platform::DispatchQueue> queue,
                           const std::function<bool()>& onPhysicalStartEntered,
                           SystemAudioSamplesHandler onSamples) {
    AudioObjectID device;
    {
        std::lock_guard lock(lifecycleLock_);
        if (!isActive_) throw CoreAudioError("SystemAudioTap not prepared — call prepare() first");
        if (isStarted_ || startInFlight_) return;
        // From here until it is cleared, stop leaves a request instead of destroying the device
        // that the unlocked calls below are using.
        startInFlight_ = true;
        device = aggregateDeviceID_;
    }
    AudioDeviceIOProcID proc = 0;
    OSStatus status = hardware_.createIOProcIDWithBlock(
        &proc, device, std::move(queue),
        [onSamples = std::move(onSamples)](const AudioTimeStamp*, const AudioBufferList* inputData,
                                           const AudioTimeStamp* inputTime, AudioBufferList*,
                                           const AudioTimeStamp*) {
            onSamples(inputData, *inputTime);
        });
    // A zero proc counts as a failure even with a good status. The tap stays prepared so that
    // start can be tried again, unless a stop was requested meanwhile.
    if (status != 0 || proc == 0) {
        std::lock_guard lock(lifecycleLock_);
        startInFlight_ = false;
        if (stopRequested_) cleanupLocked();
        throw CoreAudioError(failed("AudioDeviceCreateIOProcIDWithBlock", status));
    }
    {
        std::lock_guard lock(lifecycleLock_);
        if (!isActive_ || aggregateDeviceID_ != device || stopRequested_) {
            startInFlight_ = false;
            // The proc is not yet in its member, so cleanupLocked would miss it. It is destroyed
            // here, while its device still exists.
            hardware_.destroyIOProcID(device, proc);
            cleanupLocked();
            throw CoreAudioError("SystemAudioTap start cancelled");
        }
        deviceProcID_ = proc;
    }
    // The caller's last chance to cancel, asked without the lock. A refusal cleans up without a
    // device stop, because the device has not been started.
    if (!onPhysicalStartEntered()) {
        std::lock_guard lock(lifecycleLock_);
        startInFlight_ = false;
        cleanupLocked();
        throw CoreAudioError("SystemAudioTap start cancelled before AudioDeviceStart");
    }
    status = hardware_.deviceStart(device, proc);
    std::lock_guard lock(lifecycleLock_);
    startInFlight_ = false;
    if (status != 0) {
        cleanupLocked();
        throw CoreAudioError(failed("AudioDeviceStart", status));
    }
    // Set before the stop request is looked at, since cleanupLocked stops the device just when
    // this flag is true.
    isStarted_ = true;
    if (stopRequested_) {
        cleanupLocked();
        throw CoreAudioError("SystemAudioTap start cancelled");
    }
}

// Does not wait for a start in flight: it can return while the device is still running, and start
// then does the teardown.
void SystemAudioTap::stop() {
    std::lock_guard lock(lifecycleLock_);
    if (startInFlight_) {
        stopRequested_ = true;
    } else {
        cleanupLocked();
    }
}

// The caller must hold the lock. Parts are released in reverse order of creation: the running
// proc, the aggregate device that contains the tap, then the tap. Zeroed ids and empty members
// make a repeated call do nothing.
void SystemAudioTap::cleanupLocked() {
    if (aggregateDeviceID_ != 0) {
        if (deviceProcID_) {
            if (isStarted_) hardware_.deviceStop(aggregateDeviceID_, *deviceProcID_);
            hardware_.destroyIOProcID(aggregateDeviceID_, *deviceProcID_);
        }
        hardware_.destroyAggregateDevice(aggregateDeviceID_);
    }
    if (tapID_ != 0) hardware_.destroyProcessTap(tapID_);
    // The stop request is cleared too, or it would cancel the first start after a new prepare.
    isStarted_ = isActive_ = startInFlight_ = stopRequested_ = false;
    tapStreamDescription_.reset();
    formatDescription_.reset();
    avFormat_.reset();
    boundOutputUID_.reset();
    deviceProcID_.reset();
    tapUUID_.reset();
    tapID_ = 0;
    aggregateDeviceID_ = 0;
}

}  // namespace zelvar::audio
