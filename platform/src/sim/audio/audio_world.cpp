/*
 * Simulates an audio system whose devices, processes, sound, lid and displays come from a JSON
 * scenario and then change through method calls or timeline events. make() fills the model in
 * dependency order, and shared() builds one world for the process and starts its timeline.
 * Mutators such as setDefaultInput() follow one pattern: change the model under its mutex, collect
 * listener notices, release the lock, post the notices to their queues and append a journal entry.
 * Samples are computed on request for given host times, from a device's own sound plus echo and
 * noise.
 */
#include "zelvar/platform/sim/audio_world.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "world_model.h"
#include "zelvar/platform/real_dispatcher.h"

namespace zelvar::platform::sim {

namespace world_detail {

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
    // Names match exactly, so "USB" is not found. An unlisted name gives nullopt, which
    // addDevice() reports as an error, whereas the listed name "unknown" yields transport 0.
    auto it = kNames.find(name);
    if (it == kNames.end()) return std::nullopt;
    return it->second;
}

// A selector in a scenario: a four-character string or a number.
std::optional<std::uint32_t> selectorFromJson(const json::Value& value) {
    if (value.is_string()) {
        auto text = value.get<std::string>();
        if (text.size() != 4) return std::nullopt;
        char code[5] = {text[0], text[1], text[2], text[3], 0};
        return fourCharCode(code);
    }
    // A non-negative integer is taken as the numeric code. Negative and fractional numbers fall
    // through to nullopt, so -1 and 1.5 are both refused.
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return value.get<std::uint32_t>();
    return std::nullopt;
}

// Each entry is the channel count of one stream. Anything but an array gives no streams, and
// negative or non-numeric entries are dropped without an error, so [2, -1, "x"] becomes [2].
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

}  // namespace world_detail

namespace world_detail {
// Each closure carries its own copy of the address, so the list can be cleared as soon as the
// calls are queued. Listeners run later on their own queues, not inside the change that caused
// them.
void post(std::vector<AudioWorld::Model::Notice>& notices) {
    for (auto& n : notices) {
        n.queue->async([block = n.block, address = n.address] { (*block)(1, &address); });
    }
    notices.clear();
}
}  // namespace world_detail

// --------------------------------------------------------------------------------------------
// Construction

AudioWorld::AudioWorld(Dispatcher& dispatcher, Journal& journal, Options options)
    : dispatcher_(dispatcher), journal_(journal), model_(std::make_shared<Model>()) {
    model_->baseDirectory = std::move(options.baseDirectory);
    model_->meterOwnCpu = options.meterOwnCpu;
    model_->thisPID = static_cast<std::int32_t>(::getpid());
    // Host time at construction becomes second zero for rendered sound: renderLocked() subtracts
    // it from each requested time. hostTime() can be called here because dispatcher_ and model_
    // were set in the initializer list.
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
    // No other code can reach the world until it is returned, so the model is written here without
    // its lock. Holding the lock would not work, since addDevice() and upsertProcess() take it
    // themselves. An early error return destroys the half-built world.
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
            // The scenario's pid replaces the one from getpid(), and thisProcessPID() reports it
            // from then on. Without a "thisProcess" object the real pid stays and no process entry
            // is made for it here.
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
        // A missing key leaves the target as it was, but a value that is not a string or matches
        // no device is an error. This has to come after the devices are added, because it turns a
        // UID into an object ID.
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
        // The system output follows the default output unless the scenario names its own, so the
        // copy must be made before the pick() below.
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
                // An entry here has the same shape as the body of an "audio-fail" event, so
                // applyEvent() parses it and the two cannot drift apart.
                ScenarioEvent event{0, "audio-fail", f};
                if (auto r = world->applyEvent(event); !r) return std::unexpected(r.error());
            }
        }
    }
    const json::Value& power = scenario.section("power");
    if (power.is_object()) {
        std::string lid = power.value("lid", std::string("open"));
        // lidClosed is an optional: "absent" empties it, "closed" makes it true and any other text
        // counts as open.
        if (lid == "absent")
            world->model_->lidClosed.reset();
        else
            world->model_->lidClosed = lid == "closed";
        // There are three cases: an explicit null empties the optional, a boolean sets it, and a
        // missing key keeps the model's initial value.
        if (power.contains("lidClosingCausesSleep")) {
            const auto& v = power["lidClosingCausesSleep"];
            if (v.is_null())
                world->model_->lidCausesSleep.reset();
            else
                world->model_->lidCausesSleep = v.get<bool>();
        }
        if (power.contains("displays") && power["displays"].is_array()) {
            // Displays are keyed by id, so a later entry with the same id replaces an earlier one,
            // and an entry without an id counts as display 1. Each listed display starts online.
            for (const auto& d : power["displays"])
                world->model_->displays[d.value("id", 1u)] = {d.value("builtIn", false), true};
        }
    } else {
        // With no power section the lid is open and one built-in display is online. A power
        // section that lists no displays does not get this default display.
        world->model_->lidClosed = false;
        world->model_->displays[1] = {true, true};
    }
    return world;
}

