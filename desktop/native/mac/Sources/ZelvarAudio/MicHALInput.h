// The microphone through the HAL output unit switched to input only.
//
// `MicHALInput` renders every hardware cycle into preallocated memory on the device's real-time
// thread, copies it into a pool slot, and on its own serial delivery queue
// ("zelvarapp.audio.mic-hal-input") assembles cycles into chunks of about 0.1 s that it hands to
// `onSamples` with their time. It watches the device (alive, nominal rate, input streams) and
// the delivered rate, and invalidates itself, with a reason, when the device no longer matches.
// Each delivered chunk is a new buffer in the format of the input that made it: after a rebuild
// that format may differ from the first input's, so consumers convert by the buffer's own format.
//
// `SelfHealingMicHALInput` replaces an input invalidated for a rate reason by a freshly opened
// one, at most three times in its life; other invalidations go to its owner.
//
// Threads: the render thread only reads `accepting` under `stateLock` and writes the three cycle
// counters; chunk assembly, listener blocks, device checks and invalidation run on the delivery
// queue; `install`, `start` and `stop` on the owner's threads. Handlers are called on the
// delivery queue, never with a lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZelvarAudio/CoreAudioUtils.h"
#include "ZelvarAudio/SystemAudioCallbackBufferPool.h"
#include "ZelvarAudioSupport/MicHALPolicies.h"
#include "zelvar/platform/audio/av_audio.h"
#include "zelvar/platform/dispatch.h"

namespace zelvar::audio {

// Where diagnostic lines go (standard error when empty).
using DiagnosticLineWriter = std::function<void(std::string_view)>;
void writeDiagnosticLine(const DiagnosticLineWriter& writer, std::string_view line);

class MicHALInputError : public std::exception {
public:
    MicHALInputError(std::string stage, OSStatus status);
    const char* what() const noexcept override { return description_.c_str(); }
    std::string stage;
    OSStatus status;

private:
    std::string description_;
};

using MicSamplesHandler =
    std::function<void(std::shared_ptr<platform::audio::PCMBuffer>, platform::audio::AudioTime)>;
using MicConfigurationChangeHandler = std::function<void()>;

class MicHALInput : public std::enable_shared_from_this<MicHALInput> {
public:
    // Opens and initialises the unit on `deviceID` (not started). Throws `MicHALInputError`.
    static std::shared_ptr<MicHALInput> open(AudioHardware& hardware,
                                             platform::Dispatcher& dispatcher,
                                             AudioObjectID deviceID, DiagnosticLineWriter log = {});
    ~MicHALInput();
    MicHALInput(const MicHALInput&) = delete;
    MicHALInput& operator=(const MicHALInput&) = delete;

    AudioObjectID deviceID() const { return deviceID_; }
    const platform::audio::AudioFormat& inputFormat() const { return *inputFormat_; }
    std::uint32_t scratchFrameCapacity() const { return scratchFrameCapacity_; }
    std::uint32_t targetChunkFrames() const { return targetChunkFrames_; }

    void install(std::string origin, MicSamplesHandler onSamples,
                 MicConfigurationChangeHandler onConfigurationChange);
    // Starts the unit; returns the UID of the device it is bound to. Throws.
    std::string start();
    // Idempotent: stops and disposes of the unit, removes the listeners, logs the counters.
    void stop();
    // Hands the chunk assembled so far (less than the target length) to `onSamples` on the
    // delivery queue and returns once it was handed over, or after 250 ms at most; the
    // recorder's stop calls it so that the last cycles before the stop reach the track. Nothing
    // when stopped or invalidated.
    void flushPartialChunk();
    std::string readBoundDeviceUID();

    std::optional<MicHALInvalidationReason> recordedInvalidationReason() const;
    std::int64_t renderedCycles() const { return renderedCycles_.load(); }
    std::int64_t renderFailures() const { return renderFailures_.load(); }
    std::int64_t oversizedCycles() const { return oversizedCycles_.load(); }
    const SystemAudioCallbackBufferPool& pool() const { return *pool_; }

