/*
 * Captures a microphone through a HAL output audio unit used for input only, and reopens it when
 * the device's sample rate no longer fits. The render callback fills scratch memory, copies it
 * into a pooled slot and posts the slot to a serial delivery queue, where cycles are joined into
 * chunks for the consumer. State flags and handlers are guarded by a lock, while the chunk under
 * assembly belongs to the delivery queue. Handlers are installed before starting, and an
 * invalidated or stopped input can't be started again. A wrapper therefore replaces the whole
 * input after a rate change, passing on other invalidations to its owner, and the last function
 * decides whether this path is used at all.
 */
#include "ZelvarAudio/MicHALInput.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "ZelvarAudioSupport/MicCaptureBackendPolicy.h"
#include "zelvar/platform/stderr_writer.h"

namespace zelvar::audio {

using namespace platform::audio;

void writeDiagnosticLine(const DiagnosticLineWriter& writer, std::string_view line) {
    if (writer)
        writer(line);
    else
        platform::StderrWriter::shared().writeLine(line);
}

// The text is built from the member, not the parameter, because the parameter has already been
// moved from. Stage "start" with status -50 reads "hal input start failed: -50".
MicHALInputError::MicHALInputError(std::string stage, OSStatus status)
    : stage(std::move(stage)),
      status(status),
      description_("hal input " + this->stage + " failed: " + std::to_string(status)) {}

namespace {
// Cuts off the fraction instead of rounding: 44100.7 is logged as 44100.
std::string rateText(double rate) { return std::to_string(static_cast<std::int64_t>(rate)); }
}  // namespace

MicHALInput::MicHALInput(AudioHardware& hardware, platform::Dispatcher& dispatcher,
                         AudioObjectID deviceID, DiagnosticLineWriter log)
    : hardware_(hardware),
      dispatcher_(dispatcher),
      deviceID_(deviceID),
      log_(std::move(log)),
      deliveryQueue_(dispatcher.makeSerialQueue("zelvarapp.audio.mic-hal-input")) {}

// The object is owned by a shared_ptr from the outset because queued blocks and device listeners
// later obtain weak references from it. Callers get a fully configured, initialized unit or an
// exception.
std::shared_ptr<MicHALInput> MicHALInput::open(AudioHardware& hardware,
                                               platform::Dispatcher& dispatcher,
                                               AudioObjectID deviceID, DiagnosticLineWriter log) {
    std::shared_ptr<MicHALInput> input(
        new MicHALInput(hardware, dispatcher, deviceID, std::move(log)));
    try {
        input->openUnit();
    } catch (...) {
        // The unit is disposed here whichever step failed. That resets unit_ to 0, so the stop in
        // the destructor makes no further unit calls.
        input->disposeUnit();
        throw;
    }
    return input;
}

// Clearing the handle makes a second call harmless, as open and stop can both lead here.
void MicHALInput::disposeUnit() {
    if (unit_ != 0) {
        hardware_.componentInstanceDispose(unit_);
        unit_ = 0;
    }
}

// Configures the unit step by step and throws with a stage name, so a log shows which step failed.
// Properties come first and initialization last, because formats, slice size and callback must be
// in place when the unit is initialized.
void MicHALInput::openUnit() {
    AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                          kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = hardware_.findNextComponent(0, description);
    // No system status exists for this failure, nor for the other checks made on our side, so they
    // carry status 0 and only the stage name tells them apart.
    if (component == 0) throw MicHALInputError("component", 0);
    AudioUnit unit = 0;
    OSStatus status = hardware_.componentInstanceNew(component, &unit);
    if (status != 0 || unit == 0) throw MicHALInputError("instance", status);
    // Stored before any further step can throw; otherwise the cleanup in open would not know of
    // the unit.
    unit_ = unit;
    // Input only, bound to the device.
    std::uint32_t one = 1, zero = 0;
    // On a HAL unit, element 1 is the input side and element 0 the output side. Input is off by
    // default and output on, so both have to be switched.
    if ((status = hardware_.unitSetProperty(unit, kAudioOutputUnitProperty_EnableIO,
                                            kAudioUnitScope_Input, 1, &one, 4)))
        throw MicHALInputError("enable-input", status);
    if ((status = hardware_.unitSetProperty(unit, kAudioOutputUnitProperty_EnableIO,
                                            kAudioUnitScope_Output, 0, &zero, 4)))
        throw MicHALInputError("disable-output", status);
    if ((status =
             hardware_.unitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                       kAudioUnitScope_Global, 0, &deviceID_, sizeof deviceID_)))
        throw MicHALInputError("bind-device", status);
    // The device is read back so that capture can't proceed from another microphone than the one
    // requested.
    AudioObjectID bound = 0;
    std::uint32_t size = sizeof bound;
    if ((status = hardware_.unitGetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                            kAudioUnitScope_Global, 0, &bound, &size)))
        throw MicHALInputError("verify-binding", status);
    if (bound != deviceID_) throw MicHALInputError("binding-mismatch", 0);
    // Device side format.
    AudioStreamBasicDescription device{};
    size = sizeof device;
    if ((status = hardware_.unitGetProperty(unit, kAudioUnitProperty_StreamFormat,
                                            kAudioUnitScope_Input, 1, &device, &size)))
        throw MicHALInputError("read-device-format", status);
    // Without a positive rate and at least one channel no client format can be formed. The negated
    // comparison rejects NaN too.
    if (!(device.sampleRate > 0) || device.channelsPerFrame == 0)
        throw MicHALInputError("device-format-unavailable", 0);
    // The client format keeps the device's rate and limits channels to two: a device with 8
    // channels is read as 2, one with 1 stays at 1. Later rate checks compare against this stored
    // rate.
    inputFormat_ = AudioFormat::make(CommonFormat::float32, device.sampleRate,
                                     std::min<std::uint32_t>(device.channelsPerFrame, 2), false);
    if (!inputFormat_) throw MicHALInputError("client-format-unavailable", 0);
    auto client = inputFormat_->streamDescription();
    // The output scope of element 1 is where samples leave the input side, so the unit converts
    // from the device's format to this one before renderCycle sees them.
    if ((status = hardware_.unitSetProperty(unit, kAudioUnitProperty_StreamFormat,
                                            kAudioUnitScope_Output, 1, &client, sizeof client)))
        throw MicHALInputError("client-format", status);
    std::uint32_t bufferFrames = 0;
    size = sizeof bufferFrames;
    if (hardware_.getPropertyData(
            deviceID_, {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0},
            &size, &bufferFrames) != 0)
        bufferFrames = 0;
    // Leaves room for cycles twice the current buffer size, with a floor of 4096. A device buffer
    // of 512 gives 4096, one of 4096 gives 8192, and a failed read counts as 0 and gives 4096.
    std::uint32_t maximumFrames = std::max<std::uint32_t>(bufferFrames, 2048) * 2;
    if ((status = hardware_.unitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice,
                                            kAudioUnitScope_Global, 0, &maximumFrames,
                                            sizeof maximumFrames)))
        throw MicHALInputError("maximum-frames", status);
    // The pool slots, the scratch memory and the unit's slice limit all use the same maximum, so a
    // cycle that passes the size check in renderCycle fits each of them.
    pool_ = SystemAudioCallbackBufferPool::make(*inputFormat_, 32, maximumFrames);
    if (!pool_) throw MicHALInputError("buffer-pool", 0);
    scratchFrameCapacity_ = maximumFrames;
    std::uint32_t channels = inputFormat_->channelCount();
    // Allocated once here so the render callback needs no scratch allocation. The vectors must not
    // be resized later, because the buffer list below keeps raw pointers to their data.
    scratch_.assign(channels, std::vector<float>(maximumFrames));
    scratchList_ = std::make_unique<std::byte[]>(audioBufferListByteSize(channels));
    auto* list = reinterpret_cast<AudioBufferList*>(scratchList_.get());
    list->mNumberBuffers = channels;
    // One single-channel buffer per channel, which is the layout deliver relies on when it copies
    // channel by channel.
    for (std::uint32_t c = 0; c < channels; ++c) {
        list->mBuffers[c].mNumberChannels = 1;
        list->mBuffers[c].mDataByteSize = maximumFrames * 4;
        list->mBuffers[c].mData = scratch_[c].data();
    }
    rateMonitor_.emplace(inputFormat_->sampleRate());
    targetChunkFrames_ =
        static_cast<std::uint32_t>(MicHALChunkPolicy::targetFrames(inputFormat_->sampleRate()));
    HostTimebase base = hardware_.hostTimebase();
    // The timebase gives nanoseconds per tick as a fraction, divided by 1e9 for seconds. With
    // 125/3, 24,000,000 ticks are 1 second. A zero denominator yields factor 0 instead of a
    // division by zero.
    hostTicksToSeconds_ = base.denom == 0 ? 0 : static_cast<double>(base.numer) / base.denom / 1e9;
    // The unit holds a raw pointer to this object, so it must be stopped and disposed before the
    // object's memory goes; the destructor does this through stop.
    AURenderCallbackStruct callback{&MicHALInput::micHALInputRenderCallback, this};
    if ((status = hardware_.unitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback,
                                            kAudioUnitScope_Global, 0, &callback, sizeof callback)))
        throw MicHALInputError("input-callback", status);
    if ((status = hardware_.unitInitialize(unit))) throw MicHALInputError("initialize", status);
}

