/*
 * Drives the simulated audio hardware: a timer chain per device renders one block of samples at a
 * time and hands it to the started I/O procs and the running output units. Each tick takes a
 * snapshot under the model's mutex, queues the next tick, then calls clients with the mutex
 * released. Procs get their samples pushed as a buffer list on their own queue, while a unit's
 * input callback runs on the tick's thread and pulls them through unitRender. Start and stop calls
 * edit the device's sets of running clients and let updateTicking restart or end the chain. A stop
 * waits on callbackDone, which releases the mutex, so devices and units are looked up again
 * afterwards.
 */
#include <time.h>

#include <cmath>
#include <cstring>

#include "world_model.h"

namespace zelvar::platform::sim {

// --------------------------------------------------------------------------------------------
// Device ticking

namespace {
// Everything one tick needs after it lets go of the model's mutex. The entries are copies, so a
// proc or unit removed in the meantime leaves nothing dangling here.
struct TickWork {
    struct ProcCall {
        std::shared_ptr<DispatchQueue> queue;
        AudioDeviceIOBlock block;
        // Shared with the device's proc entry, so a block still queued can read its active flag
        // after that entry has been erased.
        std::shared_ptr<AudioWorld::Model::ProcState> state;
    };
    struct UnitCall {
        AudioUnit unit;
        AURenderCallbackStruct callback;
    };
    std::vector<ProcCall> procs;
    std::vector<UnitCall> units;
    // Shared because proc blocks run on their own queues and may outlast the tick that rendered
    // the samples.
    std::shared_ptr<AudioWorld::Model::Cycle> cycle;
    AudioTimeStamp stamp;
    bool interleaved = false;
};

// Counts the calling thread's CPU time from construction to stop() (or the end of the scope) as
// the world's own, when the world is metered.
class OwnCpuSpan {
public:
    // Without metering the model pointer stays null and the clock is not read at all. The start
    // time depends on model_, so model_ must stay declared before startNs_.
    explicit OwnCpuSpan(AudioWorld::Model& m)
        : model_(m.meterOwnCpu ? &m : nullptr), startNs_(model_ ? threadCpuNs() : 0) {}
    // A copy would add the same stretch of time twice when both objects are destroyed.
    OwnCpuSpan(const OwnCpuSpan&) = delete;
    OwnCpuSpan& operator=(const OwnCpuSpan&) = delete;
    ~OwnCpuSpan() { stop(); }
    void stop() {
        // Makes a second stop harmless: after an explicit stop() the destructor finds null and
        // adds nothing.
        if (model_ == nullptr) return;
        // Several threads may add at once. Relaxed order is enough because the counter is a plain
        // sum that orders no other data.
        model_->ownCpuNs.fetch_add(threadCpuNs() - startNs_, std::memory_order_relaxed);
        model_ = nullptr;
    }

private:
    static std::int64_t threadCpuNs() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        // Whole seconds become nanoseconds in 64 bits: 2 s and 5 ns give 2,000,000,005.
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }
    AudioWorld::Model* model_;
    std::int64_t startNs_;
};
}  // namespace

void world_detail::deactivateProc(AudioWorld::Model& m, std::unique_lock<std::mutex>& lock,
                                  const std::shared_ptr<AudioWorld::Model::ProcState>& state) {
    // Cleared before the wait, so a block that is queued but has not begun sees it under the same
    // mutex and returns without calling the client.
    state->active = false;
    // The wait releases the mutex, so callers must look up their device again afterwards. The
    // thread test lets a block stop its own proc; without it the block would wait for itself to
    // finish.
    m.callbackDone.wait(
        lock, [&] { return state->inFlight == 0 || state->thread == std::this_thread::get_id(); });
}

// Starts or stops the device's tick chain after its running state may have changed. Lock held.
static void scheduleTick(const std::shared_ptr<AudioWorld::Model>& m, AudioWorld::Model::Device& d);