    static OSStatus micHALInputRenderCallback(void* refCon,
                                              platform::audio::AudioUnitRenderActionFlags* flags,
                                              const platform::audio::AudioTimeStamp* timeStamp,
                                              std::uint32_t bus, std::uint32_t frames,
                                              platform::audio::AudioBufferList* ioData);

private:
    MicHALInput(AudioHardware& hardware, platform::Dispatcher& dispatcher, AudioObjectID deviceID,
                DiagnosticLineWriter log);
    void openUnit();
    OSStatus renderCycle(platform::audio::AudioUnitRenderActionFlags* flags,
                         const platform::audio::AudioTimeStamp* timeStamp, std::uint32_t bus,
                         std::uint32_t frames);
    void deliver(SystemAudioCallbackBufferSlot* slot);
    void emitChunk();
    void invalidate(MicHALInvalidationReason reason);
    void registerDeviceListeners();
    void removeDeviceListeners();
    void checkDeviceStillMatches();
    void disposeUnit();

    struct Listener {
        platform::audio::AudioObjectPropertyAddress address;
        platform::audio::AudioObjectPropertyListenerBlock block;
    };

    AudioHardware& hardware_;
    platform::Dispatcher& dispatcher_;
    AudioObjectID deviceID_;
    DiagnosticLineWriter log_;
    std::optional<platform::audio::AudioFormat> inputFormat_;
    platform::audio::AudioUnit unit_ = 0;
    std::unique_ptr<SystemAudioCallbackBufferPool> pool_;
    std::unique_ptr<std::byte[]> scratchList_;
    std::vector<std::vector<float>> scratch_;
    std::uint32_t scratchFrameCapacity_ = 0;
    std::shared_ptr<platform::DispatchQueue> deliveryQueue_;
    double hostTicksToSeconds_ = 0;

    mutable std::mutex stateLock_;
    bool accepting_ = false;
    bool invalidated_ = false;
    std::optional<MicHALInvalidationReason> recordedInvalidationReason_;
    bool stopped_ = false;
    MicSamplesHandler onSamples_;
    MicConfigurationChangeHandler onConfigurationChange_;
    std::vector<Listener> listeners_;
    std::string diagnosticsOrigin_ = "incumbent";

    // Delivery queue only.
    std::shared_ptr<platform::audio::PCMBuffer> chunk_;
    std::optional<std::uint64_t> chunkHostTime_;
    std::optional<double> nextExpectedSampleTime_;
    std::optional<MicHALRateMonitor> rateMonitor_;
    std::uint32_t targetChunkFrames_ = 1;

    std::atomic<std::int64_t> renderedCycles_{0};
    std::atomic<std::int64_t> renderFailures_{0};
    std::atomic<std::int64_t> oversizedCycles_{0};
};

class SelfHealingMicHALInput : public std::enable_shared_from_this<SelfHealingMicHALInput> {
public:
    static std::shared_ptr<SelfHealingMicHALInput> make(AudioHardware& hardware,
                                                        platform::Dispatcher& dispatcher,
                                                        std::shared_ptr<MicHALInput> first,
                                                        DiagnosticLineWriter log = {});

    AudioObjectID deviceID() const { return deviceID_; }
    const platform::audio::AudioFormat& inputFormat() const { return inputFormat_; }
    std::shared_ptr<MicHALInput> current() const;
    std::int64_t rebuilds() const;

    void install(std::string origin, MicSamplesHandler onSamples,
                 MicConfigurationChangeHandler onConfigurationChange);
    void stop();

private:
    SelfHealingMicHALInput(AudioHardware& hardware, platform::Dispatcher& dispatcher,
                           std::shared_ptr<MicHALInput> first, DiagnosticLineWriter log);
    void installCallbacks(const std::shared_ptr<MicHALInput>& inner, const std::string& origin,
                          const MicSamplesHandler& onSamples);
    void innerInvalidated(const std::shared_ptr<MicHALInput>& inner);

    AudioHardware& hardware_;
    platform::Dispatcher& dispatcher_;
    DiagnosticLineWriter log_;
    AudioObjectID deviceID_;
    platform::audio::AudioFormat inputFormat_;
    mutable std::mutex lock_;
    std::shared_ptr<MicHALInput> current_;
    std::int64_t rebuilds_ = 0;
    bool stopped_ = false;
    std::string origin_ = "incumbent";
    MicSamplesHandler onSamples_;
    MicConfigurationChangeHandler onConfigurationChange_;
};

// Opens a HAL input for the selection when the backend policy chooses the HAL unit; nothing when
// the audio engine is to be used (by decision or after a failed open). Logs the decision.
std::shared_ptr<MicHALInput> openMicHALInputIfSelected(
    AudioHardware& hardware, platform::Dispatcher& dispatcher, const MicInputSelection& selection,
    AudioInputTransport outputTransport, const std::string& origin,
    const std::function<std::int64_t()>& nowMs, DiagnosticLineWriter log = {});

}  // namespace zelvar::audio
