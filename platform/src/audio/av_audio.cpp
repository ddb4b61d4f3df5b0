/*
 * Captures audio from a hardware input unit and hands it to a client tap in buffers of a fixed
 * size. AudioEngine sets up the unit and, for each slice the hardware announces, pulls the samples
 * into a scratch PCMBuffer, passes them through an AudioConverter if the tap has one, and packs
 * them into the tap's pending buffer. Full buffers go to the tap block on a serial queue. Engine
 * state, the tap and the observers share one mutex, which is released around the calls that start,
 * stop and render the unit. A change of device configuration stops the engine, and observers
 * decide whether to start it again.
 */
#include "zelvar/platform/audio/av_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zelvar::platform::audio {

// --- AudioFormat -----------------------------------------------------------------------------

std::optional<AudioFormat> AudioFormat::make(CommonFormat common, double sampleRate,
                                             std::uint32_t channels, bool interleaved) {
    // Written as a negated comparison so that a NaN rate is refused along with zero and negative
    // ones.
    if (!(sampleRate > 0) || !std::isfinite(sampleRate) || channels == 0) return std::nullopt;
    // One channel has the same memory layout either way, so mono is stored as deinterleaved and
    // two mono formats cannot differ by this flag alone.
    return AudioFormat(common, sampleRate, channels, interleaved && channels > 1);
}

// Accepts only little-endian linear PCM with one frame per packet, as 32-bit float or signed
// 16-bit integer. Anything else gives nothing.
std::optional<AudioFormat> AudioFormat::fromStreamDescription(
    const AudioStreamBasicDescription& asbd) {
    if (asbd.formatID != media::formats::kLinearPCM || asbd.framesPerPacket != 1 ||
        asbd.channelsPerFrame == 0 || (asbd.formatFlags & media::pcm_flags::kIsBigEndian) != 0)
        return std::nullopt;
    bool isFloat = (asbd.formatFlags & media::pcm_flags::kIsFloat) != 0;
    bool isSigned = (asbd.formatFlags & media::pcm_flags::kIsSignedInteger) != 0;
    bool nonInterleaved = (asbd.formatFlags & media::pcm_flags::kIsNonInterleaved) != 0;
    CommonFormat common;
    if (isFloat && asbd.bitsPerChannel == 32)
        common = CommonFormat::float32;
    else if (!isFloat && isSigned && asbd.bitsPerChannel == 16)
        common = CommonFormat::int16;
    else
        return std::nullopt;
    std::uint32_t sampleBytes = asbd.bitsPerChannel / 8;
    // In a deinterleaved description a frame counts the bytes of one channel's buffer, in an
    // interleaved one those of all channels. Stereo int16 must therefore say 2 or 4 bytes per
    // frame respectively; another value, such as one for padded samples, is refused below.
    std::uint32_t expected = nonInterleaved ? sampleBytes : sampleBytes * asbd.channelsPerFrame;
    if (asbd.bytesPerFrame != expected) return std::nullopt;
    return make(common, asbd.sampleRate, asbd.channelsPerFrame, !nonInterleaved);
}

// Bytes per frame within one buffer, not across all of them: stereo float32 gives 8 when
// interleaved and 4 when deinterleaved. Buffer allocation and byte sizes both rely on this
// meaning.
std::uint32_t AudioFormat::bytesPerFrame() const {
    std::uint32_t sample = common_ == CommonFormat::float32 ? 4 : 2;
    return interleaved_ ? sample * channels_ : sample;
}