// Performs one cycle of a device: checks that the tick is still current, renders the block, queues
// the next tick, then delivers to procs and units. The generation is the one the device had when
// this tick was scheduled.
static void runTick(const std::shared_ptr<AudioWorld::Model>& shared, AudioObjectID id,
                    std::uint64_t generation) {
    AudioWorld::Model& m = *shared;
    // The cycle's samples and their hand-over are the world's; the unit callbacks are not.
    OwnCpuSpan own(m);
    TickWork work;
    {
        std::lock_guard lock(m.mutex);
        auto* d = m.device(id);
        // A tick left over from an earlier chain carries an old generation and ends here, so a
        // restart cannot leave two chains running on one device.
        if (d == nullptr || d->tickGeneration != generation || !d->ticking) return;
        // Returning before scheduleTick ends the chain. It takes a later updateTicking to start it
        // again.
        if (m.asleep || !d->alive) {
            d->ticking = false;
            return;
        }
        std::uint32_t frames = d->bufferFrames;
        double rate = d->actualRate > 0 ? d->actualRate : d->nominalRate;
        // Host time of the block's first frame, worked out from all frames since the anchor so
        // that rounding does not add up from block to block. At 48000 Hz, 512 frames after the
        // anchor gives 10,666,666 ns and 1024 gives 21,333,333 ns.
        std::uint64_t firstNs =
            d->anchorHostNs +
            static_cast<std::uint64_t>(static_cast<double>(d->framesSinceAnchor) * 1e9 / rate);
        // The stamp describes the first frame of this block, so it is filled in before the
        // counters move on.
        work.stamp.mSampleTime = static_cast<double>(d->sampleTime);
        work.stamp.mHostTime = firstNs;
        // Ratio of the real to the nominal rate: a device running at 48048 Hz with a nominal 48000
        // Hz reports 1.001.
        work.stamp.mRateScalar = rate / d->nominalRate;
        work.stamp.mFlags = (d->sampleTimeValid ? kAudioTimeStampSampleTimeValid : 0) |
                            (d->hostTimeValid ? kAudioTimeStampHostTimeValid : 0) |
                            kAudioTimeStampRateScalarValid;
        // The sample time carries on across restarts of the chain, whereas framesSinceAnchor goes
        // back to zero in updateTicking.
        d->sampleTime += frames;
        d->framesSinceAnchor += frames;
        // Must come after framesSinceAnchor has advanced, because the next due time is computed
        // from it.
        scheduleTick(shared, *d);
        // With callbacks stopped the device's clock keeps running, since the counters and the next
        // tick are already taken care of, but no client gets samples.
        if (d->callbacksStopped) return;
        // An aggregate delivers two channels, matching the stream that createAggregateDevice gives
        // it. A device with no input streams still gets one, so a cycle has at least one channel
        // and unitRender can rely on that.
        std::uint32_t channels = d->aggregate ? 2 : std::max<std::uint32_t>(1, d->inputChannels());
        // A new cycle for each tick, since blocks queued by earlier ticks may still be reading
        // theirs.
        work.cycle = std::make_shared<AudioWorld::Model::Cycle>();
        work.cycle->frames = frames;
        work.cycle->channels.assign(channels, std::vector<float>(frames));
        // One host time per frame, shared by the channels so that they are sampled at the same
        // instants.
        std::vector<std::uint64_t> times(frames);
        for (std::uint32_t i = 0; i < frames; ++i)
            times[i] = firstNs + static_cast<std::uint64_t>(static_cast<double>(i) * 1e9 / rate);
        for (std::uint32_t c = 0; c < channels; ++c)
            renderLocked(m, *d, c, times.data(), frames, work.cycle->channels[c].data());
        for (auto procID : d->startedProcs) {
            auto it = d->procs.find(procID);
            if (it != d->procs.end())
                work.procs.push_back({it->second.queue, it->second.block, it->second.state});
        }
        for (auto unitID : d->runningUnits) {
            auto it = m.units.find(unitID);
            // The callback is copied, so a new one set through unitSetProperty takes effect from
            // the next tick's snapshot.
            if (it != m.units.end() && it->second.callback.inputProc != nullptr)
                work.units.push_back({unitID, it->second.callback});
        }
        work.interleaved = d->aggregate && m.tapInterleaved;
    }
    for (auto& call : work.procs) {
        auto cycle = work.cycle;
        auto stamp = work.stamp;
        bool interleaved = work.interleaved;
        // The block holds the world weakly, so work waiting in a client's queue does not keep the
        // world alive. Everything else is captured by value because this tick may be over when the
        // block runs.
        call.queue->async([weak = std::weak_ptr<AudioWorld::Model>(shared), cycle, stamp,
                           interleaved, block = call.block, state = call.state] {
            auto model = weak.lock();
            if (!model) return;
            // The CPU clock is per thread and this block may run on another one, so it needs a
            // span of its own.
            OwnCpuSpan own(*model);
            {
                std::lock_guard lock(model->mutex);
                // The active test and the inFlight count share one critical section. A stop
                // therefore either makes this block return here or sees it counted and waits for
                // it.
                if (!state->active) return;
                state->inFlight++;
                state->thread = std::this_thread::get_id();
            }
            auto channels = static_cast<std::uint32_t>(cycle->channels.size());
            std::uint32_t buffers = interleaved ? 1 : channels;
            // The buffer list ends in a variable number of buffers, so it is built in byte storage
            // sized for the count in use.
            std::vector<std::byte> storage(audioBufferListByteSize(buffers));
            auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
            std::vector<std::vector<float>> data;
            if (interleaved) {
                data.emplace_back(static_cast<std::size_t>(cycle->frames) * channels);
                // Samples of one frame sit side by side: with two channels, frame 3 of channel 1
                // lands at index 3 * 2 + 1 = 7.
                for (std::uint32_t i = 0; i < cycle->frames; ++i)
                    for (std::uint32_t c = 0; c < channels; ++c)
                        data[0][i * channels + c] = cycle->channels[c][i];
            } else {
                // Copied because the client receives writable pointers, while the cycle is shared
                // with the other procs and units.
                data = cycle->channels;
            }
            list->mNumberBuffers = buffers;
            for (std::uint32_t b = 0; b < buffers; ++b) {
                list->mBuffers[b].mNumberChannels = interleaved ? channels : 1;
                // Four bytes per float sample: 512 interleaved stereo frames are 1024 samples, or
                // 4096 bytes.
                list->mBuffers[b].mDataByteSize = static_cast<std::uint32_t>(data[b].size() * 4);
                list->mBuffers[b].mData = data[b].data();
            }
            // Ends the metering before the client's block, whose time is not the world's.
            own.stop();
            // One stamp serves as the current, input and output time, and there is no output
            // buffer list. The mutex is not held, so the block may call back into the world.
            block(&stamp, list, &stamp, nullptr, &stamp);
            {
                // The count changes under the mutex that waiters hold while testing it, so a stop
                // cannot miss the notification that follows.
                std::lock_guard lock(model->mutex);
                state->inFlight--;
            }
            model->callbackDone.notify_all();
        });
    }
    own.stop();
    for (auto& call : work.units) {
        {
            std::lock_guard lock(m.mutex);
            auto it = m.units.find(call.unit);
            // The unit may have been stopped or disposed since the snapshot, or by the callback of
            // a unit earlier in this loop.
            if (it == m.units.end() || !it->second.running) continue;
            // Makes the samples available to unitRender for the length of the callback.
            it->second.cycle = work.cycle;
            it->second.callbacksInFlight++;
            it->second.callbackThread = std::this_thread::get_id();
        }
        AudioUnitRenderActionFlags flags = 0;
        // Announces input on bus 1 without a buffer list; the client is expected to fetch the
        // samples itself by calling unitRender.
        call.callback.inputProc(call.callback.inputProcRefCon, &flags, &work.stamp, 1,
                                work.cycle->frames, nullptr);
        {
            // Looked up again because the callback may have disposed its own unit, which does not
            // wait when it comes from this thread.
            std::lock_guard lock(m.mutex);
            auto it = m.units.find(call.unit);
            if (it != m.units.end()) {
                // From here on unitRender refuses the unit until its next callback.
                it->second.cycle.reset();
                it->second.callbacksInFlight--;
            }
        }
        // Sent even when the unit is gone, since a waiter also accepts a missing unit as done.
        m.callbackDone.notify_all();
    }
}