AudioWorld& AudioWorld::shared() {
    // Built on first use and never freed, and neither is its player. If several threads call
    // shared() at once, one runs this initializer while the others wait for it.
    static AudioWorld* world = [] {
        Journal& journal = Journal::shared();
        auto scenario = Scenario::fromEnvironment();
        Options options;
        // The scenario file's directory becomes the base directory handed to Sound::fromJson(): a
        // scenario at /tmp/demo/run.json gives /tmp/demo.
        if (const char* path = std::getenv(kScenarioEnv); path != nullptr && *path != '\0')
            options.baseDirectory = std::filesystem::path(path).parent_path().string();
        Scenario chosen = scenario ? *scenario : Scenario();
        if (!scenario) {
            journal.append("scenario-invalid", {{"reason", scenario.error().description}});
        }
        // options is copied into the call, so it is still intact for the second attempt. If the
        // chosen scenario is rejected, the reason is journaled and an empty scenario is used
        // instead. The timeline played below is still the chosen one, and its events that name an
        // absent device are journaled as invalid.
        auto made = make(chosen, RealDispatcher::process(), journal, options);
        if (!made) {
            journal.append("scenario-invalid", {{"reason", made.error().description}});
            made = make(Scenario(), RealDispatcher::process(), journal, options);
        }
        AudioWorld* created = made->release();
        auto* player = new ScenarioPlayer(chosen.timeline(), journal);
        // The handlers must be registered before the player starts, or the earliest events would
        // find none.
        created->attach(*player);
        player->start();
        return created;
    }();
    return *world;
}

// --------------------------------------------------------------------------------------------
// Faults, hangs and hooks

void AudioWorld::failCall(CallMatch match, OSStatus status, int count) {
    std::lock_guard lock(model_->mutex);
    if (count == 0) return;
    // Any negative count is stored as -1, so -5 and -1 ask for the same thing, while 0 adds
    // nothing. Faults stay in the order they were added.
    model_->faults.push_back({std::move(match), status, count < 0 ? -1 : count});
}

void AudioWorld::hangCall(std::string call) {
    std::lock_guard lock(model_->mutex);
    // One releaseCall() undoes any number of hangCall() calls for the same name.
    model_->hung.insert(std::move(call));
}

void AudioWorld::releaseCall(const std::string& call) {
    {
        std::lock_guard lock(model_->mutex);
        if (model_->hung.erase(call) == 0) return;
    }
    // The name is erased under the lock before the waiters are woken, so a waiter that checks
    // again finds it gone. Releasing a name that is not hung returns earlier, with no wake-up and
    // no journal entry.
    model_->hangChanged.notify_all();
    journal_.append("audio-call-released", {{"call", call}});
}

void AudioWorld::onCall(std::string call, std::function<void()> hook) {
    std::lock_guard lock(model_->mutex);
    model_->hooks[std::move(call)].push_back(std::move(hook));
}