AudioStreamBasicDescription AudioFormat::streamDescription() const {
    AudioStreamBasicDescription asbd;
    asbd.sampleRate = sampleRate_;
    asbd.formatID = media::formats::kLinearPCM;
    // Mono never carries the non-interleaved flag. fromStreamDescription() reads such a
    // description as interleaved, and make() turns that back into deinterleaved, so a mono format
    // survives the round trip.
    asbd.formatFlags = media::pcm_flags::kIsPacked |
                       (common_ == CommonFormat::float32 ? media::pcm_flags::kIsFloat
                                                         : media::pcm_flags::kIsSignedInteger) |
                       (interleaved_ || channels_ == 1 ? 0 : media::pcm_flags::kIsNonInterleaved);
    asbd.bytesPerFrame = bytesPerFrame();
    asbd.bytesPerPacket = asbd.bytesPerFrame;
    asbd.framesPerPacket = 1;
    asbd.channelsPerFrame = channels_;
    asbd.bitsPerChannel = common_ == CommonFormat::float32 ? 32 : 16;
    return asbd;
}

std::string AudioFormat::description() const {
    char text[128];
    std::snprintf(text, sizeof text, "%g Hz, %u ch, %s, %s", sampleRate_, channels_,
                  common_ == CommonFormat::float32 ? "Float32" : "Int16",
                  interleaved_ ? "interleaved" : "deinterleaved");
    return text;
}

// --- PCMBuffer -------------------------------------------------------------------------------

std::shared_ptr<PCMBuffer> PCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    // Zero capacity gives null, so callers that may have no frames must ask for at least one, as
    // AudioConverter::convert() does.
    if (frameCapacity == 0) return nullptr;
    return std::shared_ptr<PCMBuffer>(new PCMBuffer(format, frameCapacity));
}

// Allocates zeroed sample storage and an AudioBufferList that points into it. The list holds raw
// pointers into data_, so neither data_ nor its vectors may be resized after this.
PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t capacity)
    : format_(format), capacity_(capacity) {
    std::uint32_t buffers = format.bufferCount();
    data_.resize(buffers);
    // The list ends in a variable number of buffer entries, so it lives in raw bytes sized for
    // that number.
    listStorage_ = std::make_unique<std::byte[]>(audioBufferListByteSize(buffers));
    auto* l = list();
    l->mNumberBuffers = buffers;
    for (std::uint32_t b = 0; b < buffers; ++b) {
        data_[b].assign(static_cast<std::size_t>(capacity) * format.bytesPerFrame(), std::byte{0});
        l->mBuffers[b].mNumberChannels = format.isInterleaved() ? format.channelCount() : 1;
        l->mBuffers[b].mData = data_[b].data();
        // The byte size follows the frame length, which starts at zero; setFrameLength() raises
        // it.
        l->mBuffers[b].mDataByteSize = 0;
        if (format.commonFormat() == CommonFormat::float32)
            channelPointers_.push_back(reinterpret_cast<float*>(data_[b].data()));
    }
}

// Sets how many frames are valid, cutting requests above the capacity down to it, and keeps the
// byte size of each buffer in step. For example, 512 frames of deinterleaved float32 give 2048
// bytes in each buffer.
void PCMBuffer::setFrameLength(std::uint32_t frames) {
    length_ = std::min(frames, capacity_);
    auto* l = list();
    for (std::uint32_t b = 0; b < l->mNumberBuffers; ++b)
        l->mBuffers[b].mDataByteSize = length_ * format_.bytesPerFrame();
}

// Null for int16 buffers, since the constructor collects pointers only for float32. Interleaved
// float data has one pointer per buffer, not per channel.
float* const* PCMBuffer::floatChannelData() {
    return channelPointers_.empty() ? nullptr : channelPointers_.data();
}
const float* const* PCMBuffer::floatChannelData() const {
    return channelPointers_.empty() ? nullptr : channelPointers_.data();
}

// --- AudioConverter --------------------------------------------------------------------------