MicHALInput::~MicHALInput() { stop(); }

// Must come before start: a chunk completed without a samples handler is dropped, and an
// invalidation without a change handler is recorded but reported to nobody.
void MicHALInput::install(std::string origin, MicSamplesHandler onSamples,
                          MicConfigurationChangeHandler onConfigurationChange) {
    std::lock_guard lock(stateLock_);
    diagnosticsOrigin_ = std::move(origin);
    onSamples_ = std::move(onSamples);
    onConfigurationChange_ = std::move(onConfigurationChange);
}

// Returns the UID of the device the unit reports after starting, so the caller can check what is
// really being recorded.
std::string MicHALInput::start() {
    {
        std::lock_guard lock(stateLock_);
        if (stopped_ || invalidated_) throw MicHALInputError("already-stopped", 0);
        // Set before the unit starts, since the first render cycle may arrive before
        // outputUnitStart returns and would be discarded otherwise.
        accepting_ = true;
    }
    // Registered ahead of the start so that a device change during it is noticed.
    registerDeviceListeners();
    OSStatus status = hardware_.outputUnitStart(unit_);
    if (status != 0) {
        {
            std::lock_guard lock(stateLock_);
            // Back to the state before the call. Neither stopped_ nor invalidated_ is set, so
            // start may be tried again.
            accepting_ = false;
        }
        removeDeviceListeners();
        throw MicHALInputError("start", status);
    }
    return readBoundDeviceUID();
}