void AudioWorld::waitUntilHung(const std::string& call) {
    std::unique_lock lock(model_->mutex);
    // Waits with no time limit until some caller is counted as waiting on this call. A name not
    // seen before gets a count of zero from the lookup, which reads as nobody waiting yet.
    model_->hangChanged.wait(lock, [&] { return model_->waitingOnHang[call] > 0; });
}

// --------------------------------------------------------------------------------------------
// Clock and sound

std::uint64_t AudioWorld::hostTime() const {
    // Adds the jump offset to the awake clock: 5 s awake with a 200 ms jump gives 5,200,000,000
    // ns. The offset is atomic, so this can be called with or without the model's mutex held.
    auto awake = dispatcher_.clock().awakeNow().time_since_epoch().count();
    std::int64_t jump = model_ ? model_->hostJumpNs.load() : 0;
    return static_cast<std::uint64_t>(awake + jump);
}

std::int64_t AudioWorld::hostTimeMs() const {
    // Whole milliseconds, rounded down: 1,999,999 ns gives 1.
    return static_cast<std::int64_t>(hostTime() / 1'000'000);
}

namespace world_detail {
// Writes count samples of one channel to out, one for each host time in ns, replacing what was
// there. The caller holds the model's mutex, as signalAt() does. depth counts nested renders and
// bounds the recursion: if A echoes B, B echoes C and C echoes D, then A renders at depth 0, B at
// 1 and C at 2, where D is no longer added.
void renderLocked(const AudioWorld::Model& m, const AudioWorld::Model::Device& d,
                  std::uint32_t channel, const std::uint64_t* ns, std::size_t count, float* out,
                  int depth) {
    if (!d.alive) {
        std::fill_n(out, count, 0.0f);
        return;
    }
    if (d.aggregate) {
        // An aggregate's own sound is not used; it carries the same channel of the default output
        // instead. If the default output is itself an aggregate the calls nest, and at depth 3 the
        // result is silence rather than endless recursion.
        const auto* output = m.device(m.defaultOutput);
        if (output == nullptr || depth > 2) {
            std::fill_n(out, count, 0.0f);
        } else {
            renderLocked(m, *output, channel, ns, count, out, depth + 1);
        }
        return;
    }
    std::vector<double> seconds(count);
    // Both times become doubles before the subtraction, so a time before the epoch gives negative
    // seconds instead of wrapping. With an epoch of 5,000,000,000 ns, a time of 5,500,000,000 ns
    // is 0.5 s.
    for (std::size_t i = 0; i < count; ++i)
        seconds[i] = (static_cast<double>(ns[i]) - static_cast<double>(m.epochHostNs)) / 1e9;
    d.sound.render(channel, seconds.data(), count, out);
    if (d.echo && depth < 2) {
        // The echo's source is looked up by object ID at each render, and when the lookup finds no
        // device the echo is simply left out.
        const auto* output = m.device(d.echo->of);
        auto delayNs = static_cast<std::int64_t>(d.echo->delayMs * 1e6);
        if (output != nullptr) {
            // What the room carries is the mean of the output's channels, heard `delayNs` late;
            // nothing is heard from before the output's time began.
            std::uint32_t outChannels = std::max<std::uint32_t>(1, sum(output->outputStreams));
            std::vector<std::uint64_t> heardAt(count);
            for (std::size_t i = 0; i < count; ++i) {
                // The test is done in signed numbers because an unsigned difference would wrap.
                // With a 20 ms delay, a time of 10 ms comes to -10 ms, so it is stored as 0 and
                // the same test skips it when the echo is added.
                heardAt[i] = static_cast<std::int64_t>(ns[i]) - delayNs > 0
                                 ? ns[i] - static_cast<std::uint64_t>(delayNs)
                                 : 0;
            }
            std::vector<float> mix(count, 0.0f);
            std::vector<float> heard(count);
            // outChannels is at least 1 even for an output with no streams, so the division below
            // is never by zero.
            for (std::uint32_t c = 0; c < outChannels; ++c) {
                renderLocked(m, *output, c, heardAt.data(), count, heard.data(), depth + 1);
                for (std::size_t i = 0; i < count; ++i) mix[i] += heard[i];
            }
            // Two channels at 0.4 and 0.2 make a mix of 0.6; with a gain of 0.5 the echo adds 0.5
            // * 0.6 / 2 = 0.15 to the sample.
            for (std::size_t i = 0; i < count; ++i) {
                if (static_cast<std::int64_t>(ns[i]) - delayNs > 0)
                    out[i] +=
                        static_cast<float>(d.echo->gain) * mix[i] / static_cast<float>(outChannels);
            }
        }
    }
    if (d.noise > 0) {
        for (std::size_t i = 0; i < count; ++i) {
            // The index comes from the time and not from the position in the block, so an instant
            // has the same index however a request is split: 0.5 s at 48000 Hz is index 24000.
            // floor() matters before the epoch, where a plain cast would put -0.5 and 0.5 both at
            // index 0.
            auto index = static_cast<std::int64_t>(std::floor(seconds[i] * d.nominalRate));
            out[i] += static_cast<float>(d.noise) * noiseSample(d.noiseSeed + channel, index);
        }
    }
}

float signalLocked(const AudioWorld::Model& m, const AudioWorld::Model::Device& d,
                   std::uint32_t channel, std::uint64_t ns) {
    float value = 0.0f;
    renderLocked(m, d, channel, &ns, 1, &value);
    return value;
}
}  // namespace world_detail