namespace {
// Reads one sample as float from either layout. Interleaved data sits in buffer 0 at frame *
// channels + channel, so channel 1 of frame 3 in stereo is index 7; otherwise the channel picks
// the buffer. Neither index is checked. Int16 is divided by 32768, which maps -32768 to exactly
// -1.0.
float readSample(const PCMBuffer& buffer, std::uint32_t channel, std::uint32_t frame) {
    const auto& format = buffer.format();
    const AudioBufferList* l = buffer.audioBufferList();
    std::uint32_t b = format.isInterleaved() ? 0 : channel;
    std::size_t index = format.isInterleaved()
                            ? static_cast<std::size_t>(frame) * format.channelCount() + channel
                            : frame;
    if (format.commonFormat() == CommonFormat::float32)
        return static_cast<const float*>(l->mBuffers[b].mData)[index];
    return static_cast<float>(static_cast<const std::int16_t*>(l->mBuffers[b].mData)[index]) /
           32768.0f;
}
void writeSample(PCMBuffer& buffer, std::uint32_t channel, std::uint32_t frame, float value) {
    const auto& format = buffer.format();
    AudioBufferList* l = buffer.mutableAudioBufferList();
    std::uint32_t b = format.isInterleaved() ? 0 : channel;
    std::size_t index = format.isInterleaved()
                            ? static_cast<std::size_t>(frame) * format.channelCount() + channel
                            : frame;
    if (format.commonFormat() == CommonFormat::float32) {
        static_cast<float*>(l->mBuffers[b].mData)[index] = value;
    } else {
        // The upper limit is one step below 1.0 because 1.0 * 32768 would not fit in int16. An
        // input of 1.0 is thus stored as 32767, 0.5 as 16384 and -1.0 as -32768.
        double s = std::clamp(static_cast<double>(value), -1.0, 32767.0 / 32768.0);
        static_cast<std::int16_t*>(l->mBuffers[b].mData)[index] =
            static_cast<std::int16_t>(std::lround(s * 32768.0));
    }
}
}  // namespace

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from,
                                                     const AudioFormat& to) {
    return std::unique_ptr<AudioConverter>(new AudioConverter(from, to));
}

// Takes one entry per output channel, naming the input channel that feeds it. A negative entry
// means silence. A map of the wrong length or with an input channel out of range is refused and
// the old map stays.
bool AudioConverter::setChannelMap(std::vector<int> map) {
    if (map.size() != to_.channelCount()) return false;
    for (int c : map)
        if (c >= static_cast<int>(from_.channelCount())) return false;
    channelMap_ = std::move(map);
    return true;
}

// Forgets the resampling state, so the next convert() starts a new stream at its first frame
// instead of continuing from the previous input.
void AudioConverter::reset() {
    position_ = 0;
    lastFrame_.clear();
    primed_ = false;
}