std::string MicHALInput::readBoundDeviceUID() {
    AudioObjectID bound = 0;
    std::uint32_t size = sizeof bound;
    OSStatus status = hardware_.unitGetProperty(unit_, kAudioOutputUnitProperty_CurrentDevice,
                                                kAudioUnitScope_Global, 0, &bound, &size);
    if (status != 0 || bound == 0)
        throw CoreAudioError("cannot verify started microphone identity: " +
                             std::to_string(status));
    return readString(hardware_, bound, kAudioDevicePropertyDeviceUID,
                      kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain);
}

std::optional<MicHALInvalidationReason> MicHALInput::recordedInvalidationReason() const {
    std::lock_guard lock(stateLock_);
    return recordedInvalidationReason_;
}

// The three listeners run one shared check, which re-reads the device instead of interpreting the
// notification. They hold weak references, so a registered block doesn't keep the input alive.
void MicHALInput::registerDeviceListeners() {
    std::weak_ptr<MicHALInput> weak = weak_from_this();
    const AudioObjectPropertyAddress addresses[] = {
        {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
         kAudioObjectPropertyElementMain},
        {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput,
         kAudioObjectPropertyElementMain},
        {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
         kAudioObjectPropertyElementMain},
    };
    std::vector<Listener> added;
    for (const auto& address : addresses) {
        auto block = makeListenerBlock([weak](std::uint32_t, const AudioObjectPropertyAddress*) {
            if (auto self = weak.lock()) self->checkDeviceStillMatches();
        });
        // A listener that can't be added is left out and capture goes on. Only successful ones are
        // remembered, so removal later uses exactly the address and block that were registered.
        if (hardware_.addPropertyListenerBlock(deviceID_, address, deliveryQueue_, block) == 0)
            added.push_back({address, block});
    }
    std::lock_guard lock(stateLock_);
    listeners_ = std::move(added);
}

// The list is taken out under the lock and the hardware is called without it. A second call finds
// an empty list and does nothing.
void MicHALInput::removeDeviceListeners() {
    std::vector<Listener> taken;
    {
        std::lock_guard lock(stateLock_);
        taken.swap(listeners_);
    }
    for (const auto& l : taken)
        hardware_.removePropertyListenerBlock(deviceID_, l.address, deliveryQueue_, l.block);
}

