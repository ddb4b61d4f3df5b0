// PCM formats, buffers and times, the format converter, and the audio engine's input node: the
// layer above `AudioHardware` that the recorder and the dictation program use for microphone
// capture and for format conversion.
//
// Threads: formats, times and buffers are values or single-owner objects. A converter is used
// by one thread at a time. `AudioEngine` may be started and stopped from any thread; its tap
// blocks run on the engine's own serial tap queue, its configuration-change observers on the
// queue of the hardware listener that noticed the change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/platform/audio/core_audio.h"

namespace zelvar::platform::audio {

enum class CommonFormat { float32, int16 };

// A linear PCM format with native-endian packed samples.
class AudioFormat {
public:
    // No format when the rate is not a positive finite number or there are no channels.
    static std::optional<AudioFormat> make(CommonFormat common, double sampleRate,
                                           std::uint32_t channels, bool interleaved);
    // From a stream description; no format unless it is packed linear PCM of 32-bit floats or
    // 16-bit signed integers.
    static std::optional<AudioFormat> fromStreamDescription(
        const AudioStreamBasicDescription& asbd);

    CommonFormat commonFormat() const { return common_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channels_; }
    bool isInterleaved() const { return interleaved_; }
    AudioStreamBasicDescription streamDescription() const;
    // Buffers of a buffer list in this format (1 when interleaved or mono).
    std::uint32_t bufferCount() const { return interleaved_ ? 1 : channels_; }
    std::uint32_t bytesPerFrame() const;  // per buffer
    // "<rate> Hz, <n> ch, Float32|Int16, interleaved|deinterleaved"
    std::string description() const;
    // The channel layout's tag, when the format carries a layout (the device's own, for an
    // input node's input format).
    std::optional<std::uint32_t> channelLayoutTag() const { return layoutTag_; }
    AudioFormat withChannelLayoutTag(std::optional<std::uint32_t> tag) const {
        AudioFormat copy = *this;
        copy.layoutTag_ = tag;
        return copy;
    }

    bool operator==(const AudioFormat&) const = default;

private:
    AudioFormat(CommonFormat common, double sampleRate, std::uint32_t channels, bool interleaved)
        : common_(common),
          sampleRate_(sampleRate),
          channels_(channels),
          interleaved_(interleaved) {}
    CommonFormat common_;
    double sampleRate_;
    std::uint32_t channels_;
    bool interleaved_;
    std::optional<std::uint32_t> layoutTag_;
};

// A buffer of PCM frames in one format; `frameLength` of `frameCapacity` frames are valid.
// The buffer list always describes the whole capacity in its byte sizes only while
// `frameLength` equals the capacity: setting `frameLength` sets every buffer's byte size.
class PCMBuffer {
public:
    // Null when the capacity is 0.
    static std::shared_ptr<PCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return capacity_; }
    std::uint32_t frameLength() const { return length_; }
    void setFrameLength(std::uint32_t frames);  // clamped to the capacity

    // One pointer per channel for non-interleaved float buffers, one pointer for interleaved
    // ones; null for integer formats.
    float* const* floatChannelData();
    const float* const* floatChannelData() const;
    AudioBufferList* mutableAudioBufferList() { return list(); }
    const AudioBufferList* audioBufferList() const { return list(); }

    PCMBuffer(const PCMBuffer&) = delete;
    PCMBuffer& operator=(const PCMBuffer&) = delete;

private:
    PCMBuffer(const AudioFormat& format, std::uint32_t capacity);
    AudioBufferList* list() const { return reinterpret_cast<AudioBufferList*>(listStorage_.get()); }

    AudioFormat format_;
    std::uint32_t capacity_;
    std::uint32_t length_ = 0;
    std::vector<std::vector<std::byte>> data_;
    std::unique_ptr<std::byte[]> listStorage_;
    std::vector<float*> channelPointers_;
};

// When a buffer was captured: a host time, a sample time at a rate, or both.
struct AudioTime {
    std::optional<std::uint64_t> hostTime;
    std::optional<std::int64_t> sampleTime;
    double sampleRate = 0;

    static AudioTime withHostTime(std::uint64_t hostTime) { return {hostTime, std::nullopt, 0}; }
    static AudioTime withSampleTime(std::int64_t sampleTime, double rate) {
        return {std::nullopt, sampleTime, rate};
    }
    bool isHostTimeValid() const { return hostTime.has_value(); }
    bool isSampleTimeValid() const { return sampleTime.has_value(); }
    bool operator==(const AudioTime&) const = default;
};