// Converts one chunk of a continuous stream in three stages: samples to float rows, input channels
// to output channels, then linear interpolation to the new rate. Resampling state carries over
// between calls, so chunks must come in order and from a single stream. Returns null only when the
// input's format is not the one the converter was made for.
std::shared_ptr<PCMBuffer> AudioConverter::convert(const PCMBuffer& input) {
    if (!(input.format() == from_)) return nullptr;
    const std::uint32_t n = input.frameLength();
    const std::uint32_t inCh = from_.channelCount();
    const std::uint32_t outCh = to_.channelCount();
    // The input's channels as float rows, then the channel mapping into per-output-channel rows.
    std::vector<std::vector<float>> in(inCh, std::vector<float>(n));
    // Float rows can be copied whole; the other formats go through readSample() one sample at a
    // time.
    if (from_.commonFormat() == CommonFormat::float32 && !from_.isInterleaved()) {
        const AudioBufferList* l = input.audioBufferList();
        for (std::uint32_t k = 0; k < inCh; ++k)
            std::copy_n(static_cast<const float*>(l->mBuffers[k].mData), n, in[k].data());
    } else {
        for (std::uint32_t k = 0; k < inCh; ++k)
            for (std::uint32_t i = 0; i < n; ++i) in[k][i] = readSample(input, k, i);
    }
    std::vector<std::vector<float>> rows(outCh, std::vector<float>(n));
    for (std::uint32_t c = 0; c < outCh; ++c) {
        if (!channelMap_.empty()) {
            // The row was filled with zeros when created, so skipping a negative entry leaves that
            // output channel silent.
            if (channelMap_[c] >= 0) rows[c] = in[static_cast<std::size_t>(channelMap_[c])];
        } else if (outCh == inCh) {
            rows[c] = in[c];
        } else if (outCh == 1) {
            for (std::uint32_t i = 0; i < n; ++i) {
                float total = 0;
                for (std::uint32_t k = 0; k < inCh; ++k) total += in[k][i];
                // Dividing by the channel count gives the mean, so a mixdown of samples within
                // -1..1 stays in that range.
                rows[c][i] = total / static_cast<float>(inCh);
            }
        } else {
            // Extra output channels repeat the last input channel, so three outputs from stereo
            // get 0, 1, 1. With fewer outputs than inputs, the surplus inputs are dropped.
            rows[c] = in[std::min(c, inCh - 1)];
        }
    }
    // Input frames to advance per output frame: 3.0 from 48000 to 16000 Hz, 0.5 from 24000 to
    // 48000 Hz.
    const double ratio = from_.sampleRate() / to_.sampleRate();
    std::vector<std::vector<float>> out(outCh);
    // At equal rates the rows pass through unchanged and the resampling state is neither used nor
    // updated.
    if (ratio == 1.0) {
        out = std::move(rows);
    } else if (n > 0) {
        if (!primed_) {
            lastFrame_.assign(outCh, 0.0f);
            position_ = 0;
            primed_ = true;
        }
        double p = position_;
        const double last = static_cast<double>(n - 1);
        // p is a position in input frames, relative to this chunk. With ratio 3 and 512 frames it
        // visits 0, 3, ..., 510 and yields 171 frames; it ends at 513, so the next chunk starts at
        // 1.
        for (; p <= last; p += ratio) {
            double floorP = std::floor(p);
            auto i = static_cast<std::int64_t>(floorP);
            double f = p - floorP;
            for (std::uint32_t c = 0; c < outCh; ++c) {
                // Index -1 is the last frame of the previous chunk. With ratio 0.5 and 4 frames
                // the loop ends at p = 3.5, which becomes -0.5, so the next chunk opens halfway
                // between the saved frame and its own frame 0.
                float a = i < 0 ? lastFrame_[c] : rows[c][static_cast<std::size_t>(i)];
                // On a whole position the next frame is not needed, and at p = n - 1 reading it
                // would run past the end of the row.
                float b = f == 0.0 ? a : rows[c][static_cast<std::size_t>(i + 1)];
                out[c].push_back(static_cast<float>(a + (b - a) * f));
            }
        }
        // Rebases the position to the next chunk. The loop leaves p above n - 1, so the result is
        // above -1 and one saved frame per channel is enough.
        position_ = p - static_cast<double>(n);
        for (std::uint32_t c = 0; c < outCh; ++c) lastFrame_[c] = rows[c][n - 1];
    }
    auto frames = static_cast<std::uint32_t>(out.empty() ? 0 : out[0].size());
    // A short chunk may yield no output frames. The buffer then has capacity 1 and a frame length
    // of 0, because PCMBuffer::make() refuses zero capacity.
    auto buffer = PCMBuffer::make(to_, std::max<std::uint32_t>(1, frames));
    if (to_.commonFormat() == CommonFormat::float32 && !to_.isInterleaved()) {
        AudioBufferList* l = buffer->mutableAudioBufferList();
        for (std::uint32_t c = 0; c < outCh; ++c)
            std::copy_n(out[c].data(), frames, static_cast<float*>(l->mBuffers[c].mData));
    } else {
        for (std::uint32_t c = 0; c < outCh; ++c)
            for (std::uint32_t i = 0; i < frames; ++i) writeSample(*buffer, c, i, out[c][i]);
    }
    buffer->setFrameLength(frames);
    return buffer;
}