// Runs on the delivery queue, like deliver, which lets invalidate touch the unfinished chunk
// without a lock. The tests go from most to least serious and the first hit decides the recorded
// reason.
void MicHALInput::checkDeviceStillMatches() {
    std::uint32_t alive = 0;
    std::uint32_t size = sizeof alive;
    if (hardware_.getPropertyData(
            deviceID_, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0},
            &size, &alive) != 0 ||
        alive == 0) {
        // Failing to read the property is taken as a dead device, the same as a value of 0.
        invalidate(MicHALInvalidationReason::deviceNotAlive);
        return;
    }
    double rate = 0;
    size = sizeof rate;
    if (hardware_.getPropertyData(
            deviceID_, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
            &size, &rate) == 0 &&
        rate > 0 && std::abs(rate - inputFormat_->sampleRate()) >= 1.0) {
        invalidate(MicHALInvalidationReason::nominalRateChanged);
        return;
    }
    std::vector<AudioObjectID> streams;
    try {
        streams =
            readAudioObjectIDs(hardware_, deviceID_, kAudioDevicePropertyStreams,
                               kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain);
    } catch (const CoreAudioError&) {
    }
    // A failed read leaves the list empty as well, so it counts as a removed stream.
    if (streams.empty()) invalidate(MicHALInvalidationReason::inputStreamRemoved);
}

OSStatus MicHALInput::micHALInputRenderCallback(void* refCon, AudioUnitRenderActionFlags* flags,
                                                const AudioTimeStamp* timeStamp, std::uint32_t bus,
                                                std::uint32_t frames, AudioBufferList*) {
    return static_cast<MicHALInput*>(refCon)->renderCycle(flags, timeStamp, bus, frames);
}

