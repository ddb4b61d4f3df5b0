// Inside the simulated audio world: its model and the helpers its source files share. Not a
// public header: only the world's own files include it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sound.h"
#include "zelvar/platform/audio/av_audio.h"
#include "zelvar/platform/sim/audio_world.h"

namespace zelvar::platform::sim {

using namespace zelvar::platform::audio;

namespace world_detail {

inline constexpr const char* kDomain = "zelvar.sim.audio";
inline constexpr FourCharCode kWildcard = fourCharCode("****");
inline constexpr std::uint32_t kElementWildcard = 0xFFFFFFFFu;
inline constexpr AudioComponent kHALComponent = 1;

PlatformError worldError(const std::string& text);

inline std::uint32_t sum(const std::vector<std::uint32_t>& values) {
    std::uint32_t total = 0;
    for (auto v : values) total += v;
    return total;
}

}  // namespace world_detail

using namespace world_detail;

// --------------------------------------------------------------------------------------------
// The model

struct AudioWorld::Model {
    struct Echo {
        AudioObjectID of = 0;
        std::string ofUID;
        double delayMs = 0;
        double gain = 0;
    };
    // Whether a proc's blocks may still run: a block queued before its proc stopped is
    // skipped, and a stop waits for a block already running (unless it comes from inside it).
    struct ProcState {
        bool active = false;
        int inFlight = 0;
        std::thread::id thread;
    };
    struct IOProc {
        std::shared_ptr<DispatchQueue> queue;
        AudioDeviceIOBlock block;
        std::shared_ptr<ProcState> state = std::make_shared<ProcState>();
    };
    struct Device {
        AudioObjectID id = 0;
        std::string uid;
        std::string name;
        std::uint32_t transport = 0;
        double nominalRate = 48000;
        double actualRate = 48000;
        std::vector<std::uint32_t> inputStreams;
        std::vector<std::uint32_t> outputStreams;
        std::vector<AudioObjectID> inputStreamIDs;
        std::vector<AudioObjectID> outputStreamIDs;
        std::uint32_t bufferFrames = 512;
        std::optional<std::uint32_t> layoutTag;
        bool sampleTimeValid = true;
        bool hostTimeValid = true;
        bool alive = true;
        Sound sound;
        std::optional<Echo> echo;
        double noise = 0;
        std::uint64_t noiseSeed = 0;
        // Private aggregate device of a process tap.
        bool aggregate = false;
        std::string mainSubDeviceUID;
        std::vector<AudioObjectID> taps;
        // I/O.
        std::map<AudioDeviceIOProcID, IOProc> procs;
        std::set<AudioDeviceIOProcID> startedProcs;
        std::set<AudioUnit> runningUnits;
        bool callbacksStopped = false;
        std::int64_t sampleTime = 0;
        std::uint64_t tickGeneration = 0;
        bool ticking = false;
        AwakeTime anchorAwake{};
        std::uint64_t anchorHostNs = 0;
        std::int64_t framesSinceAnchor = 0;
        std::shared_ptr<DispatchQueue> ioQueue;

        std::uint32_t inputChannels() const { return sum(inputStreams); }
        bool running() const { return !startedProcs.empty() || !runningUnits.empty(); }
    };
    struct Process {
        AudioObjectID id = 0;
        SimProcess info;
    };
    struct Tap {
        AudioObjectID id = 0;
        TapDescription description;
        std::string uuid;
    };
    struct Cycle {
        std::uint32_t frames = 0;
        std::vector<std::vector<float>> channels;
    };
    struct Unit {
        AudioUnit id = 0;
        bool inputEnabled = false;
        bool outputEnabled = true;
        bool deviceChosen = false;
        AudioObjectID device = 0;
        std::optional<AudioStreamBasicDescription> clientFormat;
        std::uint32_t maximumFrames = 1156;
        AURenderCallbackStruct callback;
        bool initialized = false;
        bool running = false;
        std::shared_ptr<Cycle> cycle;  // set only while its input callback runs
        int callbacksInFlight = 0;
        std::thread::id callbackThread;
    };
    struct Listener {
        AudioObjectID object = 0;
        AudioObjectPropertyAddress address;
        std::shared_ptr<DispatchQueue> queue;
        AudioObjectPropertyListenerBlock block;
    };
    struct Fault {
        CallMatch match;
        OSStatus status = 0;
        int remaining = 1;
    };
    struct Port {
        std::shared_ptr<DispatchQueue> queue;
    };
    struct Interest {
        IONotificationPort port = 0;
        IOObject service = 0;
        IOServiceInterestCallback callback = nullptr;
        void* refCon = nullptr;
    };
    struct Display {
        bool builtIn = false;
        bool online = true;
    };

