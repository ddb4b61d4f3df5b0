#include "zelvar/platform/sim/audio_world.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <thread>

#include "sound.h"
#include "zelvar/platform/audio/av_audio.h"
#include "zelvar/platform/real_dispatcher.h"

namespace zelvar::platform::sim {

using namespace zelvar::platform::audio;

namespace {

constexpr const char* kDomain = "zelvar.sim.audio";
constexpr FourCharCode kWildcard = fourCharCode("****");
constexpr std::uint32_t kElementWildcard = 0xFFFFFFFFu;
constexpr AudioComponent kHALComponent = 1;

PlatformError worldError(const std::string& text) { return PlatformError(kDomain, 1, text); }

std::optional<std::uint32_t> transportFromName(const std::string& name) {
    static const std::map<std::string, std::uint32_t> kNames = {
        {"built-in", kAudioDeviceTransportTypeBuiltIn},
        {"bluetooth", kAudioDeviceTransportTypeBluetooth},
        {"bluetooth-le", kAudioDeviceTransportTypeBluetoothLE},
        {"usb", kAudioDeviceTransportTypeUSB},
        {"pci", kAudioDeviceTransportTypePCI},
        {"firewire", kAudioDeviceTransportTypeFireWire},
        {"thunderbolt", kAudioDeviceTransportTypeThunderbolt},
        {"hdmi", kAudioDeviceTransportTypeHDMI},
        {"displayport", kAudioDeviceTransportTypeDisplayPort},
        {"airplay", kAudioDeviceTransportTypeAirPlay},
        {"virtual", kAudioDeviceTransportTypeVirtual},
        {"aggregate", kAudioDeviceTransportTypeAggregate},
        {"unknown", 0},
    };
    auto it = kNames.find(name);
    if (it == kNames.end()) return std::nullopt;
    return it->second;
}

std::string randomUUID() {
    static std::mutex mutex;
    static std::mt19937_64 generator(std::random_device{}());
    std::lock_guard lock(mutex);
    std::uint64_t a = generator(), b = generator();
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-4%03X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return text;
}

// A selector in a scenario: a four-character string or a number.
std::optional<std::uint32_t> selectorFromJson(const json::Value& value) {
    if (value.is_string()) {
        auto text = value.get<std::string>();
        if (text.size() != 4) return std::nullopt;
        char code[5] = {text[0], text[1], text[2], text[3], 0};
        return fourCharCode(code);
    }
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return value.get<std::uint32_t>();
    return std::nullopt;
}

std::vector<std::uint32_t> channelsFromJson(const json::Value& value) {
    std::vector<std::uint32_t> out;
    if (value.is_array()) {
        for (const auto& v : value) {
            if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() > 0))
                out.push_back(v.get<std::uint32_t>());
        }
    }
    return out;
}

std::uint32_t sum(const std::vector<std::uint32_t>& values) {
    std::uint32_t total = 0;
    for (auto v : values) total += v;
    return total;
}

// A property value in the world's own terms; serialised into the caller's buffer on reads.
struct PropertyValue {
    enum class Kind { u32, i32, f64, ids, text, streams, asbd, layout };
    Kind kind = Kind::u32;
    std::uint32_t u32 = 0;
    std::int32_t i32 = 0;
    double f64 = 0;
    std::vector<AudioObjectID> ids;
    std::string text;
    std::vector<std::uint32_t> streams;
    AudioStreamBasicDescription asbd;

    static PropertyValue ofU32(std::uint32_t v) {
        PropertyValue p;
        p.kind = Kind::u32;
        p.u32 = v;
        return p;
    }
    static PropertyValue ofI32(std::int32_t v) {
        PropertyValue p;
        p.kind = Kind::i32;
        p.i32 = v;
        return p;
    }
    static PropertyValue ofF64(double v) {
        PropertyValue p;
        p.kind = Kind::f64;
        p.f64 = v;
        return p;
    }
    static PropertyValue ofIDs(std::vector<AudioObjectID> v) {
        PropertyValue p;
        p.kind = Kind::ids;
        p.ids = std::move(v);
        return p;
    }
    static PropertyValue ofText(std::string v) {
        PropertyValue p;
        p.kind = Kind::text;
        p.text = std::move(v);
        return p;
    }
    static PropertyValue ofStreams(std::vector<std::uint32_t> v) {
        PropertyValue p;
        p.kind = Kind::streams;
        p.streams = std::move(v);
        return p;
    }
    static PropertyValue ofASBD(const AudioStreamBasicDescription& v) {
        PropertyValue p;
        p.kind = Kind::asbd;
        p.asbd = v;
        return p;
    }
    static PropertyValue ofLayout(std::uint32_t tag) {
        PropertyValue p;
        p.kind = Kind::layout;
        p.u32 = tag;
        return p;
    }

    std::uint32_t byteSize() const {
        switch (kind) {
            case Kind::u32:
            case Kind::i32:
                return 4;
            case Kind::f64:
                return 8;
            case Kind::ids:
                return static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
            case Kind::text:
                return sizeof(AudioStringRef);
            case Kind::streams:
                return streams.empty()
                           ? static_cast<std::uint32_t>(offsetof(AudioBufferList, mBuffers))
                           : static_cast<std::uint32_t>(audioBufferListByteSize(
                                 static_cast<std::uint32_t>(streams.size())));
            case Kind::asbd:
                return sizeof(AudioStreamBasicDescription);
            case Kind::layout:
                return sizeof(AudioChannelLayout);
        }
        return 0;
    }

    OSStatus write(std::uint32_t* ioSize, void* out) const {
        std::uint32_t capacity = *ioSize;
        auto fixed = [&](const void* data, std::uint32_t size) -> OSStatus {
            if (capacity < size) return kAudioHardwareBadPropertySizeError;
            std::memcpy(out, data, size);
            *ioSize = size;
            return kAudioHardwareNoError;
        };
        switch (kind) {
            case Kind::u32:
                return fixed(&u32, 4);
            case Kind::i32:
                return fixed(&i32, 4);
            case Kind::f64:
                return fixed(&f64, 8);
            case Kind::asbd:
                return fixed(&asbd, sizeof asbd);
            case Kind::ids: {
                std::uint32_t count = std::min<std::uint32_t>(
                    capacity / sizeof(AudioObjectID), static_cast<std::uint32_t>(ids.size()));
                if (count > 0) std::memcpy(out, ids.data(), count * sizeof(AudioObjectID));
                *ioSize = count * static_cast<std::uint32_t>(sizeof(AudioObjectID));
                return kAudioHardwareNoError;
            }
            case Kind::text: {
                if (capacity < sizeof(AudioStringRef)) return kAudioHardwareBadPropertySizeError;
                AudioStringRef ref = new std::string(text);
                std::memcpy(out, &ref, sizeof ref);
                *ioSize = sizeof ref;
                return kAudioHardwareNoError;
            }
            case Kind::streams: {
                std::uint32_t header =
                    static_cast<std::uint32_t>(offsetof(AudioBufferList, mBuffers));
                if (capacity < header) return kAudioHardwareBadPropertySizeError;
                std::uint32_t fit =
                    std::min<std::uint32_t>((capacity - header) / sizeof(AudioBuffer),
                                            static_cast<std::uint32_t>(streams.size()));
                auto* list = static_cast<AudioBufferList*>(out);
                list->mNumberBuffers = static_cast<std::uint32_t>(streams.size());
                for (std::uint32_t i = 0; i < fit; ++i) {
                    list->mBuffers[i].mNumberChannels = streams[i];
                    list->mBuffers[i].mDataByteSize = 0;
                    list->mBuffers[i].mData = nullptr;
                }
                *ioSize = header + fit * static_cast<std::uint32_t>(sizeof(AudioBuffer));
                return kAudioHardwareNoError;
            }
            case Kind::layout: {
                AudioChannelLayout layout{};
                layout.mChannelLayoutTag = u32;
                return fixed(&layout, sizeof layout);
            }
        }
        return kAudioHardwareUnspecifiedError;
    }
};

}  // namespace

// --------------------------------------------------------------------------------------------
// The model