// Called by the audio unit for each cycle. It does the minimum here and leaves chunking, rate
// checks and consumer calls to the delivery queue, so a slow consumer doesn't delay rendering.
OSStatus MicHALInput::renderCycle(AudioUnitRenderActionFlags* flags,
                                  const AudioTimeStamp* timeStamp, std::uint32_t bus,
                                  std::uint32_t frames) {
    {
        std::lock_guard lock(stateLock_);
        // After a stop or an invalidation, a cycle still in flight ends here as a success without
        // rendering.
        if (!accepting_) return 0;
    }
    // A larger cycle would write past the scratch memory, so it is counted and skipped. The
    // capacity itself is still allowed.
    if (frames == 0 || frames > scratchFrameCapacity_) {
        oversizedCycles_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    auto* list = reinterpret_cast<AudioBufferList*>(scratchList_.get());
    // The size has to be set again for each cycle, because it states how much to render now and
    // the last cycle may have left another value. 512 frames are 2048 bytes per channel.
    for (std::uint32_t b = 0; b < list->mNumberBuffers; ++b)
        list->mBuffers[b].mDataByteSize = frames * 4;
    OSStatus status = hardware_.unitRender(unit_, flags, timeStamp, bus, frames, list);
    if (status != 0) {
        renderFailures_.fetch_add(1, std::memory_order_relaxed);
        return status;
    }
    renderedCycles_.fetch_add(1, std::memory_order_relaxed);
    SystemAudioCallbackBufferSlot* slot = pool_->copyFromCallback(list, *timeStamp);
    // With no slot available this cycle is lost, and the unit is still told all went well. The
    // next cycle's sample time then no longer follows on, which deliver can detect.
    if (slot == nullptr) return 0;
    // The slot passes to deliver, which releases it on every path. If the input is gone by then,
    // the block does nothing.
    deliveryQueue_->async([weak = weak_from_this(), slot] {
        if (auto self = weak.lock()) self->deliver(slot);
    });
    return 0;
}

// Appends one cycle to the current chunk and hands the chunk on when it reaches the target length.
// It runs only on the delivery queue, so chunk_, chunkHostTime_ and nextExpectedSampleTime_ need
// no lock.
void MicHALInput::deliver(SystemAudioCallbackBufferSlot* slot) {
    {
        std::lock_guard lock(stateLock_);
        if (!accepting_) {
            // Samples gathered before the stop or invalidation are dropped too, and the slot still
            // goes back to the pool.
            chunk_.reset();
            chunkHostTime_.reset();
            pool_->releaseSlot(slot);
            return;
        }
    }
    const std::uint32_t frames = slot->buffer().frameLength();
    const AudioTimeStamp& stamp = slot->timestamp();
    std::optional<std::uint64_t> hostTime;
    // A host time counts only if its flag is set and it isn't 0. Without one the rate monitor gets
    // no clock value and the chunk gets no host time.
    if ((stamp.mFlags & kAudioTimeStampHostTimeValid) != 0 && stamp.mHostTime != 0)
        hostTime = stamp.mHostTime;
    std::optional<double> hostSeconds;
    if (hostTime) hostSeconds = static_cast<double>(*hostTime) * hostTicksToSeconds_;
    std::optional<double> sampleTime;
    if ((stamp.mFlags & kAudioTimeStampSampleTimeValid) != 0) sampleTime = stamp.mSampleTime;
    bool contiguous = MicHALChunkPolicy::continues(nextExpectedSampleTime_, sampleTime);
    // A cycle at sample time 1000 with 512 frames makes 1512 the expected next time. Without a
    // valid sample time the expectation is cleared, so no old value is compared later.
    nextExpectedSampleTime_ =
        sampleTime ? std::optional<double>(*sampleTime + frames) : std::nullopt;
    // Compares frames received with host time passed, which can reveal a wrong rate even if the
    // device property still shows the old one. The cycle that triggers it is not delivered.
    if (rateMonitor_->observe(hostSeconds, frames, contiguous)) {
        invalidate(MicHALInvalidationReason::rateMismatch);
        pool_->releaseSlot(slot);
        return;
    }
    // A chunk carries a single start time, so its frames must be gap-free. Samples before a gap go
    // out as a shorter chunk and the present cycle opens a new one.
    if (chunk_ && !contiguous) emitChunk();
    if (!chunk_) {
        // Sized for the worst case: a chunk still open is below the target and a cycle is at most
        // the scratch capacity. With a target of 4800 and a capacity of 4096, 4799 + 4096 = 8895
        // fits into 8896.
        chunk_ = PCMBuffer::make(*inputFormat_, targetChunkFrames_ + scratchFrameCapacity_);
        if (!chunk_) {
            pool_->releaseSlot(slot);
            return;
        }
        // Taken from the cycle that opens the chunk; later cycles don't change it, so it marks the
        // chunk's first frame.
        chunkHostTime_ = hostTime;
    }
    float* const* destination = chunk_->floatChannelData();
    const float* const* source = slot->buffer().floatChannelData();
    std::uint32_t length = chunk_->frameLength();
    if (length + frames <= chunk_->frameCapacity() && destination != nullptr && source != nullptr) {
        for (std::uint32_t c = 0; c < inputFormat_->channelCount(); ++c)
            std::memcpy(destination[c] + length, source[c],
                        static_cast<std::size_t>(frames) * sizeof(float));
        chunk_->setFrameLength(length + frames);
        // Chunks end on cycle borders and may exceed the target. With a target of 4800 and cycles
        // of 512, the chunk goes out after 10 cycles with 5120 frames.
        if (chunk_->frameLength() >= targetChunkFrames_) emitChunk();
    }
    pool_->releaseSlot(slot);
}

// Belongs on the delivery queue, like all use of chunk_. The members are emptied before the
// handler is called, so state is already ready for the next chunk whatever the handler does.
void MicHALInput::emitChunk() {
    if (!chunk_ || chunk_->frameLength() == 0) {
        chunk_.reset();
        chunkHostTime_.reset();
        return;
    }
    // Without a host time the chunk is stamped with sample time 0, which doesn't place it on the
    // host clock.
    AudioTime time = chunkHostTime_ ? AudioTime::withHostTime(*chunkHostTime_)
                                    : AudioTime::withSampleTime(0, inputFormat_->sampleRate());
    auto chunk = std::move(chunk_);
    chunk_.reset();
    chunkHostTime_.reset();
    MicSamplesHandler handler;
    {
        std::lock_guard lock(stateLock_);
        // The handler is copied under the lock and called after it is released, so a handler may
        // call stop, which takes the same lock.
        if (accepting_) handler = onSamples_;
    }
    if (handler) handler(std::move(chunk), time);
}

// Only the first reason is kept; later calls, and calls after stop, return at once. This limits
// the change handler to one call per input. Callers are on the delivery queue, which permits the
// chunk reset below.
void MicHALInput::invalidate(MicHALInvalidationReason reason) {
    MicConfigurationChangeHandler handler;
    std::string origin;
    {
        std::lock_guard lock(stateLock_);
        if (invalidated_ || stopped_) return;
        invalidated_ = true;
        accepting_ = false;
        recordedInvalidationReason_ = reason;
        handler = onConfigurationChange_;
        origin = diagnosticsOrigin_;
    }
    if (!handler) return;
    chunk_.reset();
    chunkHostTime_.reset();
    writeDiagnosticLine(log_,
                        "audio_input_hal_invalidated reason=" + std::string(rawValue(reason)) +
                            " origin=" + origin + " sr=" + rateText(inputFormat_->sampleRate()) +
                            " cycles=" + std::to_string(renderedCycles_.load()) +
                            " renderFailures=" + std::to_string(renderFailures_.load()) +
                            " oversizedCycles=" + std::to_string(oversizedCycles_.load()));
    // Called without the lock, because the handler may stop this very input or read its recorded
    // reason, and both take the lock.
    handler();
}

// Hands over what has been gathered so far, so it has to be called before stop, which clears the
// handler. Calling it on the delivery queue would use up the full wait, since the posted block
// could not run until the caller returned.
void MicHALInput::flushPartialChunk() {
    {
        std::lock_guard lock(stateLock_);
        if (stopped_ || invalidated_) return;
    }
    // Cycles the render thread queued before this block are assembled first (the queue is
    // serial); emitChunk drops the chunk once the input stopped accepting. The wait is bounded:
    // a delivery queue held up by a device check must not hold up the stop.
    const platform::DispatchSemaphore handedOver(dispatcher_, 0);
    deliveryQueue_->async([weak = weak_from_this(), handedOver] {
        if (auto self = weak.lock()) self->emitChunk();
        handedOver.signal();
    });
    (void)handedOver.waitFor(std::chrono::milliseconds(250));
}

// Final and idempotent: the first call sets stopped_ and later ones return. Handlers are cleared
// under the lock, so an emitChunk that has not yet fetched its handler delivers nothing.
void MicHALInput::stop() {
    std::string origin;
    {
        std::lock_guard lock(stateLock_);
        if (stopped_) return;
        stopped_ = true;
        accepting_ = false;
        onSamples_ = nullptr;
        onConfigurationChange_ = nullptr;
        origin = diagnosticsOrigin_;
    }
    // The lock is no longer held here, since a render cycle takes it and could otherwise block a
    // stop that waits for that cycle. Rendering is halted first, then the unit is uninitialized
    // and disposed.
    if (unit_ != 0) {
        hardware_.outputUnitStop(unit_);
        removeDeviceListeners();
        hardware_.unitUninitialize(unit_);
        disposeUnit();
    } else {
        // No unit exists when opening failed; the destructor still comes this way. The pool may be
        // missing for the same reason, hence the null checks in the log line.
        removeDeviceListeners();
    }
    writeDiagnosticLine(
        log_, "audio_input_hal_stopped origin=" + origin +
                  " cycles=" + std::to_string(renderedCycles_.load()) +
                  " renderFailures=" + std::to_string(renderFailures_.load()) +
                  " oversizedCycles=" + std::to_string(oversizedCycles_.load()) +
                  " poolRejected=" + std::to_string(pool_ ? pool_->copyRejected() : 0) +
                  " poolMaxInUse=" + std::to_string(pool_ ? pool_->maximumObservedInUse() : 0));
    // A partial chunk is discarded on the delivery queue, which owns it.
    deliveryQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->chunk_.reset();
            self->chunkHostTime_.reset();
        }
    });
}