// --- AudioInputNode and AudioEngine ----------------------------------------------------------

std::optional<AudioFormat> AudioInputNode::inputFormat(std::uint32_t bus) const {
    // The node has only bus 0, which stands for the unit's input element 1 in the query below. A
    // unit of 0 means the engine's constructor found none.
    if (bus != 0 || unit_ == 0) return std::nullopt;
    AudioStreamBasicDescription asbd;
    std::uint32_t size = sizeof asbd;
    if (engine_.hardware_.unitGetProperty(unit_, kAudioUnitProperty_StreamFormat,
                                          kAudioUnitScope_Input, 1, &asbd, &size) != 0)
        return std::nullopt;
    // Only the rate and channel count come from the hardware; the sample format is fixed as
    // deinterleaved float32, which start() then sets as the unit's client format.
    auto format =
        AudioFormat::make(CommonFormat::float32, asbd.sampleRate, asbd.channelsPerFrame, false);
    if (!format) return std::nullopt;
    // The device's preferred input layout, as the node reports it with the hardware format.
    AudioObjectID device = engine_.boundDevice();
    AudioObjectPropertyAddress layout{kAudioDevicePropertyPreferredChannelLayout,
                                      kAudioObjectPropertyScopeInput,
                                      kAudioObjectPropertyElementMain};
    AudioChannelLayout value{};
    // Passes the room available and receives the bytes written. The tag is used only when at least
    // its four bytes arrived and it is not zero; otherwise the format goes out without a layout.
    std::uint32_t layoutSize = sizeof value;
    if (device != 0 &&
        engine_.hardware_.getPropertyData(device, layout, &layoutSize, &value) == 0 &&
        layoutSize >= sizeof(std::uint32_t) && value.mChannelLayoutTag != 0)
        return format->withChannelLayoutTag(value.mChannelLayoutTag);
    return format;
}

std::optional<AudioFormat> AudioInputNode::outputFormat(std::uint32_t bus) const {
    auto format = inputFormat(bus);
    if (!format) return std::nullopt;
    return format->withChannelLayoutTag(std::nullopt);
}

void AudioInputNode::installTap(std::uint32_t bus, std::uint32_t bufferSize,
                                std::optional<AudioFormat> format, TapBlock block) {
    // Queries the hardware before the lock is taken. A bus other than 0 gives no format here, so
    // such a call is ignored below, as are a zero buffer size and an empty block.
    auto output = outputFormat(bus);
    std::lock_guard lock(engine_.mutex_);
    if (!output || bufferSize == 0 || !block) return;
    AudioFormat tapFormat = format.value_or(*output);
    AudioEngine::Tap tap{bufferSize, tapFormat, std::move(block), nullptr, nullptr, std::nullopt};
    // A channel layout names the channels; it does not change the samples, which the render
    // reads in the device's format whatever layout that format carries.
    if (!(tapFormat.withChannelLayoutTag(std::nullopt) == *output))
        tap.converter = AudioConverter::make(*output, tapFormat);
    // Replaces any earlier tap, and frames waiting in that tap's unfinished buffer are dropped
    // with it.
    engine_.tap_.emplace(std::move(tap));
}

void AudioInputNode::removeTap(std::uint32_t bus) {
    if (bus != 0) return;
    std::lock_guard lock(engine_.mutex_);
    engine_.tap_.reset();
}

