// Microphone capture for dictation: one input device through the HAL output unit in input-only
// mode, folded to mono, converted to 16 kHz and kept until `stop`, with a meter level about thirty
// times a second.
//
// Threads: `make`, `start` and `stop` on the owner's (main) thread; the input callback on the
// device's I/O thread copies each block out and hands it to the serial queue
// "zelvarapp.dictation.mic", which owns the converter, the samples and the level window. Levels and
// device-loss notices reach the main queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelvar/platform/audio/av_audio.h"
#include "zelvar/platform/audio/core_audio.h"
#include "zelvar/platform/dispatch.h"

namespace zelvar::dictation {

// "mic <stage> failed: <status>".
class MicCaptureError : public std::runtime_error {
public:
    MicCaptureError(std::string stage, std::int32_t status);
    const std::string& stage() const { return stage_; }
    std::int32_t status() const { return status_; }

private:
    std::string stage_;
    std::int32_t status_;
};

class MicCapture : public std::enable_shared_from_this<MicCapture> {
public:
    static constexpr std::uint32_t kMaxFrames = 8192;
    static constexpr double kOutputRate = 16000;

    // Chooses the device: the UID's when present, else the default input (followed: a change of
    // the default counts as a loss). Throws "no input device" (-1) when neither exists.
    static std::shared_ptr<MicCapture> make(platform::audio::AudioHardware& hardware,
                                            platform::Dispatcher& dispatcher,
                                            const std::optional<std::string>& deviceUID);
    ~MicCapture();
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;

    // Set by the owner before `start`; called on the main queue when the device goes away.
    std::function<void()> onDeviceLost;

    // Builds and starts the unit and installs the loss listeners. Throws MicCaptureError with the
    // failing stage; what was built is disposed of by `stop` or the destructor.
    void start(std::function<void(float)> onLevel);
    // Every 16 kHz sample since `start`; empty on a second call.
    std::vector<float> stop();

    platform::audio::AudioObjectID deviceID() const { return deviceID_; }
    bool followsDefault() const { return followsDefault_; }

private:
    struct Listener {
        platform::audio::AudioObjectID object;
        platform::audio::AudioObjectPropertyAddress address;
        platform::audio::AudioObjectPropertyListenerBlock block;
    };

    MicCapture(platform::audio::AudioHardware& hardware, platform::Dispatcher& dispatcher,
               platform::audio::AudioObjectID device, bool followsDefault);
    static platform::audio::OSStatus inputCallback(
        void* refCon, platform::audio::AudioUnitRenderActionFlags* flags,
        const platform::audio::AudioTimeStamp* timeStamp, std::uint32_t bus, std::uint32_t frames,
        platform::audio::AudioBufferList* ioData);
    platform::audio::OSStatus render(platform::audio::AudioUnitRenderActionFlags* flags,
                                     const platform::audio::AudioTimeStamp* timeStamp,
                                     std::uint32_t bus, std::uint32_t frames);
    void process(std::vector<std::vector<float>> channels);  // on queue_
    void installListener(platform::audio::AudioObjectID object,
                         platform::audio::FourCharCode selector);
    void freeBuffers();

    platform::audio::AudioHardware& hardware_;
    platform::Dispatcher& dispatcher_;
    platform::audio::AudioObjectID deviceID_;
    bool followsDefault_;
    // Read by the input callback on the I/O thread.
    std::atomic<platform::audio::AudioUnit> unit_{0};
    platform::audio::AudioStreamBasicDescription deviceFormat_{};
    std::vector<std::vector<float>> channelBuffers_;
    std::unique_ptr<std::byte[]> bufferList_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    // Owned by queue_.
    std::unique_ptr<platform::audio::AudioConverter> converter_;
    std::optional<platform::audio::AudioFormat> monoFormat_;
    std::vector<float> samples_;
    std::function<void(float)> onLevel_;
    std::vector<float> levelWindow_;
    // Owner's thread.
    std::vector<Listener> listeners_;
};

}  // namespace zelvar::dictation