// --- SelfHealingMicHALInput -------------------------------------------------------------------

SelfHealingMicHALInput::SelfHealingMicHALInput(AudioHardware& hardware,
                                               platform::Dispatcher& dispatcher,
                                               std::shared_ptr<MicHALInput> first,
                                               DiagnosticLineWriter log)
    : hardware_(hardware),
      dispatcher_(dispatcher),
      log_(std::move(log)),
      deviceID_(first->deviceID()),
      inputFormat_(first->inputFormat()),
      current_(std::move(first)) {}

// Shared ownership is required, because the callbacks placed on the inner input take weak
// references to the wrapper.
std::shared_ptr<SelfHealingMicHALInput> SelfHealingMicHALInput::make(
    AudioHardware& hardware, platform::Dispatcher& dispatcher, std::shared_ptr<MicHALInput> first,
    DiagnosticLineWriter log) {
    return std::shared_ptr<SelfHealingMicHALInput>(
        new SelfHealingMicHALInput(hardware, dispatcher, std::move(first), std::move(log)));
}

// Returns a shared_ptr copy, so the input stays valid for the caller even if a rebuild replaces it
// right after.
std::shared_ptr<MicHALInput> SelfHealingMicHALInput::current() const {
    std::lock_guard lock(lock_);
    return current_;
}