std::chrono::nanoseconds AudioWorld::ownCpuTime() const {
    // The relaxed load gives the counter's value alone and implies nothing about the rest of the
    // model, so the mutex is not needed.
    return std::chrono::nanoseconds(model_->ownCpuNs.load(std::memory_order_relaxed));
}

float AudioWorld::signalAt(const std::string& uid, std::uint32_t channel,
                           std::uint64_t hostNs) const {
    std::lock_guard lock(model_->mutex);
    const auto* d = model_->deviceByUID(uid);
    // An unknown device reads as 0.0, which a caller cannot tell from silence.
    return d == nullptr ? 0.0f : signalLocked(*model_, *d, channel, hostNs);
}

// --------------------------------------------------------------------------------------------
// Devices and processes

std::expected<AudioObjectID, PlatformError> AudioWorld::addDevice(const json::Value& spec) {
    // The device is put together in a local and enters the model only at emplace(), so a refused
    // spec leaves no device behind, though it may have used up seed numbers.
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
    // Written as !(x > 0) so that NaN is refused along with zero and negative rates. The actual
    // rate defaults to the nominal one, so a device has no drift unless the spec asks for it.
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
    // The UID is the key that the other methods search by, so a second device with the same one is
    // refused.
    if (m.deviceByUID(d.uid) != nullptr)
        return std::unexpected(worldError("device " + d.uid + " already exists"));
    auto sound =
        Sound::fromJson(spec.value("sound", json::Value()), m.baseDirectory, m.seedCounter++);
    if (!sound) return std::unexpected(sound.error());
    d.sound = std::move(*sound);
    // The sound takes one counter value and the noise the next, scaled by 1000 to leave room for
    // the channel number that renderLocked() adds. With the counter at 7, the sound gets 7 and the
    // noise seed is 8000, used as 8000 for channel 0 and 8001 for channel 1.
    d.noiseSeed = m.seedCounter++ * 1000;
    if (spec.contains("echo")) {
        // The source must already be in the model, which is why make() adds devices with an echo
        // last. The new device is not in the model yet, so it cannot name itself.
        const auto& echo = spec["echo"];
        const auto* of = echo.is_object() && echo.contains("of") && echo["of"].is_string()
                             ? m.deviceByUID(echo["of"].get<std::string>())
                             : nullptr;
        if (of == nullptr)
            return std::unexpected(worldError("device " + d.uid + ": \"echo\" names no device"));
        d.echo = Model::Echo{of->id, of->uid, echo.value("delayMs", 0.0), echo.value("gain", 0.0)};
    }
    // Devices, streams and processes draw their IDs from one counter. With nextID at 10, one input
    // stream and two output streams, the device is 10, the input 11 and the outputs 12 and 13.
    d.id = m.nextID++;
    for (std::size_t i = 0; i < d.inputStreams.size(); ++i) d.inputStreamIDs.push_back(m.nextID++);
    for (std::size_t i = 0; i < d.outputStreams.size(); ++i)
        d.outputStreamIDs.push_back(m.nextID++);
    // Both values are copied out because d is moved into the map next, while the journal entry and
    // the return value still need them.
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
    // Fresh IDs are given even if the layout is the same as before, so stream IDs read earlier no
    // longer belong to this device. The ID lists must stay parallel to the channel lists, entry
    // for entry.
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
        std::unique_lock lock(model_->mutex);
        Model& m = *model_;
        auto* d = m.deviceByUID(uid);
        if (d == nullptr) return false;
        // The states are copied out first so that the loop does not walk the device's own table
        // while procs are being deactivated. deactivateProc() is handed the lock object, so
        // afterwards d is not relied on: the device is looked up again, and if it is gone the call
        // returns false.
        std::vector<std::shared_ptr<Model::ProcState>> states;
        for (auto& [procID, p] : d->procs) states.push_back(p.state);
        for (auto& state : states) deactivateProc(m, lock, state);
        if ((d = m.deviceByUID(uid)) == nullptr) return false;
        // The ID is kept because the erase() below destroys *d; after that only id and uid may be
        // used.
        AudioObjectID id = d->id;
        d->alive = false;
        d->tickGeneration++;
        d->ticking = false;
        m.collect(notices, id, kAudioDevicePropertyDeviceIsAlive);
        m.devices.erase(id);
        // Aggregates clocked by the removed device die with it.
        for (auto& [aid, a] : m.devices) {
            // These aggregates stay in the map as dead devices, which renderLocked() renders as
            // silence. The alive test keeps one that is already dead from being announced again.
            if (a.aggregate && a.mainSubDeviceUID == uid && a.alive) {
                a.alive = false;
                a.tickGeneration++;
                a.ticking = false;
                m.collect(notices, aid, kAudioDevicePropertyDeviceIsAlive);
            }
        }
        // A default role held by the removed device is set to 0 and no other device is promoted.
        // The notices below go out for all three roles, whether or not they changed.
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
        // Unlike in removeDevice(), the device keeps its place in the map, its ID and any default
        // role it holds. The flag is cleared before updateTicking() so that the call is given a
        // device already marked dead.
        d->alive = false;
        updateTicking(*this, model_, *d, dispatcher_);
        model_->collect(notices, d->id, kAudioDevicePropertyDeviceIsAlive);
        // Aggregates clocked by the dead device die with it.
        for (auto& [aid, a] : model_->devices) {
            if (a.aggregate && a.mainSubDeviceUID == uid && a.alive) {
                a.alive = false;
                updateTicking(*this, model_, a, dispatcher_);
                model_->collect(notices, aid, kAudioDevicePropertyDeviceIsAlive);
            }
        }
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
        // Both rates are set, so a drift made with setDeviceActualRate() ends here: a device at
        // 48000 nominal and 47990 actual that is set to 44100 has 44100 for both.
        d->nominalRate = rate;
        d->actualRate = rate;
        if (d->ticking) updateTicking(*this, model_, *d, dispatcher_);
        model_->collect(notices, d->id, kAudioDevicePropertyNominalSampleRate);
        model_->collect(notices, d->id, kAudioDevicePropertyActualSampleRate);
        for (auto& [aid, a] : model_->devices) {
            // An aggregate is clocked by its main sub-device, so it has to take on the new rate
            // too.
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
        // The nominal rate stays as it was, and the gap between the two is the drift: 47990
        // against a nominal 48000 runs 10 frames short each second.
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
    // The journal fields are filled in first because both lists are moved into the device below.
    json::OrderedValue fields;
    fields["uid"] = uid;
    fields["inputStreams"] = inputStreams;
    fields["outputStreams"] = outputStreams;
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->deviceByUID(uid);
        if (d == nullptr) return false;
        setStreams(*model_, *d, std::move(inputStreams), std::move(outputStreams));
        // Listeners are told about both directions, even if only one list differs from before.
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
    // A negative count moves the device's sample time back. This change posts no notice and writes
    // no journal entry.
    d->sampleTime += frames;
    return true;
}

bool AudioWorld::setDeviceBufferFrames(const std::string& uid, std::uint32_t frames) {
    // Zero is refused here just as in addDevice(), so neither of them can leave a device with an
    // empty buffer.
    if (frames == 0) return false;
    std::vector<Model::Notice> notices;
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->deviceByUID(uid);
        if (d == nullptr) return false;
        d->bufferFrames = frames;
        if (d->ticking) updateTicking(*this, model_, *d, dispatcher_);
        model_->collect(notices, d->id, kAudioDevicePropertyBufferFrameSize);
    }
    post(notices);
    journal_.append("audio-device-buffer-frames", {{"uid", uid}, {"frames", frames}});
    return true;
}