static void scheduleTick(const std::shared_ptr<AudioWorld::Model>& m,
                         AudioWorld::Model::Device& d) {
    double rate = d.actualRate > 0 ? d.actualRate : d.nominalRate;
    // A block falls due when its last frame has elapsed. The deadline counts from the anchor, not
    // from the current time, so a late tick does not push back later ones. With 512 frames at
    // 48000 Hz the ticks come about 10.67 ms and 21.33 ms after the anchor.
    auto due = d.anchorAwake +
               std::chrono::nanoseconds(static_cast<std::int64_t>(
                   static_cast<double>(d.framesSinceAnchor + d.bufferFrames) * 1e9 / rate));
    AudioObjectID id = d.id;
    std::uint64_t generation = d.tickGeneration;
    // Captures the device's ID instead of a reference, because the device may be erased before the
    // tick is due.
    d.ioQueue->asyncAt(due, [weak = std::weak_ptr<AudioWorld::Model>(m), id, generation] {
        if (auto model = weak.lock()) runTick(model, id, generation);
    });
}

void world_detail::updateTicking(AudioWorld& world,
                                 const std::shared_ptr<AudioWorld::Model>& shared,
                                 AudioWorld::Model::Device& d, Dispatcher& dispatcher) {
    AudioWorld::Model& m = *shared;
    bool shouldTick = d.running() && d.alive && !m.asleep;
    // Raised on every call, even one that stops the device, so that a tick already queued is
    // recognized as stale.
    d.tickGeneration++;
    d.ticking = shouldTick;
    if (!shouldTick) return;
    // Created on the first start and kept for later ones. Being serial, it keeps two ticks of one
    // device from overlapping.
    if (!d.ioQueue) d.ioQueue = dispatcher.makeSerialQueue("sim.audio.io." + d.uid);
    // The same moment is read on two clocks: the awake clock decides when ticks fire, and the host
    // time goes into the stamps.
    d.anchorAwake = dispatcher.now();
    d.anchorHostNs = world.hostTime();
    d.framesSinceAnchor = 0;
    scheduleTick(shared, d);
}