    mutable std::mutex mutex;
    std::string baseDirectory;
    AudioObjectID nextID = 100;
    std::map<AudioObjectID, Device> devices;
    std::map<std::int32_t, Process> processes;
    std::map<AudioObjectID, Tap> taps;
    std::map<AudioUnit, Unit> units;
    std::vector<Listener> listeners;
    // Notified when a unit callback or an I/O proc block finishes.
    std::condition_variable callbackDone;
    AudioDeviceIOProcID nextProc = 1;
    AudioObjectID defaultInput = 0;
    AudioObjectID defaultOutput = 0;
    AudioObjectID defaultSystemOutput = 0;
    std::int32_t thisPID = 0;
    bool tapInterleaved = true;
    std::uint64_t epochHostNs = 0;
    std::atomic<std::int64_t> hostJumpNs{0};
    // The world's own CPU time on device cycles, kept only when metered.
    bool meterOwnCpu = false;
    std::atomic<std::int64_t> ownCpuNs{0};
    bool asleep = false;
    std::uint64_t seedCounter = 1;

    std::vector<Fault> faults;
    std::condition_variable hangChanged;
    std::set<std::string> hung;
    std::map<std::string, int> waitingOnHang;
    std::map<std::string, std::deque<std::function<void()>>> hooks;

    // Power and displays.
    std::optional<bool> lidClosed;
    std::optional<bool> lidCausesSleep = true;
    std::map<CGDirectDisplayID, Display> displays;
    std::set<IOObject> registryObjects;
    std::map<IONotificationPort, Port> ports;
    std::map<IOObject, Interest> interests;
    IOObject nextRegistry = 0x1000;

    Device* device(AudioObjectID id) {
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : &it->second;
    }
    const Device* device(AudioObjectID id) const {
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : &it->second;
    }
    Device* deviceByUID(const std::string& uid) {
        for (auto& [id, d] : devices)
            if (d.uid == uid) return &d;
        return nullptr;
    }
    const Device* deviceByUID(const std::string& uid) const {
        for (const auto& [id, d] : devices)
            if (d.uid == uid) return &d;
        return nullptr;
    }
    Process* processByObject(AudioObjectID id) {
        for (auto& [pid, p] : processes)
            if (p.id == id) return &p;
        return nullptr;
    }
    std::vector<AudioObjectID> uidsToIDs(const std::vector<std::string>& uids) const {
        std::vector<AudioObjectID> out;
        for (const auto& uid : uids)
            if (const Device* d = deviceByUID(uid)) out.push_back(d->id);
        return out;
    }
    bool deviceRunningSomewhere(const Device& d) const {
        if (d.running()) return true;
        for (const auto& [pid, p] : processes) {
            if (p.info.runningInput && std::ranges::count(p.info.inputDeviceUIDs, d.uid))
                return true;
            if (p.info.runningOutput && std::ranges::count(p.info.outputDeviceUIDs, d.uid))
                return true;
        }
        return false;
    }