bool AudioWorld::setCallbacksStopped(const std::string& uid, bool stopped) {
    {
        std::lock_guard lock(model_->mutex);
        auto* d = model_->deviceByUID(uid);
        if (d == nullptr) return false;
        // Only the flag changes: the device stays alive, its ticking state is left alone and no
        // listener is told.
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
        // The notice below is collected even when the device already held this role.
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
        // The system output moves along with the default output, so a separate system output
        // chosen in the scenario lasts only until this method succeeds.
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
        // The pid is the key. A new process gets an object ID and a notice about the process list.
        // A known one keeps its ID, has its whole info replaced, and gets notices for its own
        // properties whether or not they changed.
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
        // Keeps at most one process frontmost: marking pid 200 clears the flag on pid 100. An
        // update that arrives with the flag off moves it to nobody else, so there may be none.
        if (process.frontmost) {
            for (auto& [pid, p] : model_->processes)
                if (pid != process.pid) p.info.frontmost = false;
        }
        // The affected devices are not worked out from the process's UID lists; listeners on every
        // device are told instead.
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
        // The erase doubles as the existence test, so an unknown pid returns false before any
        // notice or journal entry.
        if (model_->processes.erase(pid) == 0) return false;
        model_->collect(notices, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    }
    post(notices);
    journal_.append("audio-process", {{"pid", pid}, {"exited", true}});
    return true;
}

bool AudioWorld::changeProcess(std::int32_t pid, const std::function<void(SimProcess&)>& change) {
    std::optional<SimProcess> info;
    {
        std::lock_guard lock(model_->mutex);
        auto it = model_->processes.find(pid);
        if (it == model_->processes.end()) return false;
        info = it->second.info;
    }
    // The callback edits a copy with the lock released, because upsertProcess() locks the same
    // mutex to store the result. Going through upsertProcess() also gives each change its notices
    // and journal entry.
    change(*info);
    upsertProcess(*info);
    return true;
}

bool AudioWorld::setProcessRunningInput(std::int32_t pid, bool running,
                                        std::optional<std::vector<std::string>> devices) {
    return changeProcess(pid, [&](SimProcess& process) {
        process.runningInput = running;
        // Without a value the earlier device list stays, while an empty list given explicitly
        // replaces it with none.
        if (devices) process.inputDeviceUIDs = *devices;
    });
}

bool AudioWorld::setProcessRunningOutput(std::int32_t pid, bool running,
                                         std::optional<std::vector<std::string>> devices) {
    return changeProcess(pid, [&](SimProcess& process) {
        process.runningOutput = running;
        if (devices) process.outputDeviceUIDs = *devices;
    });
}

bool AudioWorld::setFrontmost(std::int32_t pid) {
    // Only this process is marked here; upsertProcess() then takes the flag away from all the
    // others.
    return changeProcess(pid, [](SimProcess& process) { process.frontmost = true; });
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
    // All the numbers are read under one lock, so they belong to the same moment. IO procs are
    // summed over every device, aggregates included, and the running ones are those in
    // startedProcs.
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
// Timeline

std::expected<void, PlatformError> AudioWorld::applyEvent(const ScenarioEvent& event) {
    // Picks a method by event type and builds its arguments from the body. It serves the timeline
    // through attach() and make() for the initial faults. A type that matches no branch reaches
    // the error at the end.
    const json::Value& b = event.body;
    // Tests only that the key is there; a value of the wrong type shows up as a JSON exception,
    // which is caught below.
    auto need = [&](const char* key) -> std::expected<void, PlatformError> {
        if (!b.contains(key))
            return std::unexpected(worldError(event.type + " needs \"" + key + "\""));
        return {};
    };
    auto uidOf = [&]() { return b.value("uid", std::string()); };
    // Any false result gets this same message, so it also appears when a method refused the value
    // and not the name.
    auto found = [&](bool ok) -> std::expected<void, PlatformError> {
        if (!ok) return std::unexpected(worldError(event.type + ": no such device or process"));
        return {};
    };
    // A wrongly typed field, such as "pid": "x", throws while it is read. The catch turns that
    // into an ordinary error result, so callers have one kind of failure to handle.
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
            // A missing list means no streams in that direction, not unchanged ones: a body with
            // only "outputStreams": [2] takes all inputs away.
            return found(setDeviceStreams(
                uidOf(), channelsFromJson(b.value("inputStreams", json::Value::array())),
                channelsFromJson(b.value("outputStreams", json::Value::array()))));
        }
        // A missing "frames" is read as 0, which the method refuses, so the field is in effect
        // required.
        if (t == "device-buffer-frames")
            return found(setDeviceBufferFrames(uidOf(), b.value("frames", 0u)));
        if (t == "device-sample-jump")
            return found(jumpSampleTime(uidOf(), b.value("frames", std::int64_t{0})));
        if (t == "callback-stop") return found(setCallbacksStopped(uidOf(), true));
        if (t == "callback-resume") return found(setCallbacksStopped(uidOf(), false));
        if (t == "process-start") {
            if (auto r = need("pid"); !r) return r;
            // If the pid is already known, upsertProcess() replaces its info, so each field left
            // out of the event goes back to the default given here.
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
            // Left empty when the event has no "devices", which keeps the process's present list.
            // "running" defaults to true, so an event with only a pid turns that direction on.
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
            // Applied before setLid() so that the lid moves under the new setting. An explicit
            // null passes nullopt, while a missing key leaves the setting alone.
            if (b.contains("causesSleep"))
                setLidClosingCausesSleep(b["causesSleep"].is_null()
                                             ? std::nullopt
                                             : std::optional<bool>(b["causesSleep"].get<bool>()));
            setLid(b.value("closed", true));
            return {};
        }
        if (t == "display") {
            // An event with no fields brings display 2 online as an external one, which keeps it
            // apart from display 1, the built-in one that make() sets up by default.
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
                // A selector that is present but unreadable, such as the three-letter "abc", is
                // refused. If it were let through, the empty field would look the same as no
                // selector given.
                match.selector = selectorFromJson(b["selector"]);
                if (!match.selector)
                    return std::unexpected(worldError("audio-fail: bad \"selector\""));
            }
            if (b.contains("device")) match.deviceUID = b["device"].get<std::string>();
            // Without these fields the fault has the unspecified hardware error as its status and
            // a count of 1.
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
    // The names must match the branches of applyEvent(): a type handled there but left out of this
    // list would get no handler from here.
    for (const char* type : {"default-input",
                             "default-output",
                             "device-add",
                             "device-remove",
                             "device-die",
                             "device-rate",
                             "device-drift",
                             "device-format",
                             "device-sample-jump",
                             "device-buffer-frames",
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
        // The handler captures this, so the world must outlive the player; in shown use, shared()
        // frees neither of them. A failed event is journaled with its type and reason and is not
        // passed on as an error to the player.
        player.on(type, [this](const ScenarioEvent& event) {
            if (auto r = applyEvent(event); !r) {
                journal_.append("scenario-invalid",
                                {{"type", event.type}, {"reason", r.error().description}});
            }
        });
    }
}

}  // namespace zelvar::platform::sim