struct AudioWorld::Model {
    struct Echo {
        AudioObjectID of = 0;
        std::string ofUID;
        double delayMs = 0;
        double gain = 0;
    };
    struct IOProc {
        std::shared_ptr<DispatchQueue> queue;
        AudioDeviceIOBlock block;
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
    std::condition_variable unitIdle;
    AudioDeviceIOProcID nextProc = 1;
    AudioObjectID defaultInput = 0;
    AudioObjectID defaultOutput = 0;
    AudioObjectID defaultSystemOutput = 0;
    std::int32_t thisPID = 0;
    bool tapInterleaved = true;
    std::uint64_t epochHostNs = 0;
    std::atomic<std::int64_t> hostJumpNs{0};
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

namespace {
void post(std::vector<AudioWorld::Model::Notice>& notices) {
    for (auto& n : notices) {
        n.queue->async([block = n.block, address = n.address] { (*block)(1, &address); });
    }
    notices.clear();
}
}  // namespace

// --------------------------------------------------------------------------------------------
// Construction

AudioWorld::AudioWorld(Dispatcher& dispatcher, Journal& journal, Options options)
    : dispatcher_(dispatcher), journal_(journal), model_(std::make_shared<Model>()) {
    model_->baseDirectory = std::move(options.baseDirectory);
    model_->thisPID = static_cast<std::int32_t>(::getpid());
    model_->epochHostNs = hostTime();
}

AudioWorld::~AudioWorld() {
    std::lock_guard lock(model_->mutex);
    for (auto& [id, d] : model_->devices) d.tickGeneration++;
}

std::expected<std::unique_ptr<AudioWorld>, PlatformError> AudioWorld::make(const Scenario& scenario,
                                                                           Dispatcher& dispatcher,
                                                                           Journal& journal,
                                                                           Options options) {
    std::unique_ptr<AudioWorld> world(new AudioWorld(dispatcher, journal, std::move(options)));
    const json::Value& audio = scenario.section("audio");
    if (!audio.is_null() && !audio.is_object())
        return std::unexpected(worldError("\"audio\" is an object"));
    if (audio.is_object()) {
        if (audio.contains("tapFormat") && audio["tapFormat"].is_object())
            world->model_->tapInterleaved = audio["tapFormat"].value("interleaved", true);
        if (audio.contains("thisProcess") && audio["thisProcess"].is_object()) {
            SimProcess self;
            self.pid = audio["thisProcess"].value("pid", world->model_->thisPID);
            self.bundleId =
                audio["thisProcess"].value("bundleId", std::string("zelvarapp.audio-mac"));
            self.name = audio["thisProcess"].value("name", std::string("zelvar-audio-mac"));
            world->model_->thisPID = self.pid;
            world->upsertProcess(self);
        }
        if (audio.contains("devices")) {
            if (!audio["devices"].is_array())
                return std::unexpected(worldError("\"devices\" is an array"));
            // Output devices first, so an input's echo can name any of them.
            std::vector<const json::Value*> ordered;
            for (const auto& d : audio["devices"])
                if (!d.contains("echo")) ordered.push_back(&d);
            for (const auto& d : audio["devices"])
                if (d.contains("echo")) ordered.push_back(&d);
            for (const auto* d : ordered) {
                auto added = world->addDevice(*d);
                if (!added) return std::unexpected(added.error());
            }
        }
        auto pick = [&](const char* key,
                        AudioObjectID& target) -> std::expected<void, PlatformError> {
            if (!audio.contains(key)) return {};
            const auto* d = audio[key].is_string()
                                ? world->model_->deviceByUID(audio[key].get<std::string>())
                                : nullptr;
            if (d == nullptr)
                return std::unexpected(worldError(std::string("\"") + key + "\" names no device"));
            target = d->id;
            return {};
        };
        if (auto r = pick("defaultInput", world->model_->defaultInput); !r)
            return std::unexpected(r.error());
        if (auto r = pick("defaultOutput", world->model_->defaultOutput); !r)
            return std::unexpected(r.error());
        world->model_->defaultSystemOutput = world->model_->defaultOutput;
        if (auto r = pick("defaultSystemOutput", world->model_->defaultSystemOutput); !r)
            return std::unexpected(r.error());
        if (audio.contains("processes")) {
            if (!audio["processes"].is_array())
                return std::unexpected(worldError("\"processes\" is an array"));
            for (const auto& p : audio["processes"]) {
                if (!p.is_object() || !p.contains("pid") || !p["pid"].is_number_integer())
                    return std::unexpected(worldError("a process needs an integer \"pid\""));
                SimProcess process;
                process.pid = p["pid"].get<std::int32_t>();
                process.bundleId = p.value("bundleId", std::string());
                process.name = p.value("name", std::string());
                process.runningInput = p.value("runningInput", false);
                process.runningOutput = p.value("runningOutput", false);
                process.inputDeviceUIDs = p.value("inputDevices", std::vector<std::string>{});
                process.outputDeviceUIDs = p.value("outputDevices", std::vector<std::string>{});
                process.frontmost = p.value("frontmost", false);
                world->upsertProcess(process);
            }
        }
        if (audio.contains("faults")) {
            if (!audio["faults"].is_array())
                return std::unexpected(worldError("\"faults\" is an array"));
            for (const auto& f : audio["faults"]) {
                ScenarioEvent event{0, "audio-fail", f};
                if (auto r = world->applyEvent(event); !r) return std::unexpected(r.error());
            }
        }
    }
    const json::Value& power = scenario.section("power");
    if (power.is_object()) {
        std::string lid = power.value("lid", std::string("open"));
        if (lid == "absent")
            world->model_->lidClosed.reset();
        else
            world->model_->lidClosed = lid == "closed";
        if (power.contains("lidClosingCausesSleep")) {
            const auto& v = power["lidClosingCausesSleep"];
            if (v.is_null())
                world->model_->lidCausesSleep.reset();
            else
                world->model_->lidCausesSleep = v.get<bool>();
        }
        if (power.contains("displays") && power["displays"].is_array()) {
            for (const auto& d : power["displays"])
                world->model_->displays[d.value("id", 1u)] = {d.value("builtIn", false), true};
        }
    } else {
        world->model_->lidClosed = false;
        world->model_->displays[1] = {true, true};
    }
    return world;
}

AudioWorld& AudioWorld::shared() {
    static AudioWorld* world = [] {
        Journal& journal = Journal::shared();
        auto scenario = Scenario::fromEnvironment();
        Options options;
        if (const char* path = std::getenv(kScenarioEnv); path != nullptr && *path != '\0')
            options.baseDirectory = std::filesystem::path(path).parent_path().string();
        Scenario chosen = scenario ? *scenario : Scenario();
        if (!scenario) {
            journal.append("scenario-invalid", {{"reason", scenario.error().description}});
        }
        auto made = make(chosen, RealDispatcher::process(), journal, options);
        if (!made) {
            journal.append("scenario-invalid", {{"reason", made.error().description}});
            made = make(Scenario(), RealDispatcher::process(), journal, options);
        }
        AudioWorld* created = made->release();
        auto* player = new ScenarioPlayer(chosen.timeline(), journal);
        created->attach(*player);
        player->start();
        return created;
    }();
    return *world;
}

// --------------------------------------------------------------------------------------------
// Faults, hangs and hooks

namespace {
struct Gate {
    AudioWorld::Model& m;
    Journal& journal;