std::int64_t SelfHealingMicHALInput::rebuilds() const {
    std::lock_guard lock(lock_);
    return rebuilds_;
}

// The handlers are also kept here, not just passed on, because a rebuilt input must be given the
// same ones.
void SelfHealingMicHALInput::install(std::string origin, MicSamplesHandler onSamples,
                                     MicConfigurationChangeHandler onConfigurationChange) {
    std::shared_ptr<MicHALInput> inner;
    {
        std::lock_guard lock(lock_);
        origin_ = origin;
        onSamples_ = onSamples;
        onConfigurationChange_ = std::move(onConfigurationChange);
        inner = current_;
    }
    installCallbacks(inner, origin, onSamples);
}

// The consumer's samples handler goes directly to the inner input, while its change notification
// is routed to innerInvalidated, which decides whether the owner hears of it. Weak references on
// both sides avoid an ownership cycle between wrapper and input.
void SelfHealingMicHALInput::installCallbacks(const std::shared_ptr<MicHALInput>& inner,
                                              const std::string& origin,
                                              const MicSamplesHandler& onSamples) {
    std::weak_ptr<SelfHealingMicHALInput> weakSelf = weak_from_this();
    std::weak_ptr<MicHALInput> weakInner = inner;
    inner->install(origin, onSamples, [weakSelf, weakInner] {
        auto self = weakSelf.lock();
        auto input = weakInner.lock();
        if (self && input) self->innerInvalidated(input);
    });
}

// Setting stopped_ first makes a rebuild in progress give up at its next check. The inner input is
// stopped outside the lock.
void SelfHealingMicHALInput::stop() {
    std::shared_ptr<MicHALInput> inner;
    {
        std::lock_guard lock(lock_);
        stopped_ = true;
        onSamples_ = nullptr;
        onConfigurationChange_ = nullptr;
        inner = current_;
    }
    if (inner) inner->stop();
}