    // Pending listener calls, posted after the lock is released.
    struct Notice {
        std::shared_ptr<DispatchQueue> queue;
        AudioObjectPropertyListenerBlock block;
        AudioObjectPropertyAddress address;
    };
    void collect(std::vector<Notice>& out, AudioObjectID object, FourCharCode selector,
                 FourCharCode scope = kAudioObjectPropertyScopeGlobal) const {
        for (const auto& l : listeners) {
            if (l.object != object) continue;
            bool selectorMatches =
                l.address.selector == selector || l.address.selector == kWildcard;
            bool scopeMatches = l.address.scope == scope || l.address.scope == kWildcard;
            bool elementMatches = l.address.element == kAudioObjectPropertyElementMain ||
                                  l.address.element == kElementWildcard;
            if (selectorMatches && scopeMatches && elementMatches)
                out.push_back(
                    {l.queue, l.block, {selector, scope, kAudioObjectPropertyElementMain}});
        }
    }
};

namespace world_detail {

// Posts the collected listener calls to their queues.
void post(std::vector<AudioWorld::Model::Notice>& notices);

// Every hardware call passes here first: a pending hook runs, a hung call waits for its release,
// and a matching fault makes the call fail with its status (0: go on).
struct Gate {
    AudioWorld::Model& m;
    Journal& journal;

    inline OSStatus pass(const std::string& call, std::optional<std::uint32_t> selector,
                         AudioObjectID object) {
        std::function<void()> hook;
        {
            std::lock_guard lock(m.mutex);
            auto it = m.hooks.find(call);
            if (it != m.hooks.end() && !it->second.empty()) {
                hook = std::move(it->second.front());
                it->second.pop_front();
            }
        }
        if (hook) hook();
        {
            std::unique_lock lock(m.mutex);
            if (m.hung.contains(call)) {
                m.waitingOnHang[call]++;
                m.hangChanged.notify_all();
                lock.unlock();
                journal.append("audio-call-hung", {{"call", call}});
                lock.lock();
                m.hangChanged.wait(lock, [&] { return !m.hung.contains(call); });
                m.waitingOnHang[call]--;
            }
            for (auto it = m.faults.begin(); it != m.faults.end(); ++it) {
                if (it->match.call != call) continue;
                if (it->match.selector && (!selector || *it->match.selector != *selector)) continue;
                if (it->match.deviceUID) {
                    const auto* d = m.device(object);
                    if (d == nullptr || d->uid != *it->match.deviceUID) continue;
                }
                OSStatus status = it->status;
                if (it->remaining > 0 && --it->remaining == 0) m.faults.erase(it);
                lock.unlock();
                json::OrderedValue fields;
                fields["call"] = call;
                fields["status"] = status;
                if (selector) fields["selector"] = *selector;
                journal.append("audio-fault", fields);
                return status;
            }
        }
        return kAudioHardwareNoError;
    }
};

// The signal at host time `ns` of an output device (what it plays) or an input device (what it
// hears). Called with the model lock held.
float signalLocked(const AudioWorld::Model& m, const AudioWorld::Model::Device& d,
                   std::uint32_t channel, std::uint64_t ns);
// The signal of channel `channel` at each of `count` host times into `out`, as signalLocked
// gives it sample by sample (`depth` counts the devices heard through others). Lock held.
void renderLocked(const AudioWorld::Model& m, const AudioWorld::Model::Device& d,
                  std::uint32_t channel, const std::uint64_t* ns, std::size_t count, float* out,
                  int depth = 0);

// Marks the proc stopped and waits for a block of it that is running on another thread.
// `lock` holds the model's mutex.
void deactivateProc(AudioWorld::Model& m, std::unique_lock<std::mutex>& lock,
                    const std::shared_ptr<AudioWorld::Model::ProcState>& state);

// Re-anchors and starts the device's tick chain (or stops it) to match its running state.
// Called with the model lock held.
void updateTicking(AudioWorld& world, const std::shared_ptr<AudioWorld::Model>& shared,
                   AudioWorld::Model::Device& d, Dispatcher& dispatcher);

}  // namespace world_detail
}  // namespace zelvar::platform::sim