    OSStatus pass(const std::string& call, std::optional<std::uint32_t> selector,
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
}  // namespace

void AudioWorld::failCall(CallMatch match, OSStatus status, int count) {
    std::lock_guard lock(model_->mutex);
    if (count == 0) return;
    model_->faults.push_back({std::move(match), status, count < 0 ? -1 : count});
}

void AudioWorld::hangCall(std::string call) {
    std::lock_guard lock(model_->mutex);
    model_->hung.insert(std::move(call));
}

void AudioWorld::releaseCall(const std::string& call) {
    {
        std::lock_guard lock(model_->mutex);
        if (model_->hung.erase(call) == 0) return;
    }
    model_->hangChanged.notify_all();
    journal_.append("audio-call-released", {{"call", call}});
}

void AudioWorld::onCall(std::string call, std::function<void()> hook) {
    std::lock_guard lock(model_->mutex);
    model_->hooks[std::move(call)].push_back(std::move(hook));
}

void AudioWorld::waitUntilHung(const std::string& call) {
    std::unique_lock lock(model_->mutex);
    model_->hangChanged.wait(lock, [&] { return model_->waitingOnHang[call] > 0; });
}

// --------------------------------------------------------------------------------------------
// Clock and sound

std::uint64_t AudioWorld::hostTime() const {
    auto awake = dispatcher_.clock().awakeNow().time_since_epoch().count();
    std::int64_t jump = model_ ? model_->hostJumpNs.load() : 0;
    return static_cast<std::uint64_t>(awake + jump);
}

std::int64_t AudioWorld::hostTimeMs() const {
    return static_cast<std::int64_t>(hostTime() / 1'000'000);
}

namespace {
// The signal at host time `ns` of an output device (what it plays) or an input device (what it
// hears). Called with the model lock held.
float signalLocked(const AudioWorld::Model& m, const AudioWorld::Model::Device& d,
                   std::uint32_t channel, std::uint64_t ns, int depth = 0) {
    if (!d.alive) return 0.0f;
    double seconds = (static_cast<double>(ns) - static_cast<double>(m.epochHostNs)) / 1e9;
    if (d.aggregate) {
        const auto* output = m.device(m.defaultOutput);
        return output == nullptr || depth > 2 ? 0.0f
                                              : signalLocked(m, *output, channel, ns, depth + 1);
    }
    float value = d.sound.at(channel, seconds);
    if (d.echo && depth < 2) {
        const auto* output = m.device(d.echo->of);
        auto delayNs = static_cast<std::int64_t>(d.echo->delayMs * 1e6);
        if (output != nullptr && static_cast<std::int64_t>(ns) - delayNs > 0) {
            // What the room carries is the mean of the output's channels.
            std::uint32_t outChannels = std::max<std::uint32_t>(1, sum(output->outputStreams));
            float mix = 0;
            for (std::uint32_t c = 0; c < outChannels; ++c)
                mix += signalLocked(m, *output, c, ns - static_cast<std::uint64_t>(delayNs),
                                    depth + 1);
            value += static_cast<float>(d.echo->gain) * mix / static_cast<float>(outChannels);
        }
    }
    if (d.noise > 0) {
        auto index = static_cast<std::int64_t>(std::floor(seconds * d.nominalRate));
        value += static_cast<float>(d.noise) * noiseSample(d.noiseSeed + channel, index);
    }
    return value;
}
}  // namespace

float AudioWorld::signalAt(const std::string& uid, std::uint32_t channel,
                           std::uint64_t hostNs) const {
    std::lock_guard lock(model_->mutex);
    const auto* d = model_->deviceByUID(uid);
    return d == nullptr ? 0.0f : signalLocked(*model_, *d, channel, hostNs);
}

// --------------------------------------------------------------------------------------------
// Device ticking

namespace {
struct TickWork {
    struct ProcCall {
        std::shared_ptr<DispatchQueue> queue;
        AudioDeviceIOBlock block;
    };
    struct UnitCall {
        AudioUnit unit;
        AURenderCallbackStruct callback;
    };
    std::vector<ProcCall> procs;
    std::vector<UnitCall> units;
    std::shared_ptr<AudioWorld::Model::Cycle> cycle;
    AudioTimeStamp stamp;
    bool interleaved = false;
};
}  // namespace

// Starts or stops the device's tick chain after its running state may have changed. Lock held.
static void scheduleTick(const std::shared_ptr<AudioWorld::Model>& m, AudioWorld::Model::Device& d);

static void runTick(const std::shared_ptr<AudioWorld::Model>& shared, AudioObjectID id,
                    std::uint64_t generation) {
    AudioWorld::Model& m = *shared;
    TickWork work;
    {
        std::lock_guard lock(m.mutex);
        auto* d = m.device(id);
        if (d == nullptr || d->tickGeneration != generation || !d->ticking) return;
        if (m.asleep || !d->alive) {
            d->ticking = false;
            return;
        }
        std::uint32_t frames = d->bufferFrames;
        double rate = d->actualRate > 0 ? d->actualRate : d->nominalRate;
        std::uint64_t firstNs =
            d->anchorHostNs +
            static_cast<std::uint64_t>(static_cast<double>(d->framesSinceAnchor) * 1e9 / rate);
        work.stamp.mSampleTime = static_cast<double>(d->sampleTime);
        work.stamp.mHostTime = firstNs;
        work.stamp.mRateScalar = rate / d->nominalRate;
        work.stamp.mFlags = (d->sampleTimeValid ? kAudioTimeStampSampleTimeValid : 0) |
                            (d->hostTimeValid ? kAudioTimeStampHostTimeValid : 0) |
                            kAudioTimeStampRateScalarValid;
        d->sampleTime += frames;
        d->framesSinceAnchor += frames;
        scheduleTick(shared, *d);
        if (d->callbacksStopped) return;
        std::uint32_t channels = d->aggregate ? 2 : std::max<std::uint32_t>(1, d->inputChannels());
        work.cycle = std::make_shared<AudioWorld::Model::Cycle>();
        work.cycle->frames = frames;
        work.cycle->channels.assign(channels, std::vector<float>(frames));
        for (std::uint32_t i = 0; i < frames; ++i) {
            auto ns = firstNs + static_cast<std::uint64_t>(static_cast<double>(i) * 1e9 / rate);
            for (std::uint32_t c = 0; c < channels; ++c)
                work.cycle->channels[c][i] = signalLocked(m, *d, c, ns);
        }
        for (auto procID : d->startedProcs) {
            auto it = d->procs.find(procID);
            if (it != d->procs.end()) work.procs.push_back({it->second.queue, it->second.block});
        }
        for (auto unitID : d->runningUnits) {
            auto it = m.units.find(unitID);
            if (it != m.units.end() && it->second.callback.inputProc != nullptr)
                work.units.push_back({unitID, it->second.callback});
        }
        work.interleaved = d->aggregate && m.tapInterleaved;
    }
    for (auto& call : work.procs) {
        auto cycle = work.cycle;
        auto stamp = work.stamp;
        bool interleaved = work.interleaved;
        call.queue->async([cycle, stamp, interleaved, block = call.block] {
            auto channels = static_cast<std::uint32_t>(cycle->channels.size());
            std::uint32_t buffers = interleaved ? 1 : channels;
            std::vector<std::byte> storage(audioBufferListByteSize(buffers));
            auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
            std::vector<std::vector<float>> data;
            if (interleaved) {
                data.emplace_back(static_cast<std::size_t>(cycle->frames) * channels);
                for (std::uint32_t i = 0; i < cycle->frames; ++i)
                    for (std::uint32_t c = 0; c < channels; ++c)
                        data[0][i * channels + c] = cycle->channels[c][i];
            } else {
                data = cycle->channels;
            }
            list->mNumberBuffers = buffers;
            for (std::uint32_t b = 0; b < buffers; ++b) {
                list->mBuffers[b].mNumberChannels = interleaved ? channels : 1;
                list->mBuffers[b].mDataByteSize = static_cast<std::uint32_t>(data[b].size() * 4);
                list->mBuffers[b].mData = data[b].data();
            }
            block(&stamp, list, &stamp, nullptr, &stamp);
        });
    }
    for (auto& call : work.units) {
        {
            std::lock_guard lock(m.mutex);
            auto it = m.units.find(call.unit);
            if (it == m.units.end() || !it->second.running) continue;
            it->second.cycle = work.cycle;
            it->second.callbacksInFlight++;
            it->second.callbackThread = std::this_thread::get_id();
        }
        AudioUnitRenderActionFlags flags = 0;
        call.callback.inputProc(call.callback.inputProcRefCon, &flags, &work.stamp, 1,
                                work.cycle->frames, nullptr);
        {
            std::lock_guard lock(m.mutex);
            auto it = m.units.find(call.unit);
            if (it != m.units.end()) {
                it->second.cycle.reset();
                it->second.callbacksInFlight--;
            }
        }
        m.unitIdle.notify_all();
    }
}

static void scheduleTick(const std::shared_ptr<AudioWorld::Model>& m,
                         AudioWorld::Model::Device& d) {
    double rate = d.actualRate > 0 ? d.actualRate : d.nominalRate;
    auto due = d.anchorAwake +
               std::chrono::nanoseconds(static_cast<std::int64_t>(
                   static_cast<double>(d.framesSinceAnchor + d.bufferFrames) * 1e9 / rate));
    AudioObjectID id = d.id;
    std::uint64_t generation = d.tickGeneration;
    d.ioQueue->asyncAt(due, [weak = std::weak_ptr<AudioWorld::Model>(m), id, generation] {
        if (auto model = weak.lock()) runTick(model, id, generation);
    });
}

// Re-anchors and starts the tick chain (or stops it) to match the device's running state.
static void updateTicking(AudioWorld& world, const std::shared_ptr<AudioWorld::Model>& shared,
                          AudioWorld::Model::Device& d, Dispatcher& dispatcher) {
    AudioWorld::Model& m = *shared;
    bool shouldTick = d.running() && d.alive && !m.asleep;
    d.tickGeneration++;
    d.ticking = shouldTick;
    if (!shouldTick) return;
    if (!d.ioQueue) d.ioQueue = dispatcher.makeSerialQueue("sim.audio.io." + d.uid);
    d.anchorAwake = dispatcher.now();
    d.anchorHostNs = world.hostTime();
    d.framesSinceAnchor = 0;
    scheduleTick(shared, d);
}

// --------------------------------------------------------------------------------------------
// Devices and processes

std::expected<AudioObjectID, PlatformError> AudioWorld::addDevice(const json::Value& spec) {
    if (!spec.is_object() || !spec.contains("uid") || !spec["uid"].is_string())
        return std::unexpected(worldError("a device needs a string \"uid\""));
    Model::Device d;
    d.uid = spec["uid"].get<std::string>();
    d.name = spec.value("name", d.uid);
    auto transport = transportFromName(spec.value("transport", std::string("built-in")));
    if (!transport)
        return std::unexpected(worldError("device " + d.uid + ": unknown \"transport\""));
    d.transport = *transport;
    d.nominalRate = spec.value("sampleRate", 48000.0);
    d.actualRate = spec.value("actualRate", d.nominalRate);
    if (!(d.nominalRate > 0) || !(d.actualRate > 0))
        return std::unexpected(worldError("device " + d.uid + ": rates must be positive"));
    d.inputStreams = channelsFromJson(spec.value("inputStreams", json::Value::array()));
    d.outputStreams = channelsFromJson(spec.value("outputStreams", json::Value::array()));
    d.bufferFrames = spec.value("bufferFrames", 512u);
    if (d.bufferFrames == 0)
        return std::unexpected(worldError("device " + d.uid + ": \"bufferFrames\" is 0"));
    if (spec.contains("layoutTag")) d.layoutTag = spec["layoutTag"].get<std::uint32_t>();
    if (spec.contains("timeStamps") && spec["timeStamps"].is_object()) {
        d.sampleTimeValid = spec["timeStamps"].value("sampleTime", true);
        d.hostTimeValid = spec["timeStamps"].value("hostTime", true);
    }
    d.noise = spec.value("noise", 0.0);
    std::lock_guard lock(model_->mutex);
    Model& m = *model_;
    if (m.deviceByUID(d.uid) != nullptr)
        return std::unexpected(worldError("device " + d.uid + " already exists"));
    auto sound =
        Sound::fromJson(spec.value("sound", json::Value()), m.baseDirectory, m.seedCounter++);
    if (!sound) return std::unexpected(sound.error());
    d.sound = std::move(*sound);
    d.noiseSeed = m.seedCounter++ * 1000;
    if (spec.contains("echo")) {
        const auto& echo = spec["echo"];
        const auto* of = echo.is_object() && echo.contains("of") && echo["of"].is_string()
                             ? m.deviceByUID(echo["of"].get<std::string>())
                             : nullptr;
        if (of == nullptr)
            return std::unexpected(worldError("device " + d.uid + ": \"echo\" names no device"));
        d.echo = Model::Echo{of->id, of->uid, echo.value("delayMs", 0.0), echo.value("gain", 0.0)};
    }
    d.id = m.nextID++;
    for (std::size_t i = 0; i < d.inputStreams.size(); ++i) d.inputStreamIDs.push_back(m.nextID++);
    for (std::size_t i = 0; i < d.outputStreams.size(); ++i)
        d.outputStreamIDs.push_back(m.nextID++);
    AudioObjectID id = d.id;
    std::string uid = d.uid;
    m.devices.emplace(id, std::move(d));
    std::vector<Model::Notice> notices;
    m.collect(notices, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    post(notices);
    journal_.append("audio-device-added", {{"uid", uid}, {"id", id}});
    return id;
}

namespace {
void setStreams(AudioWorld::Model& m, AudioWorld::Model::Device& d, std::vector<std::uint32_t> in,
                std::vector<std::uint32_t> out) {
    d.inputStreams = std::move(in);
    d.outputStreams = std::move(out);
    d.inputStreamIDs.clear();
    d.outputStreamIDs.clear();
    for (std::size_t i = 0; i < d.inputStreams.size(); ++i) d.inputStreamIDs.push_back(m.nextID++);
    for (std::size_t i = 0; i < d.outputStreams.size(); ++i)
        d.outputStreamIDs.push_back(m.nextID++);
}
}  // namespace

bool AudioWorld::removeDevice(const std::string& uid) {
    std::vector<Model::Notice> notices;
    {
        std::lock_guard lock(model_->mutex);
        Model& m = *model_;
        auto* d = m.deviceByUID(uid);
        if (d == nullptr) return false;
        AudioObjectID id = d->id;
        d->alive = false;
        d->tickGeneration++;
        d->ticking = false;
        m.collect(notices, id, kAudioDevicePropertyDeviceIsAlive);
        m.devices.erase(id);
        // Aggregates clocked by the removed device die with it.
        for (auto& [aid, a] : m.devices) {
            if (a.aggregate && a.mainSubDeviceUID == uid && a.alive) {
                a.alive = false;
                a.tickGeneration++;
                a.ticking = false;
                m.collect(notices, aid, kAudioDevicePropertyDeviceIsAlive);
            }
        }
        for (AudioObjectID* def : {&m.defaultInput, &m.defaultOutput, &m.defaultSystemOutput}) {
            if (*def != id) continue;
            *def = 0;
        }
        m.collect(notices, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        m.collect(notices, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
        m.collect(notices, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
        m.collect(notices, kAudioObjectSystemObject,
                  kAudioHardwarePropertyDefaultSystemOutputDevice);
    }
    post(notices);
    journal_.append("audio-device-removed", {{"uid", uid}});
    return true;
}

bool AudioWorld::killDevice(const std::string& uid) {
    std::vector<Model::Notice> notices;
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->deviceByUID(uid);
        if (d == nullptr) return false;
        d->alive = false;
        updateTicking(*this, model_, *d, dispatcher_);
        model_->collect(notices, d->id, kAudioDevicePropertyDeviceIsAlive);
    }
    post(notices);
    journal_.append("audio-device-died", {{"uid", uid}});
    return true;
}

bool AudioWorld::setDeviceSampleRate(const std::string& uid, double rate) {
    if (!(rate > 0)) return false;
    std::vector<Model::Notice> notices;
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->deviceByUID(uid);
        if (d == nullptr) return false;
        d->nominalRate = rate;
        d->actualRate = rate;
        if (d->ticking) updateTicking(*this, model_, *d, dispatcher_);
        model_->collect(notices, d->id, kAudioDevicePropertyNominalSampleRate);
        model_->collect(notices, d->id, kAudioDevicePropertyActualSampleRate);
        for (auto& [aid, a] : model_->devices) {
            if (a.aggregate && a.mainSubDeviceUID == uid) {
                a.nominalRate = a.actualRate = rate;
                if (a.ticking) updateTicking(*this, model_, a, dispatcher_);
                model_->collect(notices, aid, kAudioDevicePropertyNominalSampleRate);
            }
        }
    }
    post(notices);
    journal_.append("audio-device-rate", {{"uid", uid}, {"sampleRate", rate}});
    return true;
}

bool AudioWorld::setDeviceActualRate(const std::string& uid, double rate) {
    if (!(rate > 0)) return false;
    std::vector<Model::Notice> notices;
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->deviceByUID(uid);
        if (d == nullptr) return false;
        d->actualRate = rate;
        if (d->ticking) updateTicking(*this, model_, *d, dispatcher_);
        model_->collect(notices, d->id, kAudioDevicePropertyActualSampleRate);
    }
    post(notices);
    journal_.append("audio-device-rate", {{"uid", uid}, {"actualRate", rate}});
    return true;
}

bool AudioWorld::setDeviceStreams(const std::string& uid, std::vector<std::uint32_t> inputStreams,
                                  std::vector<std::uint32_t> outputStreams) {
    std::vector<Model::Notice> notices;
    json::OrderedValue fields;
    fields["uid"] = uid;
    fields["inputStreams"] = inputStreams;
    fields["outputStreams"] = outputStreams;
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->deviceByUID(uid);
        if (d == nullptr) return false;
        setStreams(*model_, *d, std::move(inputStreams), std::move(outputStreams));
        for (FourCharCode scope :
             {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
            model_->collect(notices, d->id, kAudioDevicePropertyStreamConfiguration, scope);
            model_->collect(notices, d->id, kAudioDevicePropertyStreams, scope);
        }
    }
    post(notices);
    journal_.append("audio-device-format", fields);
    return true;
}

bool AudioWorld::jumpSampleTime(const std::string& uid, std::int64_t frames) {
    std::lock_guard lock(model_->mutex);
    auto* d = model_->deviceByUID(uid);
    if (d == nullptr) return false;
    d->sampleTime += frames;
    return true;
}

bool AudioWorld::setCallbacksStopped(const std::string& uid, bool stopped) {
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->deviceByUID(uid);
        if (d == nullptr) return false;
        d->callbacksStopped = stopped;
    }
    journal_.append(stopped ? "audio-callbacks-stopped" : "audio-callbacks-resumed",
                    {{"uid", uid}});
    return true;
}

bool AudioWorld::setDefaultInput(const std::string& uid) {
    std::vector<Model::Notice> notices;
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->deviceByUID(uid);
        if (d == nullptr) return false;
        model_->defaultInput = d->id;
        model_->collect(notices, kAudioObjectSystemObject,
                        kAudioHardwarePropertyDefaultInputDevice);
    }
    post(notices);
    journal_.append("audio-default-changed", {{"role", "input"}, {"uid", uid}});
    return true;
}

bool AudioWorld::setDefaultOutput(const std::string& uid) {
    std::vector<Model::Notice> notices;
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->deviceByUID(uid);
        if (d == nullptr) return false;
        model_->defaultOutput = d->id;
        model_->defaultSystemOutput = d->id;
        model_->collect(notices, kAudioObjectSystemObject,
                        kAudioHardwarePropertyDefaultOutputDevice);
        model_->collect(notices, kAudioObjectSystemObject,
                        kAudioHardwarePropertyDefaultSystemOutputDevice);
    }
    post(notices);
    journal_.append("audio-default-changed", {{"role", "output"}, {"uid", uid}});
    return true;
}

void AudioWorld::upsertProcess(const SimProcess& process) {
    std::vector<Model::Notice> notices;
    {
        std::lock_guard lock(model_->mutex);
        auto it = model_->processes.find(process.pid);
        if (it == model_->processes.end()) {
            Model::Process p;
            p.id = model_->nextID++;
            p.info = process;
            model_->processes.emplace(process.pid, std::move(p));
            model_->collect(notices, kAudioObjectSystemObject,
                            kAudioHardwarePropertyProcessObjectList);
        } else {
            it->second.info = process;
            for (FourCharCode s :
                 {kAudioProcessPropertyIsRunningInput, kAudioProcessPropertyIsRunningOutput,
                  kAudioProcessPropertyIsRunning, kAudioProcessPropertyDevices})
                model_->collect(notices, it->second.id, s);
        }
        if (process.frontmost) {
            for (auto& [pid, p] : model_->processes)
                if (pid != process.pid) p.info.frontmost = false;
        }
        for (auto& [id, d] : model_->devices)
            model_->collect(notices, id, kAudioDevicePropertyDeviceIsRunningSomewhere);
    }
    post(notices);
    json::OrderedValue fields;
    fields["pid"] = process.pid;
    fields["bundleId"] = process.bundleId;
    fields["runningInput"] = process.runningInput;
    fields["runningOutput"] = process.runningOutput;
    journal_.append("audio-process", fields);
}

bool AudioWorld::removeProcess(std::int32_t pid) {
    std::vector<Model::Notice> notices;
    {
        std::lock_guard lock(model_->mutex);
        if (model_->processes.erase(pid) == 0) return false;
        model_->collect(notices, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    }
    post(notices);
    journal_.append("audio-process", {{"pid", pid}, {"exited", true}});
    return true;
}

bool AudioWorld::setProcessRunningInput(std::int32_t pid, bool running,
                                        std::optional<std::vector<std::string>> devices) {
    std::optional<SimProcess> info;
    {
        std::lock_guard lock(model_->mutex);
        auto it = model_->processes.find(pid);
        if (it == model_->processes.end()) return false;
        info = it->second.info;
    }
    info->runningInput = running;
    if (devices) info->inputDeviceUIDs = *devices;
    upsertProcess(*info);
    return true;
}

bool AudioWorld::setProcessRunningOutput(std::int32_t pid, bool running,
                                         std::optional<std::vector<std::string>> devices) {
    std::optional<SimProcess> info;
    {
        std::lock_guard lock(model_->mutex);
        auto it = model_->processes.find(pid);
        if (it == model_->processes.end()) return false;
        info = it->second.info;
    }
    info->runningOutput = running;
    if (devices) info->outputDeviceUIDs = *devices;
    upsertProcess(*info);
    return true;
}

bool AudioWorld::setFrontmost(std::int32_t pid) {
    std::optional<SimProcess> info;
    {
        std::lock_guard lock(model_->mutex);
        auto it = model_->processes.find(pid);
        if (it == model_->processes.end()) return false;
        info = it->second.info;
    }
    info->frontmost = true;
    upsertProcess(*info);
    return true;
}

std::vector<SimProcess> AudioWorld::processes() const {
    std::lock_guard lock(model_->mutex);
    std::vector<SimProcess> out;
    for (const auto& [pid, p] : model_->processes) out.push_back(p.info);
    return out;
}

std::optional<SimProcess> AudioWorld::frontmostProcess() const {
    std::lock_guard lock(model_->mutex);
    for (const auto& [pid, p] : model_->processes)
        if (p.info.frontmost) return p.info;
    return std::nullopt;
}

std::int32_t AudioWorld::thisProcessPID() const {
    std::lock_guard lock(model_->mutex);
    return model_->thisPID;
}

std::optional<AudioObjectID> AudioWorld::deviceID(const std::string& uid) const {
    std::lock_guard lock(model_->mutex);
    const auto* d = model_->deviceByUID(uid);
    if (d == nullptr) return std::nullopt;
    return d->id;
}

std::optional<AudioObjectID> AudioWorld::processObjectID(std::int32_t pid) const {
    std::lock_guard lock(model_->mutex);
    auto it = model_->processes.find(pid);
    if (it == model_->processes.end()) return std::nullopt;
    return it->second.id;
}

AudioWorldCounts AudioWorld::counts() const {
    std::lock_guard lock(model_->mutex);
    AudioWorldCounts c;
    c.processTaps = static_cast<int>(model_->taps.size());
    for (const auto& [id, d] : model_->devices) {
        if (d.aggregate) c.aggregateDevices++;
        c.ioProcs += static_cast<int>(d.procs.size());
        c.runningIOProcs += static_cast<int>(d.startedProcs.size());
    }
    c.audioUnits = static_cast<int>(model_->units.size());
    for (const auto& [id, u] : model_->units) c.runningAudioUnits += u.running ? 1 : 0;
    c.propertyListeners = static_cast<int>(model_->listeners.size());
    c.registryObjects = static_cast<int>(model_->registryObjects.size());
    c.notificationPorts = static_cast<int>(model_->ports.size());
    return c;
}

bool AudioWorld::isAsleep() const {
    std::lock_guard lock(model_->mutex);
    return model_->asleep;
}

// --------------------------------------------------------------------------------------------
// Properties

namespace {
std::optional<PropertyValue> readLocked(const AudioWorld::Model& m, AudioObjectID object,
                                        const AudioObjectPropertyAddress& a) {
    using P = PropertyValue;
    bool input = a.scope == kAudioObjectPropertyScopeInput;
    bool output = a.scope == kAudioObjectPropertyScopeOutput;
    if (object == kAudioObjectSystemObject) {
        switch (a.selector) {
            case kAudioHardwarePropertyDevices: {
                std::vector<AudioObjectID> ids;
                for (const auto& [id, d] : m.devices) ids.push_back(id);
                return P::ofIDs(ids);
            }
            case kAudioHardwarePropertyDefaultInputDevice:
                return P::ofU32(m.defaultInput);
            case kAudioHardwarePropertyDefaultOutputDevice:
                return P::ofU32(m.defaultOutput);
            case kAudioHardwarePropertyDefaultSystemOutputDevice:
                return P::ofU32(m.defaultSystemOutput);
            case kAudioHardwarePropertyProcessObjectList: {
                std::vector<AudioObjectID> ids;
                for (const auto& [pid, p] : m.processes) ids.push_back(p.id);
                return P::ofIDs(ids);
            }
            case kAudioHardwarePropertyTapList: {
                std::vector<AudioObjectID> ids;
                for (const auto& [id, t] : m.taps) ids.push_back(id);
                return P::ofIDs(ids);
            }
            case kAudioObjectPropertyName:
                return P::ofText("Audio System");
            default:
                return std::nullopt;
        }
    }
    if (const auto* d = m.device(object)) {
        switch (a.selector) {
            case kAudioDevicePropertyDeviceUID:
                return P::ofText(d->uid);
            case kAudioObjectPropertyName:
                return P::ofText(d->name);
            case kAudioDevicePropertyTransportType:
                return P::ofU32(d->transport);
            case kAudioDevicePropertyNominalSampleRate:
                return P::ofF64(d->nominalRate);
            case kAudioDevicePropertyActualSampleRate:
                return P::ofF64(d->running() ? d->actualRate : 0.0);
            case kAudioDevicePropertyDeviceIsAlive:
                return P::ofU32(d->alive ? 1 : 0);
            case kAudioDevicePropertyDeviceIsRunning:
                return P::ofU32(d->running() ? 1 : 0);
            case kAudioDevicePropertyDeviceIsRunningSomewhere:
                return P::ofU32(m.deviceRunningSomewhere(*d) ? 1 : 0);
            case kAudioDevicePropertyBufferFrameSize:
                return P::ofU32(d->bufferFrames);
            case kAudioDevicePropertyStreamConfiguration:
                if (d->aggregate)
                    return P::ofStreams(input ? std::vector<std::uint32_t>{2}
                                              : std::vector<std::uint32_t>{});
                if (input) return P::ofStreams(d->inputStreams);
                if (output) return P::ofStreams(d->outputStreams);
                return std::nullopt;
            case kAudioDevicePropertyStreams:
                if (d->aggregate)
                    return P::ofIDs(input ? std::vector<AudioObjectID>{d->id + 0x10000}
                                          : std::vector<AudioObjectID>{});
                if (input) return P::ofIDs(d->inputStreamIDs);
                if (output) return P::ofIDs(d->outputStreamIDs);
                {
                    auto all = d->inputStreamIDs;
                    all.insert(all.end(), d->outputStreamIDs.begin(), d->outputStreamIDs.end());
                    return P::ofIDs(all);
                }
            case kAudioDevicePropertyPreferredChannelLayout:
                if (!d->layoutTag || !input) return std::nullopt;
                return P::ofLayout(*d->layoutTag);
            default:
                return std::nullopt;
        }
    }
    for (const auto& [pid, p] : m.processes) {
        if (p.id != object) continue;
        switch (a.selector) {
            case kAudioProcessPropertyPID:
                return P::ofI32(p.info.pid);
            case kAudioProcessPropertyBundleID:
                return P::ofText(p.info.bundleId);
            case kAudioObjectPropertyName:
                return P::ofText(p.info.name);
            case kAudioProcessPropertyIsRunning:
                return P::ofU32(p.info.runningInput || p.info.runningOutput ? 1 : 0);
            case kAudioProcessPropertyIsRunningInput:
                return P::ofU32(p.info.runningInput ? 1 : 0);
            case kAudioProcessPropertyIsRunningOutput:
                return P::ofU32(p.info.runningOutput ? 1 : 0);
            case kAudioProcessPropertyDevices: {
                std::vector<AudioObjectID> ids;
                if (!output) {
                    auto in = m.uidsToIDs(p.info.inputDeviceUIDs);
                    ids.insert(ids.end(), in.begin(), in.end());
                }
                if (!input) {
                    auto out = m.uidsToIDs(p.info.outputDeviceUIDs);
                    ids.insert(ids.end(), out.begin(), out.end());
                }
                return P::ofIDs(ids);
            }
            default:
                return std::nullopt;
        }
    }
    if (auto it = m.taps.find(object); it != m.taps.end()) {
        switch (a.selector) {
            case kAudioTapPropertyFormat: {
                const auto* output = m.device(m.defaultOutput);
                double rate = output ? output->nominalRate : 48000.0;
                AudioStreamBasicDescription asbd;
                asbd.sampleRate = rate;
                asbd.formatID = media::formats::kLinearPCM;
                asbd.formatFlags = media::pcm_flags::kIsFloat | media::pcm_flags::kIsPacked |
                                   (m.tapInterleaved ? 0 : media::pcm_flags::kIsNonInterleaved);
                asbd.bytesPerFrame = m.tapInterleaved ? 8 : 4;
                asbd.bytesPerPacket = asbd.bytesPerFrame;
                asbd.framesPerPacket = 1;
                asbd.channelsPerFrame = 2;
                asbd.bitsPerChannel = 32;
                return P::ofASBD(asbd);
            }
            case kAudioTapPropertyUID:
                return P::ofText(it->second.uuid);
            case kAudioObjectPropertyName:
                return P::ofText("Process Tap");
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

bool objectExists(const AudioWorld::Model& m, AudioObjectID object) {
    if (object == kAudioObjectSystemObject || m.devices.contains(object) || m.taps.contains(object))
        return true;
    for (const auto& [pid, p] : m.processes)
        if (p.id == object) return true;
    return false;
}
}  // namespace

bool AudioWorld::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::lock_guard lock(model_->mutex);
    return readLocked(*model_, object, address).has_value();
}

OSStatus AudioWorld::getPropertyDataSize(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         std::uint32_t* outSize) {
    if (auto s = Gate{*model_, journal_}.pass("AudioObjectGetPropertyDataSize", address.selector,
                                              object))
        return s;
    std::lock_guard lock(model_->mutex);
    if (!objectExists(*model_, object)) return kAudioHardwareBadObjectError;
    auto value = readLocked(*model_, object, address);
    if (!value) return kAudioHardwareUnknownPropertyError;
    *outSize = value->byteSize();
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::getPropertyData(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address,
                                     std::uint32_t* ioSize, void* outData) {
    if (auto s =
            Gate{*model_, journal_}.pass("AudioObjectGetPropertyData", address.selector, object))
        return s;
    std::lock_guard lock(model_->mutex);
    if (!objectExists(*model_, object)) return kAudioHardwareBadObjectError;
    auto value = readLocked(*model_, object, address);
    if (!value) return kAudioHardwareUnknownPropertyError;
    return value->write(ioSize, outData);
}

OSStatus AudioWorld::setPropertyData(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address, std::uint32_t size,
                                     const void* data) {
    if (auto s =
            Gate{*model_, journal_}.pass("AudioObjectSetPropertyData", address.selector, object))
        return s;
    std::string uid;
    {
        std::lock_guard lock(model_->mutex);
        if (!objectExists(*model_, object)) return kAudioHardwareBadObjectError;
        if (object == kAudioObjectSystemObject &&
            (address.selector == kAudioHardwarePropertyDefaultInputDevice ||
             address.selector == kAudioHardwarePropertyDefaultOutputDevice)) {
            if (size < 4) return kAudioHardwareBadPropertySizeError;
            AudioObjectID target;
            std::memcpy(&target, data, 4);
            const auto* d = model_->device(target);
            if (d == nullptr) return kAudioHardwareBadDeviceError;
            uid = d->uid;
        } else if (address.selector == kAudioDevicePropertyNominalSampleRate &&
                   model_->device(object) != nullptr) {
            if (size < 8) return kAudioHardwareBadPropertySizeError;
            uid = model_->device(object)->uid;
        } else {
            return kAudioHardwareUnknownPropertyError;
        }
    }
    if (address.selector == kAudioHardwarePropertyDefaultInputDevice)
        setDefaultInput(uid);
    else if (address.selector == kAudioHardwarePropertyDefaultOutputDevice)
        setDefaultOutput(uid);
    else {
        double rate;
        std::memcpy(&rate, data, 8);
        if (!setDeviceSampleRate(uid, rate)) return kAudio_ParamError;
    }
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::addPropertyListenerBlock(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address,
                                              std::shared_ptr<DispatchQueue> queue,
                                              AudioObjectPropertyListenerBlock block) {
    if (auto s = Gate{*model_, journal_}.pass("AudioObjectAddPropertyListenerBlock",
                                              address.selector, object))
        return s;
    if (!queue || !block) return kAudio_ParamError;
    std::lock_guard lock(model_->mutex);
    if (!objectExists(*model_, object)) return kAudioHardwareBadObjectError;
    model_->listeners.push_back({object, address, std::move(queue), std::move(block)});
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::removePropertyListenerBlock(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 std::shared_ptr<DispatchQueue> queue,
                                                 AudioObjectPropertyListenerBlock block) {
    if (auto s = Gate{*model_, journal_}.pass("AudioObjectRemovePropertyListenerBlock",
                                              address.selector, object))
        return s;
    std::lock_guard lock(model_->mutex);
    auto& ls = model_->listeners;
    auto it = std::ranges::find_if(ls, [&](const Model::Listener& l) {
        return l.object == object && l.address == address && l.queue == queue && l.block == block;
    });
    if (it == ls.end()) return kAudioHardwareIllegalOperationError;
    ls.erase(it);
    return kAudioHardwareNoError;
}

// --------------------------------------------------------------------------------------------
// Taps, aggregate devices and I/O procs

OSStatus AudioWorld::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
    if (auto s = Gate{*model_, journal_}.pass("AudioHardwareCreateProcessTap", std::nullopt, 0))
        return s;
    AudioObjectID id;
    std::string uuid = description.uuid.empty() ? randomUUID() : description.uuid;
    {
        std::lock_guard lock(model_->mutex);
        id = model_->nextID++;
        model_->taps[id] = {id, description, uuid};
    }
    *outTap = id;
    journal_.append("audio-tap-created", {{"id", id}, {"uuid", uuid}});
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::destroyProcessTap(AudioObjectID tap) {
    if (auto s = Gate{*model_, journal_}.pass("AudioHardwareDestroyProcessTap", std::nullopt, tap))
        return s;
    {
        std::lock_guard lock(model_->mutex);
        if (model_->taps.erase(tap) == 0) return kAudioHardwareBadObjectError;
    }
    journal_.append("audio-tap-destroyed", {{"id", tap}});
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::createAggregateDevice(const json::Value& description,
                                           AudioObjectID* outDevice) {
    if (auto s =
            Gate{*model_, journal_}.pass("AudioHardwareCreateAggregateDevice", std::nullopt, 0))
        return s;
    namespace k = aggregate_keys;
    if (!description.is_object() || !description.contains(k::kUID) ||
        !description[k::kUID].is_string())
        return kAudio_ParamError;
    AudioObjectID id;
    std::string uid = description[k::kUID].get<std::string>();
    {
        std::lock_guard lock(model_->mutex);
        Model& m = *model_;
        if (m.deviceByUID(uid) != nullptr) return kAudioHardwareIllegalOperationError;
        std::string mainUID = description.value(k::kMainSubDevice, std::string());
        const auto* main = m.deviceByUID(mainUID);
        if (main == nullptr || !main->alive) return kAudioHardwareBadDeviceError;
        std::vector<AudioObjectID> taps;
        if (description.contains(k::kTapList) && description[k::kTapList].is_array()) {
            for (const auto& t : description[k::kTapList]) {
                std::string tapUID = t.value(k::kSubTapUID, std::string());
                auto found = std::ranges::find_if(
                    m.taps, [&](const auto& e) { return e.second.uuid == tapUID; });
                if (found == m.taps.end()) return kAudioHardwareBadObjectError;
                taps.push_back(found->first);
            }
        }
        Model::Device d;
        d.id = m.nextID++;
        d.uid = uid;
        d.name = description.value(k::kName, uid);
        d.transport = kAudioDeviceTransportTypeAggregate;
        d.nominalRate = d.actualRate = main->nominalRate;
        d.bufferFrames = main->bufferFrames;
        d.aggregate = true;
        d.mainSubDeviceUID = mainUID;
        d.taps = taps;
        d.inputStreams = {2};
        id = d.id;
        m.devices.emplace(id, std::move(d));
    }
    *outDevice = id;
    journal_.append("audio-aggregate-created", {{"id", id}, {"uid", uid}});
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::destroyAggregateDevice(AudioObjectID device) {
    if (auto s = Gate{*model_, journal_}.pass("AudioHardwareDestroyAggregateDevice", std::nullopt,
                                              device))
        return s;
    std::size_t orphaned = 0;
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->device(device);
        if (d == nullptr || !d->aggregate) return kAudioHardwareBadObjectError;
        orphaned = d->procs.size();
        d->tickGeneration++;
        model_->devices.erase(device);
    }
    if (orphaned > 0)
        journal_.append("audio-ioproc-orphaned", {{"device", device}, {"count", orphaned}});
    journal_.append("audio-aggregate-destroyed", {{"id", device}});
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::createIOProcIDWithBlock(AudioDeviceIOProcID* outProc, AudioObjectID device,
                                             std::shared_ptr<DispatchQueue> queue,
                                             AudioDeviceIOBlock block) {
    if (auto s = Gate{*model_, journal_}.pass("AudioDeviceCreateIOProcIDWithBlock", std::nullopt,
                                              device))
        return s;
    if (!queue || !block) return kAudio_ParamError;
    AudioDeviceIOProcID proc;
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->device(device);
        if (d == nullptr) return kAudioHardwareBadDeviceError;
        proc = model_->nextProc++;
        d->procs[proc] = {std::move(queue), std::move(block)};
    }
    *outProc = proc;
    journal_.append("audio-ioproc-created", {{"device", device}, {"proc", proc}});
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) {
    if (auto s = Gate{*model_, journal_}.pass("AudioDeviceDestroyIOProcID", std::nullopt, device))
        return s;
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->device(device);
        if (d == nullptr) return kAudioHardwareBadDeviceError;
        if (d->procs.erase(proc) == 0) return kAudioHardwareIllegalOperationError;
        if (d->startedProcs.erase(proc) > 0) updateTicking(*this, model_, *d, dispatcher_);
    }
    journal_.append("audio-ioproc-destroyed", {{"device", device}, {"proc", proc}});
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
    if (auto s = Gate{*model_, journal_}.pass("AudioDeviceStart", std::nullopt, device)) return s;
    std::string uid;
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->device(device);
        if (d == nullptr) return kAudioHardwareBadDeviceError;
        if (!d->alive) return kAudioHardwareNotRunningError;
        if (!d->procs.contains(proc)) return kAudioHardwareIllegalOperationError;
        bool wasRunning = d->running();
        if (!d->startedProcs.insert(proc).second) return kAudioHardwareNoError;
        if (!wasRunning) updateTicking(*this, model_, *d, dispatcher_);
        uid = d->uid;
    }
    journal_.append("audio-device-started", {{"uid", uid}, {"proc", proc}});
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
    if (auto s = Gate{*model_, journal_}.pass("AudioDeviceStop", std::nullopt, device)) return s;
    std::string uid;
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->device(device);
        if (d == nullptr) return kAudioHardwareBadDeviceError;
        if (d->startedProcs.erase(proc) == 0) return kAudioHardwareNoError;
        if (!d->running()) updateTicking(*this, model_, *d, dispatcher_);
        uid = d->uid;
    }
    journal_.append("audio-device-stopped", {{"uid", uid}, {"proc", proc}});
    return kAudioHardwareNoError;
}

// --------------------------------------------------------------------------------------------
// The HAL output unit

AudioComponent AudioWorld::findNextComponent(AudioComponent after,
                                             const AudioComponentDescription& description) {
    if (Gate{*model_, journal_}.pass("AudioComponentFindNext", std::nullopt, 0) != 0) return 0;
    if (after != 0) return 0;
    if (description.componentType == kAudioUnitType_Output &&
        description.componentSubType == kAudioUnitSubType_HALOutput &&
        description.componentManufacturer == kAudioUnitManufacturer_Apple)
        return kHALComponent;
    return 0;
}

OSStatus AudioWorld::componentInstanceNew(AudioComponent component, AudioUnit* outUnit) {
    if (auto s = Gate{*model_, journal_}.pass("AudioComponentInstanceNew", std::nullopt, 0))
        return s;
    if (component != kHALComponent) return kAudio_ParamError;
    std::lock_guard lock(model_->mutex);
    Model::Unit unit;
    unit.id = model_->nextID++;
    unit.device = model_->defaultOutput;
    model_->units[unit.id] = unit;
    *outUnit = unit.id;
    return kAudioHardwareNoError;
}

namespace {
// A stopped unit's callback never runs after the stop returns: wait for one in flight, unless
// the stop comes from inside that callback.
void waitForUnitCallback(AudioWorld::Model& m, std::unique_lock<std::mutex>& lock, AudioUnit unit) {
    m.unitIdle.wait(lock, [&] {
        auto it = m.units.find(unit);
        return it == m.units.end() || it->second.callbacksInFlight == 0 ||
               it->second.callbackThread == std::this_thread::get_id();
    });
}
}  // namespace

OSStatus AudioWorld::componentInstanceDispose(AudioUnit unit) {
    {
        std::unique_lock lock(model_->mutex);
        bool wasRunning = false;
        if (model_->units.contains(unit)) {
            wasRunning = model_->units[unit].running;
            model_->units[unit].running = false;
            waitForUnitCallback(*model_, lock, unit);
        }
        auto it = model_->units.find(unit);
        if (it == model_->units.end()) return kAudio_ParamError;
        if (wasRunning) {
            if (auto* d = model_->device(it->second.device)) {
                d->runningUnits.erase(unit);
                if (!d->running()) updateTicking(*this, model_, *d, dispatcher_);
            }
        }
        model_->units.erase(it);
    }
    return kAudioHardwareNoError;
}

namespace {
AudioStreamBasicDescription deviceSideFormat(const AudioWorld::Model::Device& d) {
    AudioStreamBasicDescription asbd;
    asbd.sampleRate = d.nominalRate;
    asbd.formatID = media::formats::kLinearPCM;
    asbd.formatFlags = media::pcm_flags::kIsFloat | media::pcm_flags::kIsPacked |
                       media::pcm_flags::kIsNonInterleaved;
    asbd.bytesPerFrame = 4;
    asbd.bytesPerPacket = 4;
    asbd.framesPerPacket = 1;
    asbd.channelsPerFrame = d.inputChannels();
    asbd.bitsPerChannel = 32;
    return asbd;
}
}  // namespace

OSStatus AudioWorld::unitSetProperty(AudioUnit unit, AudioUnitPropertyID property,
                                     AudioUnitScope scope, AudioUnitElement element,
                                     const void* data, std::uint32_t size) {
    if (auto s = Gate{*model_, journal_}.pass("AudioUnitSetProperty", property, 0)) return s;
    std::lock_guard lock(model_->mutex);
    auto it = model_->units.find(unit);
    if (it == model_->units.end()) return kAudio_ParamError;
    Model::Unit& u = it->second;
    switch (property) {
        case kAudioOutputUnitProperty_EnableIO: {
            if (size < 4 || u.initialized) return kAudioUnitErr_InvalidParameter;
            std::uint32_t value;
            std::memcpy(&value, data, 4);
            if (scope == kAudioUnitScope_Input && element == 1)
                u.inputEnabled = value != 0;
            else if (scope == kAudioUnitScope_Output && element == 0)
                u.outputEnabled = value != 0;
            else
                return kAudioUnitErr_InvalidParameter;
            if (!u.deviceChosen)
                u.device = u.inputEnabled && !u.outputEnabled ? model_->defaultInput
                                                              : model_->defaultOutput;
            return kAudioHardwareNoError;
        }
        case kAudioOutputUnitProperty_CurrentDevice: {
            if (size < 4 || scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidParameter;
            AudioObjectID device;
            std::memcpy(&device, data, 4);
            const auto* d = model_->device(device);
            if (d == nullptr || !d->alive) return kAudioHardwareBadDeviceError;
            if (u.inputEnabled && d->inputChannels() == 0) return kAudioUnitErr_InvalidParameter;
            if (u.running) return kAudioUnitErr_CannotDoInCurrentContext;
            u.device = device;
            u.deviceChosen = true;
            return kAudioHardwareNoError;
        }
        case kAudioUnitProperty_StreamFormat: {
            if (size < sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidParameter;
            if (!(scope == kAudioUnitScope_Output && element == 1))
                return kAudioUnitErr_InvalidProperty;
            AudioStreamBasicDescription asbd;
            std::memcpy(&asbd, data, sizeof asbd);
            if (!AudioFormat::fromStreamDescription(asbd))
                return kAudioDeviceUnsupportedFormatError;
            u.clientFormat = asbd;
            return kAudioHardwareNoError;
        }
        case kAudioUnitProperty_MaximumFramesPerSlice: {
            if (size < 4) return kAudioUnitErr_InvalidParameter;
            std::memcpy(&u.maximumFrames, data, 4);
            return kAudioHardwareNoError;
        }
        case kAudioOutputUnitProperty_SetInputCallback: {
            if (size < sizeof(AURenderCallbackStruct)) return kAudioUnitErr_InvalidParameter;
            std::memcpy(&u.callback, data, sizeof u.callback);
            return kAudioHardwareNoError;
        }
        default:
            return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioWorld::unitGetProperty(AudioUnit unit, AudioUnitPropertyID property,
                                     AudioUnitScope scope, AudioUnitElement element, void* outData,
                                     std::uint32_t* ioSize) {
    if (auto s = Gate{*model_, journal_}.pass("AudioUnitGetProperty", property, 0)) return s;
    std::lock_guard lock(model_->mutex);
    auto it = model_->units.find(unit);
    if (it == model_->units.end()) return kAudio_ParamError;
    const Model::Unit& u = it->second;
    auto put = [&](const void* value, std::uint32_t size) -> OSStatus {
        if (*ioSize < size) return kAudioUnitErr_InvalidParameter;
        std::memcpy(outData, value, size);
        *ioSize = size;
        return kAudioHardwareNoError;
    };
    switch (property) {
        case kAudioOutputUnitProperty_CurrentDevice:
            return put(&u.device, 4);
        case kAudioOutputUnitProperty_EnableIO: {
            std::uint32_t value = scope == kAudioUnitScope_Input ? u.inputEnabled : u.outputEnabled;
            return put(&value, 4);
        }
        case kAudioUnitProperty_MaximumFramesPerSlice:
            return put(&u.maximumFrames, 4);
        case kAudioUnitProperty_StreamFormat: {
            if (scope == kAudioUnitScope_Input && element == 1) {
                const auto* d = model_->device(u.device);
                if (d == nullptr) return kAudioUnitErr_NoConnection;
                auto asbd = deviceSideFormat(*d);
                return put(&asbd, sizeof asbd);
            }
            if (scope == kAudioUnitScope_Output && element == 1) {
                if (u.clientFormat) return put(&*u.clientFormat, sizeof *u.clientFormat);
                const auto* d = model_->device(u.device);
                if (d == nullptr) return kAudioUnitErr_NoConnection;
                auto asbd = deviceSideFormat(*d);
                return put(&asbd, sizeof asbd);
            }
            return kAudioUnitErr_InvalidProperty;
        }
        default:
            return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioWorld::unitInitialize(AudioUnit unit) {
    if (auto s = Gate{*model_, journal_}.pass("AudioUnitInitialize", std::nullopt, 0)) return s;
    std::lock_guard lock(model_->mutex);
    auto it = model_->units.find(unit);
    if (it == model_->units.end()) return kAudio_ParamError;
    if (model_->device(it->second.device) == nullptr) return kAudioUnitErr_NoConnection;
    it->second.initialized = true;
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::unitUninitialize(AudioUnit unit) {
    std::lock_guard lock(model_->mutex);
    auto it = model_->units.find(unit);
    if (it == model_->units.end()) return kAudio_ParamError;
    it->second.initialized = false;
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::outputUnitStart(AudioUnit unit) {
    if (auto s = Gate{*model_, journal_}.pass("AudioOutputUnitStart", std::nullopt, 0)) return s;
    std::string uid;
    {
        std::lock_guard lock(model_->mutex);
        auto it = model_->units.find(unit);
        if (it == model_->units.end()) return kAudio_ParamError;
        Model::Unit& u = it->second;
        if (!u.initialized) return kAudioUnitErr_Uninitialized;
        if (u.running) return kAudioHardwareNoError;
        auto* d = model_->device(u.device);
        if (d == nullptr || !d->alive) return kAudioHardwareNotRunningError;
        u.running = true;
        bool wasRunning = d->running();
        d->runningUnits.insert(unit);
        if (!wasRunning) updateTicking(*this, model_, *d, dispatcher_);
        uid = d->uid;
    }
    journal_.append("audio-unit-started", {{"uid", uid}, {"unit", unit}});
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::outputUnitStop(AudioUnit unit) {
    std::string uid;
    {
        std::unique_lock lock(model_->mutex);
        auto it = model_->units.find(unit);
        if (it == model_->units.end()) return kAudio_ParamError;
        Model::Unit& u = it->second;
        if (!u.running) return kAudioHardwareNoError;
        u.running = false;
        waitForUnitCallback(*model_, lock, unit);
        it = model_->units.find(unit);
        if (it == model_->units.end()) return kAudioHardwareNoError;
        if (auto* d = model_->device(it->second.device)) {
            d->runningUnits.erase(unit);
            if (!d->running()) updateTicking(*this, model_, *d, dispatcher_);
            uid = d->uid;
        }
    }
    journal_.append("audio-unit-stopped", {{"uid", uid}, {"unit", unit}});
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::unitRender(AudioUnit unit, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                                std::uint32_t bus, std::uint32_t frames, AudioBufferList* ioData) {
    if (auto s = Gate{*model_, journal_}.pass("AudioUnitRender", std::nullopt, 0)) return s;
    std::shared_ptr<Model::Cycle> cycle;
    std::optional<AudioStreamBasicDescription> client;
    {
        std::lock_guard lock(model_->mutex);
        auto it = model_->units.find(unit);
        if (it == model_->units.end()) return kAudio_ParamError;
        cycle = it->second.cycle;
        client = it->second.clientFormat;
        if (!client) {
            if (const auto* d = model_->device(it->second.device)) client = deviceSideFormat(*d);
        }
    }
    if (!cycle || bus != 1 || ioData == nullptr || !client)
        return kAudioUnitErr_CannotDoInCurrentContext;
    if (frames != cycle->frames) return kAudio_ParamError;
    auto format = AudioFormat::fromStreamDescription(*client);
    if (!format) return kAudioDeviceUnsupportedFormatError;
    std::uint32_t channels = format->channelCount();
    if (ioData->mNumberBuffers != format->bufferCount()) return kAudio_ParamError;
    std::uint32_t bytes = frames * format->bytesPerFrame();
    for (std::uint32_t b = 0; b < ioData->mNumberBuffers; ++b) {
        if (ioData->mBuffers[b].mData == nullptr || ioData->mBuffers[b].mDataByteSize < bytes)
            return kAudio_ParamError;
    }
    auto source = [&](std::uint32_t c) -> const std::vector<float>& {
        return cycle->channels[std::min<std::size_t>(c, cycle->channels.size() - 1)];
    };
    for (std::uint32_t c = 0; c < channels; ++c) {
        const auto& in = source(c);
        for (std::uint32_t i = 0; i < frames; ++i) {
            std::uint32_t buffer = format->isInterleaved() ? 0 : c;
            std::size_t index = format->isInterleaved() ? i * channels + c : i;
            if (format->commonFormat() == CommonFormat::float32) {
                static_cast<float*>(ioData->mBuffers[buffer].mData)[index] = in[i];
            } else {
                double s = std::clamp(static_cast<double>(in[i]), -1.0, 32767.0 / 32768.0);
                static_cast<std::int16_t*>(ioData->mBuffers[buffer].mData)[index] =
                    static_cast<std::int16_t>(std::lround(s * 32768.0));
            }
        }
    }
    for (std::uint32_t b = 0; b < ioData->mNumberBuffers; ++b)
        ioData->mBuffers[b].mDataByteSize = bytes;
    return kAudioHardwareNoError;
}

// --------------------------------------------------------------------------------------------
// Power and displays

IOObject AudioWorld::matchingService(const std::string& className) {
    if (Gate{*model_, journal_}.pass("IOServiceGetMatchingService", std::nullopt, 0) != 0) return 0;
    if (className != kIOPMRootDomainClass) return 0;
    std::lock_guard lock(model_->mutex);
    IOObject object = model_->nextRegistry++;
    model_->registryObjects.insert(object);
    return object;
}

IONotificationPort AudioWorld::notificationPortCreate() {
    if (Gate{*model_, journal_}.pass("IONotificationPortCreate", std::nullopt, 0) != 0) return 0;
    std::lock_guard lock(model_->mutex);
    IONotificationPort port = model_->nextRegistry++;
    model_->ports[port] = {};
    return port;
}

void AudioWorld::notificationPortSetDispatchQueue(IONotificationPort port,
                                                  std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard lock(model_->mutex);
    auto it = model_->ports.find(port);
    if (it != model_->ports.end()) it->second.queue = std::move(queue);
}

void AudioWorld::notificationPortDestroy(IONotificationPort port) {
    std::lock_guard lock(model_->mutex);
    model_->ports.erase(port);
    std::erase_if(model_->interests, [&](const auto& e) { return e.second.port == port; });
}

IOReturn AudioWorld::addInterestNotification(IONotificationPort port, IOObject service,
                                             const std::string& interestType,
                                             IOServiceInterestCallback callback, void* refCon,
                                             IOObject* outNotification) {
    if (auto s = Gate{*model_, journal_}.pass("IOServiceAddInterestNotification", std::nullopt, 0))
        return s;
    std::lock_guard lock(model_->mutex);
    if (!model_->ports.contains(port) || !model_->registryObjects.contains(service) ||
        interestType != kIOGeneralInterest || callback == nullptr)
        return kIOReturnError;
    IOObject notification = model_->nextRegistry++;
    model_->registryObjects.insert(notification);
    model_->interests[notification] = {port, service, callback, refCon};
    *outNotification = notification;
    return kIOReturnSuccess;
}

IOReturn AudioWorld::objectRelease(IOObject object) {
    std::lock_guard lock(model_->mutex);
    model_->interests.erase(object);
    return model_->registryObjects.erase(object) > 0 ? kIOReturnSuccess : kIOReturnError;
}

std::optional<RegistryValue> AudioWorld::registryProperty(IOObject service,
                                                          const std::string& name) {
    std::lock_guard lock(model_->mutex);
    if (!model_->registryObjects.contains(service)) return std::nullopt;
    if (name == kAppleClamshellStateKey && model_->lidClosed)
        return RegistryValue(*model_->lidClosed);
    if (name == kAppleClamshellCausesSleepKey && model_->lidCausesSleep)
        return RegistryValue(*model_->lidCausesSleep);
    return std::nullopt;
}

CGError AudioWorld::onlineDisplayList(std::uint32_t capacity, CGDirectDisplayID* displays,
                                      std::uint32_t* count) {
    if (auto s = Gate{*model_, journal_}.pass("CGGetOnlineDisplayList", std::nullopt, 0)) return s;
    std::lock_guard lock(model_->mutex);
    std::uint32_t n = 0;
    for (const auto& [id, d] : model_->displays) {
        if (!d.online) continue;
        if (capacity > 0) {
            if (n >= capacity) break;
            if (displays != nullptr) displays[n] = id;
        }
        n++;
    }
    *count = n;
    return kCGErrorSuccess;
}

bool AudioWorld::displayIsBuiltin(CGDirectDisplayID display) {
    std::lock_guard lock(model_->mutex);
    auto it = model_->displays.find(display);
    return it != model_->displays.end() && it->second.builtIn;
}

namespace {
void sendInterest(AudioWorld::Model& m, std::uint32_t message) {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, AudioWorld::Model::Interest>> targets;
    {
        std::lock_guard lock(m.mutex);
        for (const auto& [id, interest] : m.interests) {
            auto port = m.ports.find(interest.port);
            if (port != m.ports.end() && port->second.queue)
                targets.emplace_back(port->second.queue, interest);
        }
    }
    for (auto& [queue, interest] : targets) {
        queue->async([interest, message] {
            interest.callback(interest.refCon, interest.service, message, nullptr);
        });
    }
}
}  // namespace

void AudioWorld::setLid(std::optional<bool> closed) {
    {
        std::lock_guard lock(model_->mutex);
        model_->lidClosed = closed;
    }
    journal_.append("power-lid",
                    {{"closed", closed ? json::OrderedValue(*closed) : json::OrderedValue()}});
    sendInterest(*model_, kIOPMMessageClamshellStateChange);
}

void AudioWorld::setLidClosingCausesSleep(std::optional<bool> causesSleep) {
    std::lock_guard lock(model_->mutex);
    model_->lidCausesSleep = causesSleep;
}

void AudioWorld::setDisplay(CGDirectDisplayID id, bool builtIn, bool online) {
    {
        std::lock_guard lock(model_->mutex);
        model_->displays[id] = {builtIn, online};
    }
    journal_.append("power-display", {{"id", id}, {"builtIn", builtIn}, {"online", online}});
}

void AudioWorld::sleep() {
    {
        std::lock_guard lock(model_->mutex);
        if (model_->asleep) return;
        model_->asleep = true;
        for (auto& [id, d] : model_->devices) {
            d.tickGeneration++;
            d.ticking = false;
        }
    }
    journal_.append("power-sleep");
    sendInterest(*model_, kIOMessageSystemWillSleep);
}

void AudioWorld::wake(std::int64_t hostTimeJumpMs) {
    {
        std::lock_guard lock(model_->mutex);
        if (!model_->asleep) return;
        model_->asleep = false;
        model_->hostJumpNs += std::max<std::int64_t>(0, hostTimeJumpMs) * 1'000'000;
        for (auto& [id, d] : model_->devices) updateTicking(*this, model_, d, dispatcher_);
    }
    journal_.append("power-wake", {{"hostTimeJumpMs", hostTimeJumpMs}});
    sendInterest(*model_, kIOMessageSystemHasPoweredOn);
}

// --------------------------------------------------------------------------------------------
// Timeline

std::expected<void, PlatformError> AudioWorld::applyEvent(const ScenarioEvent& event) {
    const json::Value& b = event.body;
    auto need = [&](const char* key) -> std::expected<void, PlatformError> {
        if (!b.contains(key))
            return std::unexpected(worldError(event.type + " needs \"" + key + "\""));
        return {};
    };
    auto uidOf = [&]() { return b.value("uid", std::string()); };
    auto found = [&](bool ok) -> std::expected<void, PlatformError> {
        if (!ok) return std::unexpected(worldError(event.type + ": no such device or process"));
        return {};
    };
    try {
        const std::string& t = event.type;
        if (t == "default-input") return found(setDefaultInput(uidOf()));
        if (t == "default-output") return found(setDefaultOutput(uidOf()));
        if (t == "device-add") {
            auto r = addDevice(b);
            if (!r) return std::unexpected(r.error());
            return {};
        }
        if (t == "device-remove") return found(removeDevice(uidOf()));
        if (t == "device-die") return found(killDevice(uidOf()));
        if (t == "device-rate") {
            if (auto r = need("sampleRate"); !r) return r;
            return found(setDeviceSampleRate(uidOf(), b["sampleRate"].get<double>()));
        }
        if (t == "device-drift") {
            if (auto r = need("actualRate"); !r) return r;
            return found(setDeviceActualRate(uidOf(), b["actualRate"].get<double>()));
        }
        if (t == "device-format") {
            return found(setDeviceStreams(
                uidOf(), channelsFromJson(b.value("inputStreams", json::Value::array())),
                channelsFromJson(b.value("outputStreams", json::Value::array()))));
        }
        if (t == "device-sample-jump")
            return found(jumpSampleTime(uidOf(), b.value("frames", std::int64_t{0})));
        if (t == "callback-stop") return found(setCallbacksStopped(uidOf(), true));
        if (t == "callback-resume") return found(setCallbacksStopped(uidOf(), false));
        if (t == "process-start") {
            if (auto r = need("pid"); !r) return r;
            SimProcess p;
            p.pid = b["pid"].get<std::int32_t>();
            p.bundleId = b.value("bundleId", std::string());
            p.name = b.value("name", std::string());
            p.runningInput = b.value("runningInput", false);
            p.runningOutput = b.value("runningOutput", false);
            p.inputDeviceUIDs = b.value("inputDevices", std::vector<std::string>{});
            p.outputDeviceUIDs = b.value("outputDevices", std::vector<std::string>{});
            p.frontmost = b.value("frontmost", false);
            upsertProcess(p);
            return {};
        }
        if (t == "process-exit") {
            if (auto r = need("pid"); !r) return r;
            return found(removeProcess(b["pid"].get<std::int32_t>()));
        }
        if (t == "process-input" || t == "process-output") {
            if (auto r = need("pid"); !r) return r;
            std::optional<std::vector<std::string>> devices;
            if (b.contains("devices")) devices = b["devices"].get<std::vector<std::string>>();
            bool running = b.value("running", true);
            auto pid = b["pid"].get<std::int32_t>();
            return found(t == "process-input" ? setProcessRunningInput(pid, running, devices)
                                              : setProcessRunningOutput(pid, running, devices));
        }
        if (t == "frontmost") {
            if (auto r = need("pid"); !r) return r;
            return found(setFrontmost(b["pid"].get<std::int32_t>()));
        }
        if (t == "lid") {
            if (b.contains("causesSleep"))
                setLidClosingCausesSleep(b["causesSleep"].is_null()
                                             ? std::nullopt
                                             : std::optional<bool>(b["causesSleep"].get<bool>()));
            setLid(b.value("closed", true));
            return {};
        }
        if (t == "display") {
            setDisplay(b.value("id", 2u), b.value("builtIn", false), b.value("online", true));
            return {};
        }
        if (t == "sleep") {
            sleep();
            return {};
        }
        if (t == "wake") {
            wake(b.value("hostTimeJumpMs", std::int64_t{0}));
            return {};
        }
        if (t == "audio-fail") {
            if (auto r = need("call"); !r) return r;
            CallMatch match{b["call"].get<std::string>(), std::nullopt, std::nullopt};
            if (b.contains("selector")) {
                match.selector = selectorFromJson(b["selector"]);
                if (!match.selector)
                    return std::unexpected(worldError("audio-fail: bad \"selector\""));
            }
            if (b.contains("device")) match.deviceUID = b["device"].get<std::string>();
            failCall(std::move(match), b.value("status", kAudioHardwareUnspecifiedError),
                     b.value("count", 1));
            return {};
        }
        if (t == "audio-hang") {
            if (auto r = need("call"); !r) return r;
            hangCall(b["call"].get<std::string>());
            return {};
        }
        if (t == "audio-release") {
            if (auto r = need("call"); !r) return r;
            releaseCall(b["call"].get<std::string>());
            return {};
        }
    } catch (const json::Value::exception& e) {
        return std::unexpected(worldError(event.type + ": " + e.what()));
    }
    return std::unexpected(worldError("unknown audio event " + event.type));
}

void AudioWorld::attach(ScenarioPlayer& player) {
    for (const char* type : {"default-input",
                             "default-output",
                             "device-add",
                             "device-remove",
                             "device-die",
                             "device-rate",
                             "device-drift",
                             "device-format",
                             "device-sample-jump",
                             "callback-stop",
                             "callback-resume",
                             "process-start",
                             "process-exit",
                             "process-input",
                             "process-output",
                             "frontmost",
                             "lid",
                             "display",
                             "sleep",
                             "wake",
                             "audio-fail",
                             "audio-hang",
                             "audio-release"}) {
        player.on(type, [this](const ScenarioEvent& event) {
            if (auto r = applyEvent(event); !r) {
                journal_.append("scenario-invalid",
                                {{"type", event.type}, {"reason", r.error().description}});
            }
        });
    }
}

}  // namespace zelvar::platform::sim
