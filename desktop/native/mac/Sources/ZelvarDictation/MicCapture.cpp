/*
 * Records one input device through a HAL audio unit, collects mono samples at kOutputRate and
 * reports levels along the way. Core Audio calls inputCallback, render copies the frames out of
 * fixed buffers and posts them to queue_, and process mixes, converts and stores them there. The
 * samples, converter and level callback are used on that serial queue, while level and device-loss
 * callbacks are delivered on the main queue. An instance comes from make, runs after start, and
 * hands over its recording on stop.
 */
#include "ZelvarDictation/MicCapture.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "ZelvarDictation/AudioDevices.h"
#include "ZelvarDictationSupport/AudioLevel.h"

namespace zelvar::dictation {

using namespace platform::audio;

// The base class text is built before stage is moved into the member. Stage "start" with status
// -50 reads "mic start failed: -50"; -1 is used here where no system status exists.
MicCaptureError::MicCaptureError(std::string stage, std::int32_t status)
    : std::runtime_error("mic " + stage + " failed: " + std::to_string(status)),
      stage_(std::move(stage)),
      status_(status) {}

MicCapture::MicCapture(AudioHardware& hardware, platform::Dispatcher& dispatcher,
                       AudioObjectID device, bool followsDefault)
    : hardware_(hardware),
      dispatcher_(dispatcher),
      deviceID_(device),
      followsDefault_(followsDefault),
      queue_(dispatcher.makeSerialQueue("zelvarapp.dictation.mic")) {}

std::shared_ptr<MicCapture> MicCapture::make(AudioHardware& hardware,
                                             platform::Dispatcher& dispatcher,
                                             const std::optional<std::string>& deviceUID) {
    // A named device that cannot be found falls back to the default input. The capture then
    // follows the default, so a change of default input counts as a loss; for a device found by
    // name it does not.
    if (deviceUID) {
        if (auto id = AudioDevices::device(hardware, *deviceUID))
            return std::shared_ptr<MicCapture>(new MicCapture(hardware, dispatcher, *id, false));
    }
    auto id = AudioDevices::defaultDevice(hardware, kAudioHardwarePropertyDefaultInputDevice);
    if (!id) throw MicCaptureError("no input device", -1);
    return std::shared_ptr<MicCapture>(new MicCapture(hardware, dispatcher, *id, true));
}

// Also cleans up after a start that threw partway, because stop handles a unit in any stage of
// setup.
MicCapture::~MicCapture() { (void)stop(); }

// Configures the unit step by step and throws with the name of the step that failed. What was
// created by then stays in place for stop to release.
void MicCapture::start(std::function<void(float)> onLevel) {
    queue_->sync([&] { onLevel_ = std::move(onLevel); });

    const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                                kAudioUnitManufacturer_Apple, 0, 0};
    const AudioComponent component = hardware_.findNextComponent(0, description);
    if (component == 0) throw MicCaptureError("find HAL unit", -1);
    AudioUnit unit = 0;
    OSStatus status = hardware_.componentInstanceNew(component, &unit);
    if (status != 0) throw MicCaptureError("create HAL unit", status);
    if (unit == 0) throw MicCaptureError("create HAL unit", -1);
    // Recorded before configuration begins, so stop can dispose of the unit if a later step
    // throws.
    unit_ = unit;

