/*
 * Serves CoreAudio style property calls for the system object, devices, processes and taps of the
 * simulated world. Reads go through readLocked, which turns the current model state into a
 * PropertyValue; that value then reports its size or copies itself into the caller's buffer.
 * Writes accept only the default input, the default output and a device's nominal sample rate, and
 * are passed on to the world's own setters. Listener registrations are kept as a plain list in the
 * model. The status-returning calls pass the Gate before taking the model mutex, and a nonzero
 * gate result goes straight back to the caller.
 */
#include <cstring>

#include "world_model.h"

namespace zelvar::platform::sim {

namespace {

// A property value in the world's own terms; serialised into the caller's buffer on reads.
struct PropertyValue {
    // kind says which field counts, and the others keep their defaults. A new kind needs a case in
    // both byteSize and write, and the two have to agree, because a caller sizes its buffer from
    // one and fills it through the other.
    enum class Kind { u32, i32, f64, ids, text, streams, asbd, layout };
    Kind kind = Kind::u32;
    std::uint32_t u32 = 0;
    std::int32_t i32 = 0;
    double f64 = 0;
    std::vector<AudioObjectID> ids{};
    std::string text{};
    std::vector<std::uint32_t> streams{};
    AudioStreamBasicDescription asbd{};

    static PropertyValue ofU32(std::uint32_t v) { return {.kind = Kind::u32, .u32 = v}; }
    static PropertyValue ofI32(std::int32_t v) { return {.kind = Kind::i32, .i32 = v}; }
    static PropertyValue ofF64(double v) { return {.kind = Kind::f64, .f64 = v}; }
    static PropertyValue ofIDs(std::vector<AudioObjectID> v) {
        return {.kind = Kind::ids, .ids = std::move(v)};
    }
    static PropertyValue ofText(std::string v) {
        return {.kind = Kind::text, .text = std::move(v)};
    }
    static PropertyValue ofStreams(std::vector<std::uint32_t> v) {
        return {.kind = Kind::streams, .streams = std::move(v)};
    }
    static PropertyValue ofASBD(const AudioStreamBasicDescription& v) {
        return {.kind = Kind::asbd, .asbd = v};
    }
    // The layout tag travels in the u32 field; write later expands it into a whole
    // AudioChannelLayout.
    static PropertyValue ofLayout(std::uint32_t tag) { return {.kind = Kind::layout, .u32 = tag}; }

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
                // The caller receives a reference to a string, not its characters, so the size
                // doesn't depend on the text length.
                return sizeof(AudioStringRef);
            case Kind::streams:
                // An empty configuration still has a header, so its size is the offset of mBuffers
                // and not 0.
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