// --------------------------------------------------------------------------------------------
// Taps, aggregate devices and I/O procs

OSStatus AudioWorld::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
    // The gate locks the model's mutex itself, so here and in the calls below it must run before
    // the mutex is taken.
    if (auto s = Gate{*model_, journal_}.pass("AudioHardwareCreateProcessTap", std::nullopt, 0))
        return s;
    AudioObjectID id;
    // This identifier is what a later createAggregateDevice call uses to find the tap.
    std::string uuid = description.uuid.empty() ? audio::makeUUIDString() : description.uuid;
    {
        std::lock_guard lock(model_->mutex);
        id = model_->nextID++;
        model_->taps[id] = {id, description, uuid};
    }
    *outTap = id;
    // The journal is written after the mutex is released, as in the other calls here.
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

// Builds a device that delivers the input of process taps, timed like an existing main device.
// Every check comes before the insertion, so a failed call adds no device.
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
        // UIDs must be unique, because deviceByUID returns the first match.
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
                // One unknown tap fails the whole call; a partial tap list is not accepted.
                if (found == m.taps.end()) return kAudioHardwareBadObjectError;
                taps.push_back(found->first);
            }
        }
        Model::Device d;
        d.id = m.nextID++;
        d.uid = uid;
        d.name = description.value(k::kName, uid);
        d.transport = kAudioDeviceTransportTypeAggregate;
        // The actual rate is set to the main device's nominal rate, so the aggregate starts with a
        // rate scalar of 1.
        d.nominalRate = d.actualRate = main->nominalRate;
        d.bufferFrames = main->bufferFrames;
        d.aggregate = true;
        d.mainSubDeviceUID = mainUID;
        d.taps = taps;
        // One input stream of two channels, the count that runTick renders for an aggregate.
        d.inputStreams = {2};
        // Saved first, since the device is moved into the map on the next line.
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
        std::unique_lock lock(model_->mutex);
        auto* d = model_->device(device);
        if (d == nullptr || !d->aggregate) return kAudioHardwareBadObjectError;
        std::vector<std::shared_ptr<Model::ProcState>> states;
        // Collected up front because each wait below releases the mutex, and another thread could
        // change the proc map during the loop.
        for (auto& [id, p] : d->procs) states.push_back(p.state);
        for (auto& state : states) deactivateProc(*model_, lock, state);
        // Another thread may have destroyed the device during the waits. That counts as success,
        // and the thread that erased it writes the journal entry.
        if ((d = model_->device(device)) == nullptr) return kAudioHardwareNoError;
        // Counts procs the client had not destroyed before the device; they are journaled below.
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
        // The proc gets a fresh state that is inactive, so nothing is delivered until deviceStart.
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
        std::unique_lock lock(model_->mutex);
        auto* d = model_->device(device);
        if (d == nullptr) return kAudioHardwareBadDeviceError;
        auto it = d->procs.find(proc);
        if (it == d->procs.end()) return kAudioHardwareIllegalOperationError;
        deactivateProc(*model_, lock, it->second.state);
        // The wait may have let another thread remove the device, and its procs went with it.
        if ((d = model_->device(device)) != nullptr) {
            d->procs.erase(proc);
            // A proc that was not started leaves the chain alone. Removing a started one
            // re-anchors the chain if other clients remain and stops it otherwise.
            if (d->startedProcs.erase(proc) > 0) updateTicking(*this, model_, *d, dispatcher_);
        }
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
        // Read before the insertion, after which the device counts as running in any case.
        bool wasRunning = d->running();
        // Starting a proc twice succeeds and changes nothing, so the second call is not journaled.
        if (!d->startedProcs.insert(proc).second) return kAudioHardwareNoError;
        d->procs[proc].state->active = true;
        // Only the first client starts the chain. A later one joins at the next tick, and the
        // timing of those already running is undisturbed.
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
        std::unique_lock lock(model_->mutex);
        auto* d = model_->device(device);
        if (d == nullptr) return kAudioHardwareBadDeviceError;
        // Stopping a proc that is not started is not an error.
        if (!d->startedProcs.contains(proc)) return kAudioHardwareNoError;
        deactivateProc(*model_, lock, d->procs[proc].state);
        if ((d = model_->device(device)) == nullptr) return kAudioHardwareNoError;
        // Of two threads stopping the same proc, the one whose erase succeeds goes on to update
        // the chain and write the journal.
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
    // This call returns a component and not a status, so an injected fault shows up as nothing
    // found.
    if (Gate{*model_, journal_}.pass("AudioComponentFindNext", std::nullopt, 0) != 0) return 0;
    // There is a single component, so a search continuing after a previous result has nothing more
    // to give.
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
    // A new unit has output enabled and input disabled, hence the default output. Enabling I/O or
    // choosing a device can change this later.
    unit.device = model_->defaultOutput;
    model_->units[unit.id] = unit;
    *outUnit = unit.id;
    return kAudioHardwareNoError;
}

