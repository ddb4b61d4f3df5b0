/*
 * Builds the production capture driver as a set of closures over one audio hardware object and one
 * dispatcher, and supplies the microphone candidate that those closures hand back. A candidate is
 * made by resolving the requested device, opening either a HAL input or an audio engine on it, and
 * pairing that capture with a converter to the canonical format. The candidate's start, restart
 * and stop closures share one heap-held capture, so a restart is seen by a later stop or flush.
 * The hardware and dispatcher are captured as plain pointers and must outlive the driver and every
 * candidate made from it.
 */
#include "ZelvarAudio/CaptureDriver.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "ZelvarAudio/MicMonoConverter.h"
#include "zelvar/platform/real_dispatcher.h"
#include "zelvar/platform/sim/audio_world.h"

namespace zelvar::audio {

using namespace platform::audio;

// --- Small types ------------------------------------------------------------------------------

std::optional<MicCandidateConverter> MicCandidateConverter::make(const AudioFormat& from,
                                                                 const AudioFormat& to,
                                                                 const DiagnosticLineWriter& log) {
    // Written as a negated comparison so that a NaN rate is rejected along with zero and negative
    // ones.
    if (!(from.sampleRate() > 0) || from.channelCount() == 0) return std::nullopt;
    std::shared_ptr<AudioConverter> converter = makeMicMonoConverter(from, to, log);
    if (!converter) return std::nullopt;
    return MicCandidateConverter{std::move(converter)};
}

CaptureMicCandidateResource::CaptureMicCandidateResource(
    MicInputSelection selection, MicCandidateConverter converter,
    MicEchoCancellationDecision echoCancellation, std::function<std::string()> start,
    std::function<CaptureMicCandidateRestartResult()> restartAfterConfiguration,
    std::function<void()> stop)
    : selection_(std::move(selection)),
      converter_(std::move(converter.converter)),
      echoCancellation_(echoCancellation),
      startOperation_(std::move(start)),
      restartAfterConfigurationOperation_(std::move(restartAfterConfiguration)),
      stopOperation_(std::move(stop)) {}

// Returns a shared reference copied under the lock, so a caller in the middle of a conversion
// keeps its converter alive even if setConverter replaces it meanwhile.
std::shared_ptr<AudioConverter> CaptureMicCandidateResource::converter() const {
    std::lock_guard guard(converterLock_);
    return converter_;
}

void CaptureMicCandidateResource::setConverter(std::shared_ptr<AudioConverter> converter) {
    std::lock_guard guard(converterLock_);
    converter_ = std::move(converter);
}

std::string CaptureMicCandidateResource::start() { return startOperation_(); }

// The converter in the result is not stored here. Until the caller passes it to setConverter,
// converter() goes on returning the one for the old format.
CaptureMicCandidateRestartResult CaptureMicCandidateResource::restartAfterConfiguration() {
    return restartAfterConfigurationOperation_();
}

void CaptureMicCandidateResource::stop() {
    {
        // The flag is set before the stop work runs and the lock is released in between, so the
        // work may call stop() again without deadlock. A second caller can therefore return while
        // the first is still stopping, and a stop operation that throws is not retried.
        std::lock_guard guard(stopLock_);
        if (stopped_) return;
        stopped_ = true;
    }
    stopOperation_();
}

namespace {

// Holds a scheduled work item until it is cancelled once. The item is moved out under the lock and
// cancelled outside it, so of two concurrent calls one gets the item and the other finds null and
// does nothing.
class DispatchCaptureDeadlineCancellation final : public CaptureDeadlineCancellation {
public:
    explicit DispatchCaptureDeadlineCancellation(std::shared_ptr<platform::DispatchWorkItem> item)
        : item_(std::move(item)) {}
    void cancel() override {
        std::shared_ptr<platform::DispatchWorkItem> taken;
        {
            std::lock_guard guard(lock_);
            taken.swap(item_);
        }
        if (taken) taken->cancel();
    }

private:
    std::mutex lock_;
    std::shared_ptr<platform::DispatchWorkItem> item_;
};

// Shared slot for the HAL input in use. The candidate's closures hold the slot and not the input,
// because a restart puts a different input in it. swap returns the previous input, which lets the
// caller stop it without holding the lock.
class HALMicCandidateInputBox {
public:
    explicit HALMicCandidateInputBox(std::shared_ptr<MicHALInput> input)
        : input_(std::move(input)) {}
    std::shared_ptr<MicHALInput> input() {
        std::lock_guard guard(lock_);
        return input_;
    }
    std::shared_ptr<MicHALInput> swap(std::shared_ptr<MicHALInput> replacement) {
        std::lock_guard guard(lock_);
        std::swap(input_, replacement);
        return replacement;
    }

private:
    std::mutex lock_;
    std::shared_ptr<MicHALInput> input_;
};

std::string deviceUID(AudioHardware& hal, AudioObjectID device) {
    return readString(hal, device, kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                      kAudioObjectPropertyElementMain);
}

// The audio-engine candidate: the engine, its observer and whether its tap is installed.
struct EngineCandidate {
    std::unique_ptr<AudioEngine> engine;
    std::uint64_t observer = 0;
};

}  // namespace

// Logs the node's hardware side, its client side and the target format in one line, so a rate or
// channel mismatch between them shows up together. A format that is absent still gets its fields,
// with an empty optional passed to the field helpers.
void logMicEngineFormat(const std::string& path, const AudioInputNode& input,
                        const std::optional<AudioFormat>& writer, const DiagnosticLineWriter& log) {
    auto hw = input.inputFormat(0);
    auto node = input.outputFormat(0);
    auto rateOf = [](const std::optional<AudioFormat>& f) {
        return f ? std::optional<double>(f->sampleRate()) : std::nullopt;
    };
    auto channelsOf = [](const std::optional<AudioFormat>& f) {
        return f ? std::optional<std::uint32_t>(f->channelCount()) : std::nullopt;
    };
    writeDiagnosticLine(
        log, "audio_input_engine_format path=" + path + " hwSr=" + rateField(rateOf(hw)) +
                 " hwCh=" + channelField(channelsOf(hw)) + " nodeSr=" + rateField(rateOf(node)) +
                 " nodeCh=" + channelField(channelsOf(node)) + " writerSr=" +
                 rateField(rateOf(writer)) + " writerCh=" + channelField(channelsOf(writer)));
}

std::int64_t processMonotonicNowMs(const AudioHardware& hardware) {
    HostTimebase base = hardware.hostTimebase();
    // Multiplying in floating point avoids the wraparound that a 64-bit integer product of ticks
    // and numerator could reach. With a timebase of 125/3, 24,000,000 ticks become 1,000,000,000
    // ns and so 1000 ms. A zero denominator is treated as 1.
    long double ns = static_cast<long double>(hardware.hostTime()) * base.numer /
                     (base.denom == 0 ? 1 : base.denom);
    return static_cast<std::int64_t>(ns / 1'000'000.0L);
}

CaptureDriver CaptureDriver::live(AudioHardware& hal, platform::Dispatcher& dispatcher,
                                  DiagnosticLineWriter log) {
    CaptureDriver driver;
    AudioHardware* hardware = &hal;
    platform::Dispatcher* queues = &dispatcher;
    driver.hardware = hardware;

    driver.constructSystemTap = [hardware]() -> std::shared_ptr<CaptureSystemTap> {
        return std::make_shared<SystemAudioTap>(*hardware);
    };
    driver.routeMonitoringEnabled = true;
    driver.prepareSystemTap = [](CaptureSystemTap& tap) { tap.prepare(); };
    driver.startSystemTap =
        [](CaptureSystemTap& tap, std::shared_ptr<platform::DispatchQueue> queue,
           const std::function<bool()>& gate, SystemAudioSamplesHandler onSamples,
           const std::function<void(CaptureDriverStartEvent)>& onEvent) {
            // Reports progress around the tap's start: entered once the gate has agreed, then
            // returned or failed. When the gate refuses, the tap is told false and entered is not
            // sent. The gate callback captures by reference, so it is valid only while this call
            // is running.
            try {
                tap.start(
                    std::move(queue),
                    [&] {
                        if (!gate()) return false;
                        onEvent(CaptureDriverStartEvent::entered);
                        return true;
                    },
                    std::move(onSamples));
            } catch (...) {
                onEvent(CaptureDriverStartEvent::failed);
                throw;
            }
            // Placed after the try block so that an exception thrown by this event handler is not
            // also reported as a failed start.
            onEvent(CaptureDriverStartEvent::returned);
        };
    driver.stopSystemTap = [](CaptureSystemTap& tap) { tap.stop(); };
    driver.outputIdentity = [hardware](std::optional<AudioObjectID> device) {
        // A given device is used as it is, and the default system output is looked up only when
        // none is given.
        AudioObjectID id = device ? *device : readDefaultSystemOutputDevice(*hardware);
        return deviceUID(*hardware, id);
    };
    driver.inputIdentity = [hardware] {
        AudioObjectID id = readDefaultInputDevice(*hardware);
        // Device ID 0 means there is no default input, which is turned into an error here before a
        // UID is read from it.
        if (id == 0) throw CoreAudioError("default input device unavailable");
        return deviceUID(*hardware, id);
    };
    driver.resolveMicInputAuthority = [hardware](const std::optional<std::string>& callBundleID,
                                                 std::int64_t observedAtMs) {
        return resolveRuntimeMicInputAuthority(*hardware, callBundleID, observedAtMs);
    };
    driver.monotonicNowMs = [hardware] { return processMonotonicNowMs(*hardware); };
    driver.wallNowMs = [queues] { return queues->clock().wallMs(); };
    // Copied so that the timer closure owns its clock. Replacing the driver's monotonicNowMs field
    // later does not change how deadlines or candidates built by this driver measure time.
    auto monotonic = driver.monotonicNowMs;
    driver.scheduleOneShot =
        [monotonic](std::int64_t atMs, std::shared_ptr<platform::DispatchQueue> queue,
                    std::function<void()> action) -> std::shared_ptr<CaptureDeadlineCancellation> {
        // The deadline is an absolute time on the monotonic clock and is turned into a delay here.
        // With atMs 5000 and the clock at 4200 the delay is 800 ms; with the clock at 5300 the
        // difference is -300, so the action is queued with no delay. It still runs through the
        // queue and not inline.
        std::int64_t remaining = atMs - monotonic();
        std::int64_t delay = remaining >= 1 ? remaining : 0;
        auto item = platform::DispatchWorkItem::make(std::move(action));
        queue->asyncAfter(std::chrono::milliseconds(delay), item);
        return std::make_shared<DispatchCaptureDeadlineCancellation>(item);
    };
    driver.otherProcessesRunningOutput = [hardware]() -> std::optional<std::int64_t> {
        try {
            return countProcessesRunningOutput(*hardware, static_cast<std::int32_t>(::getpid()));
        } catch (const CoreAudioError&) {
            // An empty result means the count could not be read, which callers can tell apart from
            // a count of zero.
            return std::nullopt;
        }
    };
    driver.inputDeviceInfo =
        [hardware](const std::optional<std::string>& uid) -> std::optional<CaptureInputDeviceInfo> {
        std::optional<AudioObjectID> device;
        try {
            // A UID that matches no device gives no result; it does not fall back to the default
            // input.
            if (uid) {
                device = findDevice(*hardware, *uid);
            } else if (AudioObjectID found = readDefaultInputDevice(*hardware); found != 0) {
                device = found;
            }
        } catch (const CoreAudioError&) {
            return std::nullopt;
        }
        if (!device) return std::nullopt;
        CaptureInputDeviceInfo info;
        // The two properties are read in separate try blocks so that a failure of one does not
        // discard the other.
        try {
            info.transportType = readDeviceTransportType(*hardware, *device);
        } catch (const CoreAudioError&) {
            info.transportType = 0;
        }
        try {
            info.nominalSampleRate = readDeviceNominalSampleRate(*hardware, *device);
        } catch (const CoreAudioError&) {
        }
        return info;
    };
    // Uses the same timebase arithmetic as processMonotonicNowMs but stops at nanoseconds, so
    // dividing the result by 1,000,000 gives a time comparable with monotonicNowMs.
    driver.hostTimeNanoseconds = [hardware](std::uint64_t hostTime) {
        HostTimebase base = hardware->hostTimebase();
        long double ns =
            static_cast<long double>(hostTime) * base.numer / (base.denom == 0 ? 1 : base.denom);
        return static_cast<std::int64_t>(ns);
    };
    // The three pinned-microphone operations run their body directly on the calling thread, and
    // exceptions from the body reach the caller. They are the points where another driver can
    // intercept the work.
    driver.preparePinnedMic = [](const std::string&, const std::function<void()>& body) { body(); };
    driver.startPinnedMic = [](const std::string&, const std::function<std::string()>& body) {
        return body();
    };
    driver.stopPinnedMic = [](const std::function<void()>& body) { body(); };

    driver.constructMicCandidate = [hardware, queues, log, monotonic](
                                       const MicInputSelection& requested,
                                       const AudioFormat& canonical, MicSamplesHandler onSamples,
                                       MicConfigurationChangeHandler onConfigurationChange)
        -> std::shared_ptr<CaptureMicCandidateResource> {
        // The UID is resolved to a device ID afresh for each candidate, and the selection then
        // records the UID read back from that device.
        auto found = findDevice(*hardware, requested.deviceUID);
        if (!found) throw CoreAudioError("authoritative microphone unavailable");
        MicInputSelection selection{*found, "", audioTransport(*hardware, *found),
                                    requested.reason};
        selection.deviceUID = deviceUID(*hardware, *found);
        // The output transport only informs the backend choice and the echo cancellation decision,
        // so a failed lookup leaves it unknown and does not fail the candidate.
        AudioInputTransport outputTransport = AudioInputTransport::unknown;
        try {
            outputTransport = audioTransport(*hardware, readDefaultSystemOutputDevice(*hardware));
        } catch (const CoreAudioError&) {
        }
        auto input = openMicHALInputIfSelected(*hardware, *queues, selection, outputTransport,
                                               "candidate", monotonic, log);
        MicEchoCancellationDecision echo =
            MicEchoCancellationPolicy::decide(selection.transport, outputTransport);
        // A null input means the HAL backend was not chosen, and control falls through to the
        // audio engine below.
        if (input) {
            auto converter = MicCandidateConverter::make(input->inputFormat(), canonical, log);
            if (!converter) {
                // The input is already open at this point, so it is stopped before the error
                // leaves.
                input->stop();
                throw CoreAudioError("candidate microphone format unavailable");
            }
            input->install("candidate", onSamples, onConfigurationChange);
            auto box = std::make_shared<HALMicCandidateInputBox>(input);
            AudioObjectID device = selection.deviceID;
            AudioInputTransport transport = selection.transport;
            auto start = [box] { return box->input()->start(); };
            auto restart = [box, hardware, queues, log, device, transport, canonical, onSamples,
                            onConfigurationChange]() -> CaptureMicCandidateRestartResult {
                // The replacement is opened, given a converter and installed before it enters the
                // box. If any of these steps throws, the old input is still in the box and a later
                // stop reaches it.
                auto fresh = MicHALInput::open(*hardware, *queues, device, log);
                auto converter = MicCandidateConverter::make(fresh->inputFormat(), canonical, log);
                if (!converter) {
                    fresh->stop();
                    throw CoreAudioError(
                        "candidate microphone format unavailable after configuration change");
                }
                fresh->install("restart", onSamples, onConfigurationChange);
                // The swap comes before both the old input's stop and the new one's start, so if
                // the start throws, the candidate's stop acts on the new input.
                auto old = box->swap(fresh);
                if (old) old->stop();
                writeDiagnosticLine(
                    log,
                    "audio_input_backend selected=hal reason=configuration-restart origin=restart"
                    " transport=" +
                        std::string(rawValue(transport)) + " inputSr=" +
                        std::to_string(
                            static_cast<std::int64_t>(fresh->inputFormat().sampleRate())) +
                        " channels=" + std::to_string(fresh->inputFormat().channelCount()));
                return {fresh->start(), *converter};
            };
            auto stop = [box] {
                if (auto current = box->input()) current->stop();
            };
            auto resource = std::make_shared<CaptureMicCandidateResource>(
                selection, *converter, echo, start, restart, stop);
            resource->setFlushPartial([box] {
                if (auto current = box->input()) current->flushPartialChunk();
            });
            return resource;
        }
        // The audio engine's input node.
        auto candidate = std::make_shared<EngineCandidate>();
        candidate->engine = std::make_unique<AudioEngine>(*hardware, *queues);
        AudioInputNode& node = candidate->engine->inputNode();
        // The node is bound to the chosen device before its format is read, because the format
        // depends on the device behind it.
        bindMicInputNode(*hardware, node, selection.deviceID);
        logMicEngineFormat("candidate", node, canonical, log);
        auto nodeFormat = node.inputFormat(0);
        std::optional<MicCandidateConverter> converter;
        if (nodeFormat) converter = MicCandidateConverter::make(*nodeFormat, canonical, log);
        if (!converter) throw CoreAudioError("candidate microphone format unavailable");
        // The tap asks for the same format the converter was built from, so the delivered buffers
        // match the converter's source.
        node.installTap(0, 4096, nodeFormat,
                        [onSamples](std::shared_ptr<PCMBuffer> buffer, AudioTime time) {
                            onSamples(std::move(buffer), time);
                        });
        candidate->observer =
            candidate->engine->addConfigurationChangeObserver(onConfigurationChange);
        auto start = [candidate, hardware] {
            if (OSStatus status = candidate->engine->start())
                throw CoreAudioError("AVAudioEngine start failed: " + std::to_string(status));
            // The UID is read back from the node after the start, so the caller learns which
            // device is actually bound and not merely which was requested.
            return readBoundMicInputDeviceUID(*hardware, candidate->engine->inputNode());
        };
        auto restart = [candidate, hardware, canonical, onSamples,
                        log]() -> CaptureMicCandidateRestartResult {
            AudioInputNode& input = candidate->engine->inputNode();
            // A bus takes one tap at a time, so the old tap goes before the new one is installed.
            // The engine itself is kept, unlike the HAL input, and its configuration observer
            // therefore stays registered across restarts.
            input.removeTap(0);
            auto format = input.outputFormat(0);
            std::optional<MicCandidateConverter> fresh;
            if (format) fresh = MicCandidateConverter::make(*format, canonical, log);
            if (!fresh)
                throw CoreAudioError(
                    "candidate microphone format unavailable after configuration change");
            // With no format given, the tap delivers in the node's output format, which is why the
            // new converter is built from outputFormat.
            input.installTap(0, 4096, std::nullopt,
                             [onSamples](std::shared_ptr<PCMBuffer> buffer, AudioTime time) {
                                 onSamples(std::move(buffer), time);
                             });
            logMicEngineFormat("restart", input, canonical, log);
            if (OSStatus status = candidate->engine->start())
                throw CoreAudioError("AVAudioEngine start failed: " + std::to_string(status));
            return {readBoundMicInputDeviceUID(*hardware, input), *fresh};
        };
        auto stop = [candidate] {
            // The observer is removed first so that taking down the tap and the engine does not
            // reach the configuration change handler.
            candidate->engine->removeConfigurationChangeObserver(candidate->observer);
            candidate->engine->inputNode().removeTap(0);
            candidate->engine->stop();
        };
        // No flush operation is set for an engine candidate, so flushPartial does nothing on it.
        return std::make_shared<CaptureMicCandidateResource>(selection, *converter, echo, start,
                                                             restart, stop);
    };
    return driver;
}

CaptureDriver CaptureDriver::live() {
    return live(platform::sim::AudioWorld::shared(), platform::RealDispatcher::process());
}

}  // namespace zelvar::audio
