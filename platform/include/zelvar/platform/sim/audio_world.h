// The simulated audio world: audio devices with their sound, running processes, process taps,
// private aggregate devices, I/O procs, HAL output units, the lid, the displays and sleep.
// It is the backend of `audio::AudioHardware` and `audio::PowerRegistry` on this platform.
//
// Time
//   Devices tick on serial queues of the dispatcher the world is given, one queue per running
//   device, every `bufferFrames` frames at the device's actual rate. With a VirtualDispatcher
//   the callbacks arrive deterministically as the test moves time; with a RealDispatcher each
//   running device is a real-time-like timer. Host time (time stamps, `hostTime()`) is the
//   continuous clock of the dispatcher in nanoseconds (timebase 1/1) plus the host-time jumps of
//   simulated sleeps.
//
// Sound
//   Every sample is a function of host time, so what a microphone hears of an output device's
//   echo lines up with what a process tap captured from that device. An output device plays its
//   "sound"; a process tap hears the sound of the current default output device; an input
//   device hears its "sound" plus, when given, the echo of an output device (delay, gain) and
//   deterministic white noise.
//
// Scenario section "audio" (all keys optional):
//   {
//     "devices": [ {
//        "uid": "mic-1", "name": "Built-in Microphone",
//        "transport": "built-in" | "bluetooth" | "bluetooth-le" | "usb" | "pci" | "firewire" |
//                     "thunderbolt" | "hdmi" | "displayport" | "airplay" | "virtual" | "aggregate",
//        "sampleRate": 48000, "actualRate": 48000 (default: sampleRate),
//        "inputStreams": [1], "outputStreams": [2]   // channels per stream
//        "bufferFrames": 512, "layoutTag": 6553601,
//        "timeStamps": {"sampleTime": true, "hostTime": true},
//        "sound": <sound>, "echo": {"of": "<output uid>", "delayMs": 40, "gain": 0.3},
//        "noise": 0.001 } ],
//     "defaultInput": "<uid>", "defaultOutput": "<uid>", "defaultSystemOutput": "<uid>",
//     "processes": [ {"pid": 4242, "bundleId": "com.example.call", "name": "Call",
//        "runningInput": true, "runningOutput": true, "inputDevices": ["<uid>"],
//        "outputDevices": ["<uid>"], "frontmost": false} ],
//     "thisProcess": {"pid": 100, "bundleId": "zelvarapp.audio-mac"},
//     "tapFormat": {"interleaved": true},
//     "faults": [ <fault> ]
//   }
//   <sound>: {"wav": "path relative to the scenario", "loop": false, "gain": 1.0, "startMs": 0}
//            | {"tone": {"hz": 440, "amplitude": 0.2}} | {"noise": 0.01} | {"silence": true}
//   <fault>: {"call": "AudioDeviceStart", "status": -50, "count": 1,
//             "selector": "nsrt" | 2000, "device": "<uid>"}   (count -1: every call)
// Section "power": {"lid": "open" | "closed" | "absent", "lidClosingCausesSleep": true | false
//   | null (absent), "displays": [{"id": 1, "builtIn": true}]}
//
// Timeline events: default-input, default-output {"uid"}; device-add {<device>}; device-remove,
// device-die {"uid"}; device-rate {"uid", "sampleRate"} (nominal and actual); device-drift
// {"uid", "actualRate"}; device-format {"uid", "inputStreams", "outputStreams"};
// device-sample-jump {"uid", "frames"}; device-buffer-frames {"uid", "frames"}; callback-stop,
// callback-resume {"uid"}; process-start
// {<process>}; process-exit {"pid"}; process-input, process-output {"pid", "running",
// "devices"}; frontmost {"pid"}; lid {"closed"}; display {"id", "builtIn", "online"};
// sleep; wake {"hostTimeJumpMs"}; audio-fail {<fault>}; audio-hang, audio-release {"call"}.
//
// Journal kinds: audio-tap-created/-destroyed, audio-aggregate-created/-destroyed,
// audio-ioproc-created/-destroyed/-orphaned, audio-device-started/-stopped,
// audio-unit-started/-stopped, audio-callbacks-stopped/-resumed, audio-device-buffer-frames,
// audio-fault, audio-call-hung, audio-call-released, audio-default-changed, audio-device-added,
// audio-device-removed, audio-device-died, audio-device-rate, audio-device-format,
// audio-process, power-lid, power-display, power-sleep, power-wake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelvar/platform/audio/core_audio.h"
#include "zelvar/platform/audio/power.h"
#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/error.h"
#include "zelvar/platform/sim/world.h"