    const std::uint32_t one = 1, zero = 0;
    // On a HAL unit, element 1 is the input side and element 0 the output side. Input is off and
    // output on by default, so both are switched before the device is bound.
    if ((status = hardware_.unitSetProperty(unit, kAudioOutputUnitProperty_EnableIO,
                                            kAudioUnitScope_Input, 1, &one, 4)))
        throw MicCaptureError("enable input", status);
    if ((status = hardware_.unitSetProperty(unit, kAudioOutputUnitProperty_EnableIO,
                                            kAudioUnitScope_Output, 0, &zero, 4)))
        throw MicCaptureError("disable output", status);
    if ((status =
             hardware_.unitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                       kAudioUnitScope_Global, 0, &deviceID_, sizeof deviceID_)))
        throw MicCaptureError("bind device", status);
    std::uint32_t size = sizeof deviceFormat_;
    // The input scope of element 1 is the format the device delivers; the output scope, set below,
    // is the format this code receives.
    if ((status = hardware_.unitGetProperty(unit, kAudioUnitProperty_StreamFormat,
                                            kAudioUnitScope_Input, 1, &deviceFormat_, &size)))
        throw MicCaptureError("read device format", status);

    // A device that reports zero channels is treated as having one, so the buffer list is never
    // empty.
    const std::uint32_t channels = std::max<std::uint32_t>(deviceFormat_.channelsPerFrame, 1);
    // Packed non-interleaved 32-bit float, 4 bytes per packet and frame, at the device's rate.
    const AudioStreamBasicDescription client =
        AudioStreamBasicDescription::float32NonInterleaved(deviceFormat_.sampleRate, channels);
    if ((status = hardware_.unitSetProperty(unit, kAudioUnitProperty_StreamFormat,
                                            kAudioUnitScope_Output, 1, &client, sizeof client)))
        throw MicCaptureError("set client format", status);

    freeBuffers();
    // Allocated at full size before the unit starts, so render never has to resize them.
    channelBuffers_.assign(channels, std::vector<float>(kMaxFrames));
    // AudioBufferList ends in a variable-length array, so its size depends on the channel count
    // and it lives in raw bytes.
    bufferList_.reset(new std::byte[audioBufferListByteSize(channels)]());
    auto* list = reinterpret_cast<AudioBufferList*>(bufferList_.get());
    list->mNumberBuffers = channels;
    for (std::uint32_t c = 0; c < channels; ++c) {
        list->mBuffers[c].mNumberChannels = 1;
        list->mBuffers[c].mDataByteSize = kMaxFrames * 4;
        list->mBuffers[c].mData = channelBuffers_[c].data();
    }

    // Runs on the queue because process reads these members there. Without a converter, process
    // drops its chunks.
    queue_->sync([&] {
        monoFormat_ = AudioFormat::make(CommonFormat::float32, deviceFormat_.sampleRate, 1, false);
        auto output = AudioFormat::make(CommonFormat::float32, kOutputRate, 1, false);
        converter_ = monoFormat_ && output ? AudioConverter::make(*monoFormat_, *output) : nullptr;
    });

    // The unit holds a plain pointer to this object, so it must be stopped before the object goes;
    // the destructor sees to that.
    const AURenderCallbackStruct callback{&MicCapture::inputCallback, this};
    if ((status = hardware_.unitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback,
                                            kAudioUnitScope_Global, 0, &callback, sizeof callback)))
        throw MicCaptureError("set input callback", status);
    if ((status = hardware_.unitInitialize(unit))) throw MicCaptureError("initialize", status);
    if ((status = hardware_.outputUnitStart(unit))) throw MicCaptureError("start", status);

    // Installed last, so a failed start leaves no listeners behind.
    installListener(deviceID_, kAudioDevicePropertyDeviceIsAlive);
    if (followsDefault_)
        installListener(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
}

void MicCapture::installListener(AudioObjectID object, FourCharCode selector) {
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    auto& main = dispatcher_.mainQueue();
    // The block is called on queue_ and hops to the main queue, where onDeviceLost is expected to
    // run.
    auto block = makeListenerBlock(
        [weak = weak_from_this(), &main](std::uint32_t, const AudioObjectPropertyAddress*) {
            // Every change counts as a loss; the new value is not read.
            main.async([weak] {
                auto self = weak.lock();
                if (self && self->onDeviceLost) self->onDeviceLost();
            });
        });
    // Removal needs the same address, queue and block, so they are kept, but only if the
    // registration succeeded.
    if (hardware_.addPropertyListenerBlock(object, address, queue_, block) == 0)
        listeners_.push_back(Listener{object, address, block});
}