// Creates an output unit of the HAL kind and turns it into a capture unit. If none can be made,
// unit_ stays 0 and start() reports kAudioUnitErr_NoConnection.
AudioEngine::AudioEngine(AudioHardware& hardware, Dispatcher& dispatcher)
    : hardware_(hardware),
      tapQueue_(dispatcher.makeSerialQueue("zelvar.audio-engine.tap")),
      notifyQueue_(dispatcher.makeSerialQueue("zelvar.audio-engine.notify")),
      node_(*this),
      alive_(std::make_shared<bool>(true)) {
    AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                          kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = hardware_.findNextComponent(0, description);
    AudioUnit unit = 0;
    if (component == 0 || hardware_.componentInstanceNew(component, &unit) != 0) return;
    std::uint32_t one = 1, zero = 0;
    // On this kind of unit element 1 is the input side and element 0 the output side. Input is off
    // by default, so both have to be set for capture only.
    hardware_.unitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1,
                              &one, 4);
    hardware_.unitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0,
                              &zero, 4);
    node_.unit_ = unit;
}

AudioEngine::~AudioEngine() {
    // Must come before the disposal, since stop() still uses the unit.
    stop();
    if (node_.unit_ != 0) hardware_.componentInstanceDispose(node_.unit_);
}

// The device the unit currently uses, or 0 when there is no unit or the query fails. Callers treat
// 0 as no device.
AudioObjectID AudioEngine::boundDevice() const {
    AudioObjectID device = 0;
    std::uint32_t size = 4;
    if (node_.unit_ == 0 ||
        hardware_.unitGetProperty(node_.unit_, kAudioOutputUnitProperty_CurrentDevice,
                                  kAudioUnitScope_Global, 0, &device, &size) != 0)
        return 0;
    return device;
}

// Configures, initializes and starts the unit, returning 0 on success or when already running. The
// unit's settings come first, then initialization, then the start; the first setting that fails
// ends the attempt with its status.
OSStatus AudioEngine::start() {
    {
        std::lock_guard lock(mutex_);
        if (running_) return 0;
    }
    AudioUnit unit = node_.unit_;
    if (unit == 0) return kAudioUnitErr_NoConnection;
    auto format = node_.inputFormat(0);
    if (!format) return kAudioUnitErr_NoConnection;
    // The output scope of element 1 is where the client picks up captured samples, so this sets
    // the layout that unitRender() delivers into the scratch buffer.
    auto asbd = format->streamDescription();
    if (auto s = hardware_.unitSetProperty(unit, kAudioUnitProperty_StreamFormat,
                                           kAudioUnitScope_Output, 1, &asbd, sizeof asbd))
        return s;
    std::uint32_t maximum = 4096;
    if (auto s = hardware_.unitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice,
                                           kAudioUnitScope_Global, 0, &maximum, 4))
        return s;
    // The callback gets this engine as a raw pointer, which ties the engine's address to the unit
    // for as long as the unit runs.
    AURenderCallbackStruct callback{&AudioEngine::renderTrampoline, this};
    if (auto s = hardware_.unitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback,
                                           kAudioUnitScope_Global, 0, &callback, sizeof callback))
        return s;
    {
        std::lock_guard lock(mutex_);
        clientFormat_ = format;
        // Sized for the largest slice requested above, so that render() need not allocate it on
        // every callback.
        scratch_ = PCMBuffer::make(*format, maximum);
    }
    if (auto s = hardware_.unitInitialize(unit)) return s;
    {
        std::lock_guard lock(mutex_);
        // Set before the unit starts, because the first callback may arrive before
        // outputUnitStart() returns and render() ignores slices while this is false.
        running_ = true;
        initialized_ = true;
    }
    if (auto s = hardware_.outputUnitStart(unit)) {
        hardware_.unitUninitialize(unit);
        std::lock_guard lock(mutex_);
        running_ = false;
        initialized_ = false;
        return s;
    }
    // Listeners are added per start, for the device bound at that moment, and stop() takes them
    // off again.
    registerListeners();
    return 0;
}