// Converts a stream of buffers from one PCM format to another: any rate (linear interpolation,
// continuous across calls), any channel count (a channel map when set; else mono from the mean
// of the channels, and more channels by repeating the last source channel), interleaving and
// sample type.
class AudioConverter {
public:
    // Null when either format cannot be converted.
    static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);

    const AudioFormat& inputFormat() const { return from_; }
    const AudioFormat& outputFormat() const { return to_; }
    // For each output channel, the input channel it takes (-1: silence). Refused (false) unless
    // it has one entry per output channel, each below the input's channel count.
    bool setChannelMap(std::vector<int> map);
    const std::vector<int>& channelMap() const { return channelMap_; }

    // Converts `input` (in the input format), returning the frames it makes available now.
    // Null when the buffer is in another format.
    std::shared_ptr<PCMBuffer> convert(const PCMBuffer& input);
    // Forgets the resampler's history (the next buffer starts a new stream).
    void reset();

private:
    AudioConverter(const AudioFormat& from, const AudioFormat& to) : from_(from), to_(to) {}
    AudioFormat from_;
    AudioFormat to_;
    std::vector<int> channelMap_;
    double position_ = 0;           // next output frame's position in input frames
    std::vector<float> lastFrame_;  // the previous input frame, per output channel
    bool primed_ = false;
};

// The input node of an audio engine: the HAL output unit in input mode, bound to a device.
class AudioEngine;
class AudioInputNode {
public:
    using TapBlock = std::function<void(std::shared_ptr<PCMBuffer>, AudioTime)>;

    // The node's HAL unit; 0 when none could be made.
    AudioUnit audioUnit() const { return unit_; }
    // Bus 0: input format = the bound device's side, output format = what taps receive
    // (float32, deinterleaved, device rate and channels). No format when the device has none.
    std::optional<AudioFormat> inputFormat(std::uint32_t bus) const;
    std::optional<AudioFormat> outputFormat(std::uint32_t bus) const;
    // Taps deliver buffers of `bufferSize` frames in `format` (the output format when absent).
    void installTap(std::uint32_t bus, std::uint32_t bufferSize, std::optional<AudioFormat> format,
                    TapBlock block);
    void removeTap(std::uint32_t bus);

private:
    friend class AudioEngine;
    explicit AudioInputNode(AudioEngine& engine) : engine_(engine) {}
    AudioEngine& engine_;
    AudioUnit unit_ = 0;
};

class AudioEngine {
public:
    AudioEngine(AudioHardware& hardware, Dispatcher& dispatcher);
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    AudioInputNode& inputNode() { return node_; }
    // Starts the input unit; the status of the failing call otherwise (0 on success).
    OSStatus start();
    void stop();
    bool isRunning() const;

    // Called when the bound device's rate, streams or liveness change, or the default input
    // changes; the engine has stopped itself by then. Returns a token for removal.
    std::uint64_t addConfigurationChangeObserver(std::function<void()> observer);
    void removeConfigurationChangeObserver(std::uint64_t token);

    // Internal: the input callback of the node's unit.
    static OSStatus renderTrampoline(void* refCon, AudioUnitRenderActionFlags* flags,
                                     const AudioTimeStamp* timeStamp, std::uint32_t bus,
                                     std::uint32_t frames, AudioBufferList* ioData);

private:
    friend class AudioInputNode;
    struct Tap {
        std::uint32_t bufferSize = 0;
        AudioFormat format;
        AudioInputNode::TapBlock block;
        std::unique_ptr<AudioConverter> converter;
        std::shared_ptr<PCMBuffer> pending;
        std::optional<std::uint64_t> pendingHostTime;
    };
    OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp,
                    std::uint32_t bus, std::uint32_t frames);
    void registerListeners();
    void removeListeners();
    void notifyConfigurationChange();
    AudioObjectID boundDevice() const;

    AudioHardware& hardware_;
    std::shared_ptr<DispatchQueue> tapQueue_;
    std::shared_ptr<DispatchQueue> notifyQueue_;
    AudioInputNode node_;
    mutable std::mutex mutex_;
    bool running_ = false;
    bool initialized_ = false;
    std::optional<Tap> tap_;
    std::optional<AudioFormat> clientFormat_;
    std::shared_ptr<PCMBuffer> scratch_;
    std::map<std::uint64_t, std::function<void()>> observers_;
    std::uint64_t nextObserver_ = 1;
    std::vector<std::pair<std::pair<AudioObjectID, AudioObjectPropertyAddress>,
                          AudioObjectPropertyListenerBlock>>
        listeners_;
    std::shared_ptr<bool> alive_;
};

}  // namespace zelvar::platform::audio