// Listeners go first, so the teardown itself is not reported as a lost device. A second call finds
// no listeners and no unit and returns an empty vector.
std::vector<float> MicCapture::stop() {
    for (auto& l : listeners_)
        (void)hardware_.removePropertyListenerBlock(l.object, l.address, queue_, l.block);
    listeners_.clear();
    if (const AudioUnit unit = unit_.load(); unit != 0) {
        (void)hardware_.outputUnitStop(unit);
        (void)hardware_.unitUninitialize(unit);
        (void)hardware_.componentInstanceDispose(unit);
        unit_ = 0;
    }
    // After the unit stopped no chunk is queued any more; every one already queued runs first.
    std::vector<float> taken = queue_->sync([this] {
        // Stops further level reports, though one already posted to the main queue holds its own
        // copy of the callback and still arrives.
        onLevel_ = nullptr;
        return std::exchange(samples_, {});
    });
    freeBuffers();
    return taken;
}

// The list points into the channel buffers, so it is dropped before them.
void MicCapture::freeBuffers() {
    bufferList_.reset();
    channelBuffers_.clear();
}

OSStatus MicCapture::inputCallback(void* refCon, AudioUnitRenderActionFlags* flags,
                                   const AudioTimeStamp* timeStamp, std::uint32_t bus,
                                   std::uint32_t frames, AudioBufferList*) {
    return static_cast<MicCapture*>(refCon)->render(flags, timeStamp, bus, frames);
}

// Runs on the audio I/O thread, so conversion and metering are left to the queue.
OSStatus MicCapture::render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp,
                            std::uint32_t bus, std::uint32_t frames) {
    const AudioUnit unit = unit_.load();
    if (unit == 0 || !bufferList_) return 0;
    if (frames > kMaxFrames) return 0;  // dropped rather than reallocated on the I/O thread
    auto* list = reinterpret_cast<AudioBufferList*>(bufferList_.get());
    // Set on each call because the frame count may vary: 512 frames make 2048 bytes per channel.
    for (std::uint32_t b = 0; b < list->mNumberBuffers; ++b)
        list->mBuffers[b].mDataByteSize = 4 * frames;
    const OSStatus status = hardware_.unitRender(unit, flags, timeStamp, bus, frames, list);
    if (status != 0) return status;
    // Copied because the next callback overwrites the shared buffers, possibly before the queue
    // reaches this chunk.
    std::vector<std::vector<float>> channels;
    channels.reserve(channelBuffers_.size());
    for (const auto& buffer : channelBuffers_)
        channels.emplace_back(buffer.begin(), buffer.begin() + frames);
    queue_->async([weak = weak_from_this(), channels = std::move(channels)]() mutable {
        if (auto self = weak.lock()) self->process(std::move(channels));
    });
    return 0;
}

void MicCapture::process(std::vector<std::vector<float>> channels) {
    std::vector<float> chunk = AudioLevel::downmix(channels);
    if (!converter_ || !monoFormat_ || chunk.empty()) return;
    auto input = PCMBuffer::make(*monoFormat_, static_cast<std::uint32_t>(chunk.size()));
    if (!input) return;
    std::memcpy(input->floatChannelData()[0], chunk.data(), chunk.size() * sizeof(float));
    input->setFrameLength(static_cast<std::uint32_t>(chunk.size()));
    // A converter may hold frames back and return none for a chunk; it is kept between chunks so
    // that they join up.
    if (auto output = converter_->convert(*input); output && output->frameLength() > 0) {
        const float* data = output->floatChannelData()[0];
        samples_.insert(samples_.end(), data, data + output->frameLength());
    }

    // Levels are measured on the mixed audio at the device's rate, before conversion.
    levelWindow_.insert(levelWindow_.end(), chunk.begin(), chunk.end());
    const double rate = monoFormat_ ? monoFormat_->sampleRate() : 48000.0;
    // One thirtieth of a second is the least a level covers: 1600 samples at 48000 Hz. Chunks of
    // 512 reach that on the fourth, at 2048 samples, giving about 23 levels a second.
    const auto window = static_cast<std::size_t>(std::floor(rate / 30.0));
    if (levelWindow_.size() < window || !onLevel_) return;
    const float level = AudioLevel::meterValue(AudioLevel::rms(levelWindow_));
    levelWindow_.clear();
    dispatcher_.mainQueue().async([onLevel = onLevel_, level] { onLevel(level); });
}

}  // namespace zelvar::dictation