namespace zelvar::platform::sim {

// A running application as the world knows it. Process audio objects are made from these.
struct SimProcess {
    std::int32_t pid = 0;
    std::string bundleId;
    std::string name;
    bool runningInput = false;
    bool runningOutput = false;
    std::vector<std::string> inputDeviceUIDs;
    std::vector<std::string> outputDeviceUIDs;
    bool frontmost = false;
};

// Live objects of the world that a correct client returns to zero after every teardown.
struct AudioWorldCounts {
    int processTaps = 0;
    int aggregateDevices = 0;
    int ioProcs = 0;
    int runningIOProcs = 0;
    int audioUnits = 0;
    int runningAudioUnits = 0;
    int propertyListeners = 0;
    int registryObjects = 0;  // services and notifications not yet released
    int notificationPorts = 0;
    bool operator==(const AudioWorldCounts&) const = default;
};

// How an AudioWorld is made.
struct AudioWorldOptions {
    // Directory WAV paths are relative to (default: the scenario file's, else the cwd).
    std::string baseDirectory;
    // Adds up the CPU time the world spends on its own devices (making each cycle's samples and
    // handing them to the I/O procs, not the clients' callbacks), for benches that report a
    // client's cost without the simulation's; see AudioWorld::ownCpuTime.
    bool meterOwnCpu = false;
};

class AudioWorld final : public audio::AudioHardware, public audio::PowerRegistry {
public:
    using Options = AudioWorldOptions;

    // Builds the world from the scenario's "audio" and "power" sections.
    static std::expected<std::unique_ptr<AudioWorld>, PlatformError> make(
        const Scenario& scenario, Dispatcher& dispatcher, Journal& journal,
        Options options = Options{});
    // The process-wide world of ZELVAR_SIM_SCENARIO on the process's real dispatcher, its
    // timeline played from the first call on (an empty world when the variable is unset).
    static AudioWorld& shared();
    ~AudioWorld() override;

    // Registers the timeline event types listed above.
    void attach(ScenarioPlayer& player);

    // --- Driving the world (what the timeline events do) ---
    std::expected<void, PlatformError> applyEvent(const ScenarioEvent& event);
    bool setDefaultInput(const std::string& uid);
    bool setDefaultOutput(const std::string& uid);
    std::expected<audio::AudioObjectID, PlatformError> addDevice(const json::Value& device);
    bool removeDevice(const std::string& uid);
    bool killDevice(const std::string& uid);
    bool setDeviceSampleRate(const std::string& uid, double rate);
    bool setDeviceActualRate(const std::string& uid, double rate);
    bool setDeviceStreams(const std::string& uid, std::vector<std::uint32_t> inputStreams,
                          std::vector<std::uint32_t> outputStreams);
    bool jumpSampleTime(const std::string& uid, std::int64_t frames);
    bool setDeviceBufferFrames(const std::string& uid, std::uint32_t frames);
    bool setCallbacksStopped(const std::string& uid, bool stopped);
    void upsertProcess(const SimProcess& process);
    bool removeProcess(std::int32_t pid);
    bool setProcessRunningInput(std::int32_t pid, bool running,
                                std::optional<std::vector<std::string>> devices = std::nullopt);
    bool setProcessRunningOutput(std::int32_t pid, bool running,
                                 std::optional<std::vector<std::string>> devices = std::nullopt);
    bool setFrontmost(std::int32_t pid);
    void setLid(std::optional<bool> closed);
    void setLidClosingCausesSleep(std::optional<bool> causesSleep);
    void setDisplay(audio::CGDirectDisplayID id, bool builtIn, bool online);
    void sleep();
    void wake(std::int64_t hostTimeJumpMs);

    // Faults. `failCall`: the next `count` matching calls (-1: all) fail with `status`.
    // `hangCall`: matching calls block until `releaseCall` (never on the calling thread's
    // behalf: release it from another thread or a hook). `onCall`: `hook` runs once, inside the
    // next matching call before it takes effect, on the caller's thread.
    struct CallMatch {
        std::string call;
        std::optional<std::uint32_t> selector;
        std::optional<std::string> deviceUID;
    };
    void failCall(CallMatch match, audio::OSStatus status, int count = 1);
    void hangCall(std::string call);
    void releaseCall(const std::string& call);
    void onCall(std::string call, std::function<void()> hook);
    // Blocks until a call is hung on `call` (for real-thread tests).
    void waitUntilHung(const std::string& call);

    // --- Reading the world ---
    AudioWorldCounts counts() const;
    std::optional<audio::AudioObjectID> deviceID(const std::string& uid) const;
    std::optional<audio::AudioObjectID> processObjectID(std::int32_t pid) const;
    std::vector<SimProcess> processes() const;
    std::optional<SimProcess> frontmostProcess() const;
    std::int32_t thisProcessPID() const;
    bool isAsleep() const;
    Journal& journal() { return journal_; }
    Dispatcher& dispatcher() { return dispatcher_; }
    // Host time in milliseconds (the recorder's monotonic clock in the world).
    std::int64_t hostTimeMs() const;
    // The signal a device plays or hears at host time `hostNs` (for checks of received audio).
    float signalAt(const std::string& uid, std::uint32_t channel, std::uint64_t hostNs) const;
    // CPU time the world has spent on its own device cycles so far, summed over the threads
    // that ran them; zero unless the world was made with Options::meterOwnCpu.
    std::chrono::nanoseconds ownCpuTime() const;