void AudioEngine::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        // Cleared before the hardware is stopped, so a render already under way sees it at its
        // second check and drops its slice. The tap itself stays installed for the next start();
        // only its unfinished buffer goes, which keeps audio from before and after the gap out of
        // one buffer.
        running_ = false;
        initialized_ = false;
        if (tap_) {
            tap_->pending.reset();
            tap_->pendingHostTime.reset();
        }
    }
    hardware_.outputUnitStop(node_.unit_);
    hardware_.unitUninitialize(node_.unit_);
    removeListeners();
}

bool AudioEngine::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::uint64_t AudioEngine::addConfigurationChangeObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    std::uint64_t token = nextObserver_++;
    observers_[token] = std::move(observer);
    return token;
}

void AudioEngine::removeConfigurationChangeObserver(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void AudioEngine::notifyConfigurationChange() {
    // Like the platform's engine, a changed configuration stops the engine; observers restart it.
    stop();
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(mutex_);
        // Observers are copied and then called without the lock, so they can call start() or add
        // and remove observers, which all take the same mutex. One removed during the round may
        // still be called.
        for (auto& [token, o] : observers_) observers.push_back(o);
    }
    for (auto& o : observers) o();
}

void AudioEngine::registerListeners() {
    AudioObjectID device = boundDevice();
    // The block may be run from notifyQueue_ after the engine is gone; the expired token then
    // makes it do nothing.
    std::weak_ptr<bool> alive = alive_;
    auto block = makeListenerBlock([this, alive](std::uint32_t, const AudioObjectPropertyAddress*) {
        if (alive.lock()) notifyConfigurationChange();
    });
    // The first three watch the bound device for a new rate, a new channel configuration or its
    // disappearance; the last watches the system for a new default input.
    std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> addresses = {
        {device, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0}},
        {device, {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, 0}},
        {device, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0}},
        {kAudioObjectSystemObject,
         {kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, 0}},
    };
    std::vector<std::pair<std::pair<AudioObjectID, AudioObjectPropertyAddress>,
                          AudioObjectPropertyListenerBlock>>
        added;
    for (auto& [object, address] : addresses) {
        if (object == 0) continue;
        if (hardware_.addPropertyListenerBlock(object, address, notifyQueue_, block) == 0)
            added.push_back({{object, address}, block});
    }
    std::lock_guard lock(mutex_);
    listeners_ = std::move(added);
}

void AudioEngine::removeListeners() {
    decltype(listeners_) taken;
    {
        std::lock_guard lock(mutex_);
        // Takes the list out under the lock and unregisters without it, which also leaves nothing
        // for a second call to remove.
        taken.swap(listeners_);
    }
    for (auto& [where, block] : taken)
        hardware_.removePropertyListenerBlock(where.first, where.second, notifyQueue_, block);
}

OSStatus AudioEngine::renderTrampoline(void* refCon, AudioUnitRenderActionFlags* flags,
                                       const AudioTimeStamp* timeStamp, std::uint32_t bus,
                                       std::uint32_t frames, AudioBufferList*) {
    return static_cast<AudioEngine*>(refCon)->render(flags, timeStamp, bus, frames);
}