namespace {
// A stopped unit's callback never runs after the stop returns: wait for one in flight, unless
// the stop comes from inside that callback.
void waitForUnitCallback(AudioWorld::Model& m, std::unique_lock<std::mutex>& lock, AudioUnit unit) {
    // The unit is looked up at each wake-up because it can be disposed while the mutex is
    // released.
    m.callbackDone.wait(lock, [&] {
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
            // Cleared before the wait, so a tick that has this unit in its snapshot skips it
            // instead of starting another callback.
            model_->units[unit].running = false;
            waitForUnitCallback(*model_, lock, unit);
        }
        // The unit may have been disposed elsewhere during the wait, so an iterator from before it
        // could not be used.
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
// The format in which the unit's device supplies samples: separate 32-bit float buffers, one per
// channel.
AudioStreamBasicDescription deviceSideFormat(const AudioWorld::Model::Device& d) {
    AudioStreamBasicDescription asbd;
    asbd.sampleRate = d.nominalRate;
    asbd.formatID = media::formats::kLinearPCM;
    asbd.formatFlags = media::pcm_flags::kIsFloat | media::pcm_flags::kIsPacked |
                       media::pcm_flags::kIsNonInterleaved;
    // In a non-interleaved format the frame size covers one channel, so it is 4 bytes whatever the
    // channel count.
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
            // Input and output can be switched only before the unit is initialized.
            if (size < 4 || u.initialized) return kAudioUnitErr_InvalidParameter;
            std::uint32_t value;
            std::memcpy(&value, data, 4);
            // Element 1 is the input side and element 0 the output side; other pairings of scope
            // and element are refused.
            if (scope == kAudioUnitScope_Input && element == 1)
                u.inputEnabled = value != 0;
            else if (scope == kAudioUnitScope_Output && element == 0)
                u.outputEnabled = value != 0;
            else
                return kAudioUnitErr_InvalidParameter;
            // Until the client picks a device, the unit follows its enabled sides. Enabling input
            // alone leaves it on the default output, because output starts enabled; switching
            // output off as well moves it to the default input.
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
            // Depends on the order of calls: once input is enabled, a device without input
            // channels is refused.
            if (u.inputEnabled && d->inputChannels() == 0) return kAudioUnitErr_InvalidParameter;
            if (u.running) return kAudioUnitErr_CannotDoInCurrentContext;
            u.device = device;
            // Keeps later EnableIO calls from replacing the client's choice with a default.
            u.deviceChosen = true;
            return kAudioHardwareNoError;
        }
        case kAudioUnitProperty_StreamFormat: {
            if (size < sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidParameter;
            // Only the client side of the input element can be set; its device side follows the
            // device.
            if (!(scope == kAudioUnitScope_Output && element == 1))
                return kAudioUnitErr_InvalidProperty;
            AudioStreamBasicDescription asbd;
            std::memcpy(&asbd, data, sizeof asbd);
            // Rejects formats that AudioFormat cannot represent, because unitRender needs one to
            // lay out the samples.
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
    // On entry *ioSize is the room in outData, and on success it becomes the size written. If the
    // room is too small, neither is touched.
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
            // The input scope of element 1 is the device side, which is derived from the current
            // device on every query.
            if (scope == kAudioUnitScope_Input && element == 1) {
                const auto* d = model_->device(u.device);
                if (d == nullptr) return kAudioUnitErr_NoConnection;
                auto asbd = deviceSideFormat(*d);
                return put(&asbd, sizeof asbd);
            }
            // The output scope of element 1 is the client side: the format the client set, or the
            // device's own until then.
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
    // The chosen device may have disappeared since it was set.
    if (model_->device(it->second.device) == nullptr) return kAudioUnitErr_NoConnection;
    it->second.initialized = true;
    return kAudioHardwareNoError;
}

OSStatus AudioWorld::unitUninitialize(AudioUnit unit) {
    std::lock_guard lock(model_->mutex);
    auto it = model_->units.find(unit);
    if (it == model_->units.end()) return kAudio_ParamError;
    // Allows EnableIO to be changed again, and outputUnitStart fails until the unit is initialized
    // anew.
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
        // Procs and units count together here, so a unit started on a device that already feeds a
        // proc joins the existing chain.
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
        // Set before the wait, so no new callback begins while the one in flight finishes.
        u.running = false;
        waitForUnitCallback(*model_, lock, unit);
        // The wait released the mutex, and the unit may have been disposed in that time.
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

// Copies the current cycle into the client's buffers in the client's format. It succeeds only
// during the unit's input callback, when runTick has attached a cycle.
OSStatus AudioWorld::unitRender(AudioUnit unit, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                                std::uint32_t bus, std::uint32_t frames, AudioBufferList* ioData) {
    if (auto s = Gate{*model_, journal_}.pass("AudioUnitRender", std::nullopt, 0)) return s;
    std::shared_ptr<Model::Cycle> cycle;
    std::optional<AudioStreamBasicDescription> client;
    {
        std::lock_guard lock(model_->mutex);
        auto it = model_->units.find(unit);
        if (it == model_->units.end()) return kAudio_ParamError;
        // Sharing the cycle lets the copy below run without the mutex, even if the unit lets go of
        // it meanwhile.
        cycle = it->second.cycle;
        client = it->second.clientFormat;
        if (!client) {
            if (const auto* d = model_->device(it->second.device)) client = deviceSideFormat(*d);
        }
    }
    if (!cycle || bus != 1 || ioData == nullptr || !client)
        return kAudioUnitErr_CannotDoInCurrentContext;
    // A cycle has to be fetched whole; there is no partial read or carry-over between cycles.
    if (frames != cycle->frames) return kAudio_ParamError;
    auto format = AudioFormat::fromStreamDescription(*client);
    if (!format) return kAudioDeviceUnsupportedFormatError;
    std::uint32_t channels = format->channelCount();
    if (ioData->mNumberBuffers != format->bufferCount()) return kAudio_ParamError;
    std::uint32_t bytes = frames * format->bytesPerFrame();
    // Every buffer is checked before the first sample is written, so a rejected call leaves the
    // client's memory untouched.
    for (std::uint32_t b = 0; b < ioData->mNumberBuffers; ++b) {
        if (ioData->mBuffers[b].mData == nullptr || ioData->mBuffers[b].mDataByteSize < bytes)
            return kAudio_ParamError;
    }
    // Client channels beyond those in the cycle repeat its last one: a stereo client on a mono
    // device gets channel 0 twice.
    auto source = [&](std::uint32_t c) -> const std::vector<float>& {
        return cycle->channels[std::min<std::size_t>(c, cycle->channels.size() - 1)];
    };
    for (std::uint32_t c = 0; c < channels; ++c) {
        const auto& in = source(c);
        for (std::uint32_t i = 0; i < frames; ++i) {
            std::uint32_t buffer = format->isInterleaved() ? 0 : c;
            // Interleaved output goes into one buffer with channels side by side; otherwise each
            // channel has its own buffer, indexed by frame.
            std::size_t index = format->isInterleaved() ? i * channels + c : i;
            if (format->commonFormat() == CommonFormat::float32) {
                static_cast<float*>(ioData->mBuffers[buffer].mData)[index] = in[i];
            } else {
                // The upper limit lies one step below 1.0 because 32768 does not fit in 16 bits.
                // An input of 1.0 becomes 32767, 0.5 becomes 16384 and -1.0 becomes -32768.
                double s = std::clamp(static_cast<double>(in[i]), -1.0, 32767.0 / 32768.0);
                static_cast<std::int16_t*>(ioData->mBuffers[buffer].mData)[index] =
                    static_cast<std::int16_t>(std::lround(s * 32768.0));
            }
        }
    }
    // Buffers may be larger than needed, so their sizes are set to the bytes actually filled.
    for (std::uint32_t b = 0; b < ioData->mNumberBuffers; ++b)
        ioData->mBuffers[b].mDataByteSize = bytes;
    return kAudioHardwareNoError;
}

}  // namespace zelvar::platform::sim
