// The injectable capture driver: the sixteen device, clock and timer operations through which
// the recorder engine reaches all hardware, and the small types that cross that boundary.
//
// `CaptureDriver::live` builds the production driver over an `AudioHardware` and a dispatcher
// (the simulated audio world on this platform); tests build their own drivers field by field.
// The driver's operations run on their caller's thread; the locks below are held only around
// reading or swapping one reference.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZelvarAudio/CoreAudioUtils.h"
#include "ZelvarAudio/MicHALInput.h"
#include "ZelvarAudio/SystemAudioTap.h"
#include "ZelvarAudioSupport/MicEchoCancellationPolicy.h"
#include "zelvar/platform/audio/av_audio.h"
#include "zelvar/platform/dispatch.h"

namespace zelvar::audio {

enum class CaptureDriverStartEvent { entered, returned, failed };

class CaptureDeadlineCancellation {
public:
    virtual ~CaptureDeadlineCancellation() = default;
    // Harmless when repeated or after the action ran; callable from any thread.
    virtual void cancel() = 0;
};

// One scheduled lifecycle deadline of the engine: the action sets `fired` under the lock first.
class CaptureDeadlineRegistration {
public:
    void markFired() {
        std::lock_guard guard(lock);
        fired = true;
    }
    bool hasFired() {
        std::lock_guard guard(lock);
        return fired;
    }
    std::mutex lock;
    bool fired = false;
};

// A converter from a microphone's format to the canonical microphone format.
struct MicCandidateConverter {
    // None when the source has no rate or no channels, or no converter can be made.
    static std::optional<MicCandidateConverter> make(const platform::audio::AudioFormat& from,
                                                     const platform::audio::AudioFormat& to,
                                                     const DiagnosticLineWriter& log = {});
    std::shared_ptr<platform::audio::AudioConverter> converter;
};

// What the system-audio path reads of an input device: its transport type code (0 when it cannot
// be read) and its nominal sample rate (none when it cannot be read).
struct CaptureInputDeviceInfo {
    std::uint32_t transportType = 0;
    std::optional<double> nominalSampleRate;
};

struct CaptureMicCandidateRestartResult {
    std::string observedUID;
    MicCandidateConverter converter;
};

class CaptureMicCandidateResource {
public:
    CaptureMicCandidateResource(
        MicInputSelection selection, MicCandidateConverter converter,
        MicEchoCancellationDecision echoCancellation, std::function<std::string()> start,
        std::function<CaptureMicCandidateRestartResult()> restartAfterConfiguration,
        std::function<void()> stop);

    const MicInputSelection& selection() const { return selection_; }
    const MicEchoCancellationDecision& echoCancellation() const { return echoCancellation_; }
    std::shared_ptr<platform::audio::AudioConverter> converter() const;
    void setConverter(std::shared_ptr<platform::audio::AudioConverter> converter);

    // Returns the UID of the device the capture is bound to. Throws.
    std::string start();
    CaptureMicCandidateRestartResult restartAfterConfiguration();
    // Runs the stop work at most once.
    void stop();
    // Hands over what the capture holds short of a whole delivery (the HAL input's partial
    // chunk), with a bounded wait; nothing where the capture holds none. Set before the
    // resource is shared.
    void setFlushPartial(std::function<void()> flush) { flushPartialOperation_ = std::move(flush); }
    void flushPartial() const {
        if (flushPartialOperation_) flushPartialOperation_();
    }

private:
    MicInputSelection selection_;
    mutable std::mutex converterLock_;
    std::shared_ptr<platform::audio::AudioConverter> converter_;
    MicEchoCancellationDecision echoCancellation_;
    std::function<std::string()> startOperation_;
    std::function<CaptureMicCandidateRestartResult()> restartAfterConfigurationOperation_;
    std::function<void()> stopOperation_;
    std::function<void()> flushPartialOperation_;
    std::mutex stopLock_;
    bool stopped_ = false;
};

struct CaptureDriver {
    std::function<std::shared_ptr<CaptureSystemTap>()> constructSystemTap;
    bool routeMonitoringEnabled = true;
    std::function<void(CaptureSystemTap&)> prepareSystemTap;
    std::function<void(CaptureSystemTap&, std::shared_ptr<platform::DispatchQueue>,
                       const std::function<bool()>&, SystemAudioSamplesHandler,
                       const std::function<void(CaptureDriverStartEvent)>&)>
        startSystemTap;
    std::function<void(CaptureSystemTap&)> stopSystemTap;
    std::function<std::string(std::optional<AudioObjectID>)> outputIdentity;
    std::function<std::string()> inputIdentity;
    std::function<ResolvedMicInputAuthority(const std::optional<std::string>&, std::int64_t)>
        resolveMicInputAuthority;
    std::function<std::shared_ptr<CaptureMicCandidateResource>(
        const MicInputSelection&, const platform::audio::AudioFormat&, MicSamplesHandler,
        MicConfigurationChangeHandler)>
        constructMicCandidate;
    std::function<void(const std::string&, const std::function<void()>&)> preparePinnedMic;
    std::function<std::string(const std::string&, const std::function<std::string()>&)>
        startPinnedMic;
    std::function<void(const std::function<void()>&)> stopPinnedMic;
    std::function<std::int64_t()> monotonicNowMs;
    std::function<std::int64_t()> wallNowMs;
    std::function<std::shared_ptr<CaptureDeadlineCancellation>(
        std::int64_t, std::shared_ptr<platform::DispatchQueue>, std::function<void()>)>
        scheduleOneShot;
    std::function<std::optional<std::int64_t>()> otherProcessesRunningOutput;
    // The audio hardware the microphone set-up and the route listeners read and open devices
    // on; null for a driver without devices.
    AudioHardware* hardware = nullptr;

    // System-audio path. The device with `uid`, or the default input device when none is given;
    // nothing when there is no such device or the lookup fails. Empty: no device is known.
    std::function<std::optional<CaptureInputDeviceInfo>(const std::optional<std::string>& uid)>
        inputDeviceInfo;
    // A host time of an audio time stamp in nanoseconds of the host clock that `monotonicNowMs`
    // reads. Empty: host ticks are nanoseconds.
    std::function<std::int64_t(std::uint64_t hostTime)> hostTimeNanoseconds;

    // The production driver over `hardware`, its queues and timers on `dispatcher`.
    static CaptureDriver live(AudioHardware& hardware, platform::Dispatcher& dispatcher,
                              DiagnosticLineWriter log = {});
    // The production driver of this process: the simulated audio world of the scenario named by
    // the environment, on the process's real dispatcher.
    static CaptureDriver live();
};

// The process monotonic clock in milliseconds: the host clock of `hardware` (which counts
// through sleep) through its timebase, truncated. The live driver's `monotonicNowMs` and the
// entry point's own times (the start marker, the start-up profile, the initial microphone
// authority) all read it, so every millisecond time of a recording is on this one clock.
std::int64_t processMonotonicNowMs(const AudioHardware& hardware);

// "audio_input_engine_format path=... hwSr=... hwCh=... nodeSr=... nodeCh=... writerSr=...
// writerCh=..."
void logMicEngineFormat(const std::string& path, const platform::audio::AudioInputNode& input,
                        const std::optional<platform::audio::AudioFormat>& writer,
                        const DiagnosticLineWriter& log = {});

}  // namespace zelvar::audio
