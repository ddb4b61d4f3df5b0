// One process tap that captures the mixed output of every process, wrapped in a private
// aggregate device whose I/O proc delivers the tapped audio to a dispatch queue.
//
// Calling order: construct, `prepare`, `start`, `stop`. After a failed start that tore the tap
// down, and after a stop, the instance is back in its initial state.
//
// Threads: `lifecycleLock` serialises prepare, start, stop and clean-up. `prepare` and clean-up
// call the hardware with the lock held; `start` holds it only to check and change fields, never
// across the I/O proc creation, the gate or the device start, so that a stop arriving meanwhile
// is recorded in `stopRequested` and honoured by the start itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZelvarAudio/CoreAudioUtils.h"
#include "zelvar/platform/audio/av_audio.h"
#include "zelvar/platform/audio/core_audio.h"
#include "zelvar/platform/media/audio_format.h"

namespace zelvar::audio {

using SystemAudioSamplesHandler =
    std::function<void(const platform::audio::AudioBufferList*, platform::audio::AudioTimeStamp)>;

// The handle of one system-audio tap as the engine holds it.
class CaptureSystemTap {
public:
    virtual ~CaptureSystemTap() = default;
    virtual std::optional<AudioStreamBasicDescription> tapStreamDescription() const = 0;
    virtual std::optional<std::string> boundOutputUID() const = 0;
    // Throws `CoreAudioError`.
    virtual void prepare() = 0;
    // Throws `CoreAudioError`. `onPhysicalStartEntered` runs once on the calling thread after
    // the I/O proc exists and before the device starts; false cancels the start. `onSamples`
    // runs for every I/O cycle on `queue`; its buffer list is valid only during the call.
    virtual void start(std::shared_ptr<platform::DispatchQueue> queue,
                       const std::function<bool()>& onPhysicalStartEntered,
                       SystemAudioSamplesHandler onSamples) = 0;
    virtual void stop() = 0;
};

class SystemAudioTap final : public CaptureSystemTap {
public:
    explicit SystemAudioTap(AudioHardware& hardware);
    ~SystemAudioTap() override;
    SystemAudioTap(const SystemAudioTap&) = delete;
    SystemAudioTap& operator=(const SystemAudioTap&) = delete;

    std::optional<AudioStreamBasicDescription> tapStreamDescription() const override;
    std::optional<std::string> boundOutputUID() const override;
    std::optional<platform::media::FormatDescription> formatDescription() const;
    std::optional<platform::audio::AudioFormat> avFormat() const;

    void prepare() override;
    void start(std::shared_ptr<platform::DispatchQueue> queue,
               const std::function<bool()>& onPhysicalStartEntered,
               SystemAudioSamplesHandler onSamples) override;
    void stop() override;

private:
    void cleanupLocked();

    AudioHardware& hardware_;
    std::optional<AudioStreamBasicDescription> tapStreamDescription_;
    std::optional<platform::media::FormatDescription> formatDescription_;
    std::optional<platform::audio::AudioFormat> avFormat_;
    std::optional<std::string> boundOutputUID_;
    mutable std::mutex lifecycleLock_;
    AudioObjectID tapID_ = 0;
    AudioObjectID aggregateDeviceID_ = 0;
    std::optional<platform::audio::AudioDeviceIOProcID> deviceProcID_;
    std::optional<std::string> tapUUID_;
    bool startInFlight_ = false;
    bool stopRequested_ = false;
    bool isActive_ = false;
    bool isStarted_ = false;
};

}  // namespace zelvar::audio