// Runs on the invalidated input's delivery queue. A rate problem is answered by a new input on the
// same device; any other reason, a used-up budget or a missing consumer goes to the owner.
void SelfHealingMicHALInput::innerInvalidated(const std::shared_ptr<MicHALInput>& inner) {
    bool rebuild = false;
    std::int64_t attempt = 0;
    std::string origin;
    MicSamplesHandler onSamples;
    MicConfigurationChangeHandler onConfigurationChange;
    std::optional<MicHALInvalidationReason> reason;
    {
        std::lock_guard lock(lock_);
        // An input that was already replaced may still report late, and must not trigger a second
        // rebuild.
        if (stopped_ || inner != current_) return;
        reason = inner->recordedInvalidationReason();
        bool rateReason = reason == MicHALInvalidationReason::rateMismatch ||
                          reason == MicHALInvalidationReason::nominalRateChanged;
        // Reopening helps with a rate change because opening reads the device's current format.
        // The count rises before the attempt and is not lowered here, so failed attempts use up
        // the budget as well.
        if (rateReason && rebuilds_ < MicHALRebuildPolicy::maximumRebuilds && onSamples_) {
            rebuilds_++;
            rebuild = true;
            attempt = rebuilds_;
        }
        origin = origin_;
        onSamples = onSamples_;
        onConfigurationChange = onConfigurationChange_;
    }
    if (!rebuild) {
        if (onConfigurationChange) onConfigurationChange();
        return;
    }
    // Shared end for failures after the decision to rebuild: logs the stage and tells the owner,
    // who then has to react. After a stop it stays silent, because the failure is then just a
    // result of stopping.
    auto fail = [&](const std::string& stage, OSStatus status) {
        {
            std::lock_guard lock(lock_);
            if (stopped_) return;
        }
        writeDiagnosticLine(log_, "audio_input_hal_rebuild_failed origin=" + origin +
                                      " attempt=" + std::to_string(attempt) + " stage=" + stage +
                                      " osStatus=" + std::to_string(status));
        if (onConfigurationChange) onConfigurationChange();
    };
    std::shared_ptr<MicHALInput> replacement;
    try {
        // Opened without the lock, as it makes many hardware calls and would hold up stop and
        // current meanwhile.
        replacement = MicHALInput::open(hardware_, dispatcher_, deviceID_, log_);
    } catch (const MicHALInputError& error) {
        fail(error.stage, error.status);
        return;
    } catch (const std::exception&) {
        fail("unknown", 0);
        return;
    }
    // Done before the replacement is published or started, so its first chunk already finds a
    // handler.
    installCallbacks(replacement, origin, onSamples);
    {
        std::unique_lock lock(lock_);
        // State may have changed while the lock was free. If so, the replacement was never visible
        // to anybody and has to be stopped here.
        if (stopped_ || current_ != inner) {
            lock.unlock();
            replacement->stop();
            return;
        }
        current_ = replacement;
    }
    // The old unit is stopped before the new one starts, so the two don't capture from the device
    // together. This runs on the old input's own queue, which works because stop only posts to it.
    inner->stop();
    try {
        // If stop on the wrapper came after publishing, it has stopped the replacement already.
        // This start then throws "already-stopped" and fail returns without notifying.
        replacement->start();
    } catch (const MicHALInputError& error) {
        fail(error.stage, error.status);
        return;
    } catch (const std::exception&) {
        fail("unknown", 0);
        return;
    }
    // Reason is set whenever this point is reached, as only the two rate reasons lead to a
    // rebuild. The old input's format stays readable after its stop.
    writeDiagnosticLine(
        log_, "audio_input_hal_rebuilt reason=" + std::string(rawValue(*reason)) +
                  " origin=" + origin + " attempt=" + std::to_string(attempt) +
                  " fromSr=" + rateText(inner->inputFormat().sampleRate()) +
                  " toSr=" + rateText(replacement->inputFormat().sampleRate()) +
                  " channels=" + std::to_string(replacement->inputFormat().channelCount()));
}

// --- Backend choice ---------------------------------------------------------------------------

std::shared_ptr<MicHALInput> openMicHALInputIfSelected(
    AudioHardware& hardware, platform::Dispatcher& dispatcher, const MicInputSelection& selection,
    AudioInputTransport outputTransport, const std::string& origin,
    const std::function<std::int64_t()>& nowMs, DiagnosticLineWriter log) {
    // The choice depends on the transport of the output as well as that of the microphone.
    MicCaptureBackendDecision decision =
        MicCaptureBackendPolicy::decideForThisProcess(selection.transport, outputTransport);
    std::string suffix = "origin=" + origin +
                         " transport=" + std::string(rawValue(selection.transport)) +
                         " outputTransport=" + std::string(rawValue(outputTransport));
    // A null result tells the caller to use the engine, both here and after a failed open.
    if (decision.backend == MicCaptureBackend::engine) {
        writeDiagnosticLine(log, "audio_input_backend selected=engine reason=" +
                                     std::string(rawValue(decision.reason)) + " " + suffix);
        return nullptr;
    }
    // Taken before opening to measure its duration: 1000 here and 1085 afterwards log openMs=85.
    std::int64_t noted = nowMs();
    try {
        auto input = MicHALInput::open(hardware, dispatcher, selection.deviceID, log);
        writeDiagnosticLine(
            log,
            "audio_input_backend selected=hal reason=" + std::string(rawValue(decision.reason)) +
                " " + suffix + " openMs=" + std::to_string(nowMs() - noted) +
                " inputSr=" + rateText(input->inputFormat().sampleRate()) +
                " channels=" + std::to_string(input->inputFormat().channelCount()));
        return input;
    } catch (const std::exception& error) {
        // An open failure is not passed on, since the engine remains as an alternative. Only
        // MicHALInputError has a stage and status; other exceptions are logged as "unknown" and 0.
        const auto* hal = dynamic_cast<const MicHALInputError*>(&error);
        writeDiagnosticLine(log, "audio_input_backend_fallback from=hal " + suffix +
                                     " stage=" + (hal ? hal->stage : std::string("unknown")) +
                                     " osStatus=" + std::to_string(hal ? hal->status : 0));
        writeDiagnosticLine(log,
                            "audio_input_backend selected=engine reason=hal-fallback " + suffix);
        return nullptr;
    }
}

}  // namespace zelvar::audio