// Handles one slice of captured audio: pulls the samples without the lock, then packs them into
// tap buffers under it, and queues the full ones after releasing it.
OSStatus AudioEngine::render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp,
                             std::uint32_t bus, std::uint32_t frames) {
    std::shared_ptr<PCMBuffer> scratch;
    {
        std::lock_guard lock(mutex_);
        // Without a tap, or for a slice larger than the scratch buffer, nothing is pulled and the
        // callback still reports success.
        if (!running_ || !tap_ || !scratch_ || frames > scratch_->frameCapacity()) return 0;
        // This shared reference keeps the buffer alive through the unlocked unitRender() even if a
        // new start() replaces scratch_.
        scratch = scratch_;
    }
    // Sets the byte sizes in the buffer list, which tell the unit how much room each buffer offers
    // for this slice.
    scratch->setFrameLength(frames);
    if (auto s = hardware_.unitRender(node_.unit_, flags, timeStamp, bus, frames,
                                      scratch->mutableAudioBufferList()))
        return s;
    std::vector<std::pair<std::shared_ptr<PCMBuffer>, AudioTime>> ready;
    AudioInputNode::TapBlock block;
    {
        std::lock_guard lock(mutex_);
        // Checked again because stop() or removeTap() may have run while the lock was released.
        if (!running_ || !tap_) return 0;
        Tap& tap = *tap_;
        std::shared_ptr<PCMBuffer> converted;
        const PCMBuffer* source = scratch.get();
        if (tap.converter) {
            converted = tap.converter->convert(*scratch);
            if (!converted) return 0;
            source = converted.get();
        }
        std::uint64_t hostTime =
            (timeStamp->mFlags & kAudioTimeStampHostTimeValid) ? timeStamp->mHostTime : 0;
        const std::uint32_t frames = source->frameLength();
        const std::uint32_t sourceChannels = source->format().channelCount();
        // When both sides are float rows, whole runs are copied; any other pairing goes sample by
        // sample through readSample() and writeSample().
        const bool floatRows = source->format().commonFormat() == CommonFormat::float32 &&
                               !source->format().isInterleaved() &&
                               tap.format.commonFormat() == CommonFormat::float32 &&
                               !tap.format.isInterleaved();
        // Each pass fills as much of the pending buffer as the slice allows. With a tap size of
        // 200, a 512-frame slice completes two buffers and leaves 112 frames pending for the next
        // slice.
        for (std::uint32_t i = 0; i < frames;) {
            if (!tap.pending) {
                tap.pending = PCMBuffer::make(tap.format, tap.bufferSize);
                // Host time of the frame that opens the buffer.
                HostTimebase base = hardware_.hostTimebase();
                // Nanoseconds per frame turned into host ticks. At 48000 Hz with numer 125 and
                // denom 3 this is 20833.3 * 3 / 125 = 500 ticks, so a buffer opened at frame 200
                // of a slice is stamped 100000 ticks after the slice.
                double ticksPerFrame = 1e9 / tap.format.sampleRate() * base.denom / base.numer;
                tap.pendingHostTime = hostTime + static_cast<std::uint64_t>(i * ticksPerFrame);
            }
            PCMBuffer& out = *tap.pending;
            const std::uint32_t at = out.frameLength();
            const std::uint32_t n = std::min(frames - i, tap.bufferSize - at);
            for (std::uint32_t c = 0; c < tap.format.channelCount(); ++c) {
                // Keeps the index within the source when the tap has more channels; the extra ones
                // repeat the last source channel.
                const std::uint32_t from = std::min(c, sourceChannels - 1);
                if (floatRows) {
                    const auto* in =
                        static_cast<const float*>(source->audioBufferList()->mBuffers[from].mData);
                    auto* to = static_cast<float*>(out.mutableAudioBufferList()->mBuffers[c].mData);
                    std::copy_n(in + i, n, to + at);
                } else {
                    for (std::uint32_t k = 0; k < n; ++k)
                        writeSample(out, c, at + k, readSample(*source, from, i + k));
                }
            }
            // The frame length doubles as the write position, which the next pass or the next
            // slice reads back as its starting point.
            out.setFrameLength(at + n);
            i += n;
            if (out.frameLength() == tap.bufferSize) {
                ready.emplace_back(std::move(tap.pending),
                                   AudioTime::withHostTime(*tap.pendingHostTime));
                tap.pending.reset();
                tap.pendingHostTime.reset();
            }
        }
        block = tap.block;
    }
    for (auto& [buffer, time] : ready) {
        // The queue is serial, so buffers reach the block in capture order. The block is captured
        // by copy, so a buffer queued before removeTap() is still delivered afterwards.
        tapQueue_->async([block, buffer, time] { block(buffer, time); });
    }
    return 0;
}

}  // namespace zelvar::platform::audio