    // Takes the buffer capacity from *ioSize and replaces it with the number of bytes written.
    // Single values fail when the buffer is too small, while lists are cut to the entries that
    // fit. On failure *ioSize and the buffer keep their contents.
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
                // Integer division drops a partial entry. With four-byte ids, a capacity of 10 and
                // three ids give 10 / 4 = 2, so two ids are copied, *ioSize becomes 8 and the call
                // succeeds.
                std::uint32_t count = std::min<std::uint32_t>(
                    capacity / sizeof(AudioObjectID), static_cast<std::uint32_t>(ids.size()));
                if (count > 0) std::memcpy(out, ids.data(), count * sizeof(AudioObjectID));
                *ioSize = count * static_cast<std::uint32_t>(sizeof(AudioObjectID));
                return kAudioHardwareNoError;
            }
            case Kind::text: {
                if (capacity < sizeof(AudioStringRef)) return kAudioHardwareBadPropertySizeError;
                // Every read allocates a new string and keeps no pointer to it, so the caller owns
                // it and has to release it. The capacity check comes first so that a failed read
                // allocates nothing.
                AudioStringRef ref = new std::string(text);
                std::memcpy(out, &ref, sizeof ref);
                *ioSize = sizeof ref;
                return kAudioHardwareNoError;
            }
            case Kind::streams: {
                std::uint32_t header =
                    static_cast<std::uint32_t>(offsetof(AudioBufferList, mBuffers));
                // This check has to precede the subtraction below: both values are unsigned, and a
                // capacity under the header size would wrap to a huge number of entries.
                if (capacity < header) return kAudioHardwareBadPropertySizeError;
                std::uint32_t fit =
                    std::min<std::uint32_t>((capacity - header) / sizeof(AudioBuffer),
                                            static_cast<std::uint32_t>(streams.size()));
                auto* list = static_cast<AudioBufferList*>(out);
                list->mNumberBuffers = static_cast<std::uint32_t>(streams.size());
                for (std::uint32_t i = 0; i < fit; ++i) {
                    list->mBuffers[i].mNumberChannels = streams[i];
                    // Only the channel counts mean anything in a stream configuration, so the data
                    // fields are cleared.
                    list->mBuffers[i].mDataByteSize = 0;
                    list->mBuffers[i].mData = nullptr;
                }
                *ioSize = header + fit * static_cast<std::uint32_t>(sizeof(AudioBuffer));
                return kAudioHardwareNoError;
            }
            case Kind::layout: {
                // Value initialisation zeroes the rest of the struct, so the caller gets no stray
                // bytes beside the tag.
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
// Properties

namespace {
// The caller must hold the model mutex, since this walks the model's containers without locking.
// nullopt covers both an unknown object and a selector or scope the object doesn't offer; callers
// that need to tell these apart ask objectExists first.
std::optional<PropertyValue> readLocked(const AudioWorld::Model& m, AudioObjectID object,
                                        const AudioObjectPropertyAddress& a) {
    using P = PropertyValue;
    // Any other scope leaves both flags false, and several cases below treat that as a third
    // situation with its own result.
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
                // A stopped device reports 0 whatever rate is stored in actualRate.
                return P::ofF64(d->running() ? d->actualRate : 0.0);
            case kAudioDevicePropertyDeviceIsAlive:
                return P::ofU32(d->alive ? 1 : 0);
            case kAudioDevicePropertyDeviceIsRunning:
                return P::ofU32(d->running() ? 1 : 0);
            case kAudioDevicePropertyDeviceIsRunningSomewhere:
                return P::ofU32(m.deviceRunningSomewhere(*d) ? 1 : 0);
            case kAudioDevicePropertyBufferFrameSize:
                return P::ofU32(d->bufferFrames);
            // An aggregate shows one two-channel input stream, and an empty list for any scope but
            // input. Other devices need an explicit input or output scope here, and the property
            // is absent otherwise.
            case kAudioDevicePropertyStreamConfiguration:
                if (d->aggregate)
                    return P::ofStreams(input ? std::vector<std::uint32_t>{2}
                                              : std::vector<std::uint32_t>{});
                if (input) return P::ofStreams(d->inputStreams);
                if (output) return P::ofStreams(d->outputStreams);
                return std::nullopt;
            case kAudioDevicePropertyStreams:
                // The aggregate's stream id is derived from its device id, so device 40 gets
                // stream 40 + 65536 = 65576. It matches the single input stream in the stream
                // configuration above.
                if (d->aggregate)
                    return P::ofIDs(input ? std::vector<AudioObjectID>{d->id + 0x10000}
                                          : std::vector<AudioObjectID>{});
                if (input) return P::ofIDs(d->inputStreamIDs);
                if (output) return P::ofIDs(d->outputStreamIDs);
                {
                    // With neither scope given, both directions are joined, inputs first.
                    auto all = d->inputStreamIDs;
                    all.insert(all.end(), d->outputStreamIDs.begin(), d->outputStreamIDs.end());
                    return P::ofIDs(all);
                }
            case kAudioDevicePropertyPreferredChannelLayout:
                // The layout exists only on the input side, and only for devices that were given a
                // tag.
                if (!d->layoutTag || !input) return std::nullopt;
                return P::ofLayout(*d->layoutTag);
            default:
                return std::nullopt;
        }
    }
    // Processes are keyed by pid, not by object id, so finding one by its object id takes a scan.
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
            // The tests are negated so that a scope that is neither input nor output passes both
            // and lists input devices followed by output devices. A device used in both directions
            // then appears twice.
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
                // The tap's rate follows the nominal rate of the current default output, so its
                // format can change without the tap being touched. 48000 stands in when there is
                // no such device.
                const auto* output = m.device(m.defaultOutput);
                double rate = output ? output->nominalRate : 48000.0;
                AudioStreamBasicDescription asbd;
                asbd.sampleRate = rate;
                asbd.formatID = media::formats::kLinearPCM;
                asbd.formatFlags = media::pcm_flags::kIsFloat | media::pcm_flags::kIsPacked |
                                   (m.tapInterleaved ? 0 : media::pcm_flags::kIsNonInterleaved);
                // Samples are 32-bit floats, four bytes each. Interleaved, a frame holds both
                // channels in one buffer, 2 * 4 = 8 bytes; non-interleaved, each buffer carries
                // one channel, so a frame there is 4 bytes.
                asbd.bytesPerFrame = m.tapInterleaved ? 8 : 4;
                // Linear PCM has one frame per packet, so the two sizes have to stay equal.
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

// Lets the callers report a bad object separately from an unknown property. It has to recognise
// the same four kinds of object as readLocked, and also needs the mutex held.
bool objectExists(const AudioWorld::Model& m, AudioObjectID object) {
    if (object == kAudioObjectSystemObject || m.devices.contains(object) || m.taps.contains(object))
        return true;
    for (const auto& [pid, p] : m.processes)
        if (p.id == object) return true;
    return false;
}
}  // namespace

// Skips the Gate, and gives false for an unknown object as well as for an unknown property.
bool AudioWorld::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::lock_guard lock(model_->mutex);
    return readLocked(*model_, object, address).has_value();
}

// The size holds only for the state at this moment, because the mutex is released before the
// caller reads the data. If a fourth device appears after three were sized, write still copies the
// three that fit.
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

// Works in two steps: it checks the request and finds the device's UID under the mutex, then calls
// the setter after releasing it. The UID is carried across because the setters identify devices
// that way. The default system output can be read but is not accepted here.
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
            // Copying the bytes avoids assuming that the caller's buffer is aligned for the type.
            std::memcpy(&target, data, 4);
            const auto* d = model_->device(target);
            if (d == nullptr) return kAudioHardwareBadDeviceError;
            uid = d->uid;
        } else if (address.selector == kAudioDevicePropertyNominalSampleRate &&
                   model_->device(object) != nullptr) {
            if (size < 8) return kAudioHardwareBadPropertySizeError;
            uid = model_->device(object)->uid;
        } else {
            // A default-device selector on anything but the system object also ends here, which is
            // why the dispatch below can test the selector alone.
            return kAudioHardwareUnknownPropertyError;
        }
    }
    if (address.selector == kAudioHardwarePropertyDefaultInputDevice)
        setDefaultInput(uid);
    else if (address.selector == kAudioHardwarePropertyDefaultOutputDevice)
        setDefaultOutput(uid);
    else {
        double rate;
        // Only the sample rate selector gets this far, and its size was checked above, so eight
        // bytes are available. A rate that the setter turns down comes back as kAudio_ParamError.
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
    // Nothing looks for duplicates, so adding the same block twice stores two entries and takes
    // two removals to undo.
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
        // All four parts have to match, including the very same queue pointer; a block registered
        // on another queue isn't found.
        return l.object == object && l.address == address && l.queue == queue && l.block == block;
    });
    // The object itself isn't checked, so a listener can still be removed after its object has
    // gone. Only a missing registration is an error.
    if (it == ls.end()) return kAudioHardwareIllegalOperationError;
    ls.erase(it);
    return kAudioHardwareNoError;
}

}  // namespace zelvar::platform::sim