    // --- audio::AudioHardware ---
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
    audio::OSStatus addPropertyListenerBlock(
        audio::AudioObjectID object, const audio::AudioObjectPropertyAddress& address,
        std::shared_ptr<DispatchQueue> queue,
        audio::AudioObjectPropertyListenerBlock block) override;
    audio::OSStatus removePropertyListenerBlock(
        audio::AudioObjectID object, const audio::AudioObjectPropertyAddress& address,
        std::shared_ptr<DispatchQueue> queue,
        audio::AudioObjectPropertyListenerBlock block) override;
    audio::OSStatus createProcessTap(const audio::TapDescription& description,
                                     audio::AudioObjectID* outTap) override;
    audio::OSStatus destroyProcessTap(audio::AudioObjectID tap) override;
    audio::OSStatus createAggregateDevice(const json::Value& description,
                                          audio::AudioObjectID* outDevice) override;
    audio::OSStatus destroyAggregateDevice(audio::AudioObjectID device) override;
    audio::OSStatus createIOProcIDWithBlock(audio::AudioDeviceIOProcID* outProc,
                                            audio::AudioObjectID device,
                                            std::shared_ptr<DispatchQueue> queue,
                                            audio::AudioDeviceIOBlock block) override;
    audio::OSStatus destroyIOProcID(audio::AudioObjectID device,
                                    audio::AudioDeviceIOProcID proc) override;
    audio::OSStatus deviceStart(audio::AudioObjectID device,
                                audio::AudioDeviceIOProcID proc) override;
    audio::OSStatus deviceStop(audio::AudioObjectID device,
                               audio::AudioDeviceIOProcID proc) override;
    std::uint64_t hostTime() const override;
    audio::HostTimebase hostTimebase() const override { return {1, 1}; }
    audio::AudioComponent findNextComponent(
        audio::AudioComponent after, const audio::AudioComponentDescription& description) override;
    audio::OSStatus componentInstanceNew(audio::AudioComponent component,
                                         audio::AudioUnit* outUnit) override;
    audio::OSStatus componentInstanceDispose(audio::AudioUnit unit) override;
    audio::OSStatus unitSetProperty(audio::AudioUnit unit, audio::AudioUnitPropertyID property,
                                    audio::AudioUnitScope scope, audio::AudioUnitElement element,
                                    const void* data, std::uint32_t size) override;
    audio::OSStatus unitGetProperty(audio::AudioUnit unit, audio::AudioUnitPropertyID property,
                                    audio::AudioUnitScope scope, audio::AudioUnitElement element,
                                    void* outData, std::uint32_t* ioSize) override;
    audio::OSStatus unitInitialize(audio::AudioUnit unit) override;
    audio::OSStatus unitUninitialize(audio::AudioUnit unit) override;
    audio::OSStatus outputUnitStart(audio::AudioUnit unit) override;
    audio::OSStatus outputUnitStop(audio::AudioUnit unit) override;
    audio::OSStatus unitRender(audio::AudioUnit unit, audio::AudioUnitRenderActionFlags* flags,
                               const audio::AudioTimeStamp* timeStamp, std::uint32_t bus,
                               std::uint32_t frames, audio::AudioBufferList* ioData) override;

    // --- audio::PowerRegistry ---
    audio::IOObject matchingService(const std::string& className) override;
    audio::IONotificationPort notificationPortCreate() override;
    void notificationPortSetDispatchQueue(audio::IONotificationPort port,
                                          std::shared_ptr<DispatchQueue> queue) override;
    void notificationPortDestroy(audio::IONotificationPort port) override;
    audio::IOReturn addInterestNotification(audio::IONotificationPort port, audio::IOObject service,
                                            const std::string& interestType,
                                            audio::IOServiceInterestCallback callback, void* refCon,
                                            audio::IOObject* outNotification) override;
    audio::IOReturn objectRelease(audio::IOObject object) override;
    std::optional<audio::RegistryValue> registryProperty(audio::IOObject service,
                                                         const std::string& name) override;
    audio::CGError onlineDisplayList(std::uint32_t capacity, audio::CGDirectDisplayID* displays,
                                     std::uint32_t* count) override;
    bool displayIsBuiltin(audio::CGDirectDisplayID display) override;

    struct Model;

private:
    AudioWorld(Dispatcher& dispatcher, Journal& journal, Options options);
    // Applies `change` to a copy of process `pid` and publishes it; false when there is none.
    bool changeProcess(std::int32_t pid, const std::function<void(SimProcess&)>& change);

    Dispatcher& dispatcher_;
    Journal& journal_;
    std::shared_ptr<Model> model_;
};

}  // namespace zelvar::platform::sim
