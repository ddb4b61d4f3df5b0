// The microphone engine of one HAL start attempt: the pinned device is resolved, the capture back
// end chosen (a self-healing HAL input unit or the audio engine's input node), the converter to
// the canonical microphone format built, and the result committed only while the attempt is
// still current. The start installs the audio callback, passes the physical-start gate and
// starts the device. Also: the voice-processing gain compensation that follows the device's
// input stream configuration, and the tear-down of an engine detached from the recorder.
//
// Set-up runs on the microphone work queue and the start on the HAL start serializer's queue;
// every change of recorder state happens in a synchronous block on `queue`. The callback only
// admits into the bounded microphone ingress and posts one block to `queue`.
#include <cmath>
#include <cstdio>

#include "ZelvarAudio/MicMonoConverter.h"
#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudioSupport/MicEchoCancellationPolicy.h"
#include "ZelvarAudioSupport/MicVoiceProcessingGain.h"

namespace zelvar::audio {

using platform::PlatformError;
using platform::audio::AudioEngine;
using platform::audio::AudioFormat;

namespace {

// Set-up and start failures share this error domain, and the code tells them apart; for example,
// 21 is a set-up that lost its commit and 22 covers a superseded start.
PlatformError micError(std::int64_t code, std::string description) {
    return PlatformError(kRecorderErrorDomain, code, std::move(description));
}

std::optional<double> rateOf(const std::optional<AudioFormat>& format) {
    return format ? std::optional<double>(format->sampleRate()) : std::nullopt;
}

std::optional<std::uint32_t> channelsOf(const std::optional<AudioFormat>& format) {
    return format ? std::optional<std::uint32_t>(format->channelCount()) : std::nullopt;
}

}  // namespace

// Works in three phases: copy the state on `queue`, build the engine off it, then commit on it
// again. Must not be called from `queue`, because the synchronous blocks would wait for
// themselves. A failure is reported by throwing, and the recorder's engine fields change only in
// the commit.
void SystemAudioRecorder::setupMicEngine(std::int64_t halGeneration, std::int64_t routeGeneration,
                                         std::optional<std::int64_t> recoveryGeneration,
                                         const std::optional<std::string>& expectedDeviceUID) {
    struct Snapshot {
        std::optional<MicInputSelection> selection;
        std::optional<AudioFormat> canonical;
        bool hasDescription = false;
        bool stopping = true;
    };
    // Selection, format and stop flag are copied in one block so that they belong to the same
    // moment. They can go stale during the slow device work, which is why the commit checks again.
    const Snapshot snapshot = queue->sync([this] {
        return Snapshot{micSelection, micCanonicalFormat, micFormatDescription.has_value(),
                        coreState.isStopping()};
    });
    if (snapshot.stopping || !snapshot.selection) throw micError(17, "mic selection unavailable");
    // A caller that pinned a device gets that device or an error, never a different one that was
    // selected meanwhile. Without an expected UID the current selection is taken as it is.
    if (expectedDeviceUID && *expectedDeviceUID != snapshot.selection->deviceUID)
        throw micError(22, "pinned microphone changed during recovery");
    if (!captureDriver.hardware) throw micError(18, "pinned microphone is unavailable");
    AudioHardware& hal = *captureDriver.hardware;

    const std::int64_t t0 = captureDriver.monotonicNowMs();
    // Milestones count from t0 and are not step lengths: findMs=100 and selectMs=140 mean that the
    // second step took 40 ms. A value of -1 marks a step that was not reached.
    std::int64_t findMs = -1, selectMs = -1, engineMs = -1, bindMs = -1, formatMs = -1;
    auto milestone = [&] { return captureDriver.monotonicNowMs() - t0; };
    // Logged on every exit once the set-up took longer than 500 ms.
    struct ProfileLine {
        std::function<void()> emit;
        // Runs on normal return and on a throw alike. The lambda refers to the timing variables
        // above, which are declared earlier and so are destroyed after it.
        ~ProfileLine() { emit(); }
    } profile{[&] {
        const std::int64_t total = milestone();
        if (total <= 500) return;
        log("audio_input_setup_profile findMs=" + std::to_string(findMs) +
            " selectMs=" + std::to_string(selectMs) + " engineMs=" + std::to_string(engineMs) +
            " bindMs=" + std::to_string(bindMs) + " formatMs=" + std::to_string(formatMs) +
            " totalMs=" + std::to_string(total));
    }};

    const auto device = findDevice(hal, snapshot.selection->deviceUID);
    if (!device) throw micError(18, "pinned microphone is unavailable");
    findMs = milestone();
    const AudioInputTransport transport = audioTransport(hal, *device);
    const std::string uid = readString(hal, *device, platform::audio::kAudioDevicePropertyDeviceUID,
                                       platform::audio::kAudioObjectPropertyScopeGlobal, 0);
    selectMs = milestone();
    // An unreadable output device does not fail the set-up; the transport stays unknown, and the
    // back-end choice and the echo policy work with that.
    AudioInputTransport outputTransport = AudioInputTransport::unknown;
    try {
        outputTransport = audioTransport(hal, readDefaultSystemOutputDevice(hal));
    } catch (const CoreAudioError&) {
    }

    // Built from what the resolved device reports now, with only the reason carried over from the
    // snapshot. This is the selection that the commit stores.
    const MicInputSelection selection{*device, uid, transport, snapshot.selection->reason};
    PreparedMicEngine prepared;
    std::optional<AudioFormat> inputFormat;
    // A returned input selects the HAL path and an empty result the audio engine, so exactly one
    // of the two members of `prepared` is set. On the HAL path the last three milestones are
    // equal, because opening covers all three steps.
    if (auto opened =
            openMicHALInputIfSelected(hal, dispatcher, selection, outputTransport, "incumbent",
                                      captureDriver.monotonicNowMs, logWriter)) {
        prepared.halInput = SelfHealingMicHALInput::make(hal, dispatcher, opened, logWriter);
        inputFormat = prepared.halInput->inputFormat();
        engineMs = bindMs = formatMs = milestone();
    } else {
        prepared.engine = std::make_shared<AudioEngine>(hal, dispatcher);
        auto& node = prepared.engine->inputNode();
        engineMs = milestone();
        // Binding comes before the format is read, so that the converter is built for the pinned
        // device and not for whatever the node was attached to before.
        bindMicInputNode(hal, node, *device);
        bindMs = milestone();
        inputFormat = node.inputFormat(0);
        formatMs = milestone();
    }
    // Until the commit succeeds this function owns the new engine, and the recorder's tear-down
    // cannot find it. The refusals below therefore stop it here before they throw.
    auto release = [&] {
        if (prepared.engine) prepared.engine->stop();
        if (prepared.halInput) prepared.halInput->stop();
    };

    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (!inputFormat || !(inputFormat->sampleRate() > 0)) {
        release();
        throw micError(5, "mic input unavailable: sampleRate=0");
    }
    if (!snapshot.canonical || !snapshot.hasDescription) {
        release();
        throw micError(9, "canonical mic writer format unavailable");
    }
    std::shared_ptr<platform::audio::AudioConverter> converter =
        makeMicMonoConverter(*inputFormat, *snapshot.canonical, logWriter);
    if (!converter) {
        release();
        throw micError(10, "cannot create mic converter from " + inputFormat->description() +
                               " to " + snapshot.canonical->description());
    }
    prepared.selection = selection;
    prepared.converter = std::move(converter);
    prepared.inputSampleRate = inputFormat->sampleRate();
    prepared.inputChannelCount = inputFormat->channelCount();
    prepared.echoCancellation = MicEchoCancellationPolicy::decide(transport, outputTransport);

    // Capturing by reference works because the block is synchronous and the locals outlive it.
    const bool committed = queue->sync([&] {
        return commitPreparedMicEngine(prepared, halGeneration, routeGeneration, recoveryGeneration,
                                       outputTransport);
    });
    if (!committed) {
        release();
        throw micError(21, "mic setup superseded by stop or newer recovery");
    }
}

// The checks and the writes share one turn on the queue. A stop or a newer recovery therefore
// either comes first and is seen here, or comes later and finds a complete engine to detach.
// Returning false leaves the recorder unchanged and the engine with the caller.
bool SystemAudioRecorder::commitPreparedMicEngine(const PreparedMicEngine& prepared,
                                                  std::int64_t halGeneration,
                                                  std::int64_t routeGeneration,
                                                  std::optional<std::int64_t> recoveryGeneration,
                                                  AudioInputTransport outputTransport) {
    platform::dispatchPreconditionOnQueue(*queue);
    const auto& episode = coreState.microphoneRecovery();
    // Applies only to attempts made for a recovery. If this one was made for generation 3 and the
    // episode is now at 4, has ended or no longer awaits frames, it is refused.
    const bool superseded =
        recoveryGeneration && (!episode.isActive() || episode.generation() != *recoveryGeneration ||
                               !episode.isAwaitingFrames());
    if (coreState.isStopping() || superseded ||
        micHALStartCoordinator.configurationDisposition(halGeneration, routeGeneration) !=
            MicHALConfigurationDisposition::current)
        return false;

    // The selection must be stored before the next call, which takes the device to listen to from
    // micSelection.
    micSelection = prepared.selection;
    followMicVoiceProcessingMode("start");
    currentOutputTransport = outputTransport;
    const EchoCancellationObservation observation =
        observeEchoCancellationDecision(prepared.echoCancellation);
    micEngine = prepared.engine;
    micHALInput = prepared.halInput;
    micConverter = prepared.converter;
    micInputHardwareSampleRate = prepared.inputSampleRate;
    micInputHardwareChannelCount = prepared.inputChannelCount;
    logEchoCancellationEpoch(observation);
    log("audio_input_pinned reason=" + std::string(rawValue(prepared.selection.reason)) +
        " transport=" + std::string(rawValue(prepared.selection.transport)) +
        " inputSr=" + std::to_string(static_cast<std::int64_t>(prepared.inputSampleRate)) +
        " channels=" + std::to_string(prepared.inputChannelCount));
    return true;
}

// Takes the committed engine under a fresh generation, installs its callbacks, confirms that it is
// still the recorder's engine, passes the gate and starts the device. Returns the UID of the
// device that is bound in the end. Like the set-up, it must not run on `queue`.
std::string SystemAudioRecorder::startMicEngine(
    std::int64_t halGeneration, std::int64_t attempt, std::int64_t routeGeneration,
    const std::function<bool()>& onPhysicalStartEntered) {
    struct Taken {
        std::shared_ptr<AudioEngine> engine;
        std::shared_ptr<SelfHealingMicHALInput> halInput;
        std::int64_t engineGeneration = 0;
        bool ok = false;
    };
    // Activation happens in the same block that reads the engine, so the generation given to the
    // callbacks belongs to this engine. Either back end will do; with neither, or during a stop,
    // the default result has ok=false.
    const Taken taken = queue->sync([this] {
        if (coreState.isStopping() || (!micEngine && !micHALInput)) return Taken{};
        return Taken{micEngine, micHALInput, micEngineGeneration.activate(), true};
    });
    if (!taken.ok) throw micError(22, "mic engine start superseded by stop");
    if (taken.halInput)
        return startMicHALInput(taken.halInput, taken.engineGeneration, halGeneration, attempt,
                                routeGeneration, onPhysicalStartEntered);

    auto& node = taken.engine->inputNode();
    std::optional<AudioFormat> tapFormat = node.inputFormat(0);
    // A format without a positive rate or without channels is passed to the tap as absent instead
    // of as an unusable format.
    if (tapFormat && (!(tapFormat->sampleRate() > 0) || tapFormat->channelCount() == 0))
        tapFormat.reset();
    MicSamplesHandler callback =
        makeMicCallback(halGeneration, routeGeneration, taken.engineGeneration);
    // Asks for 4096 frames a buffer, about 85 ms at 48 kHz. The tap is installed before the start,
    // so the callback is in place when the first audio arrives.
    node.installTap(0, 4096, tapFormat,
                    [callback](auto buffer, auto time) { callback(std::move(buffer), time); });
    const std::uint64_t observer = taken.engine->addConfigurationChangeObserver(
        makeMicConfigurationChangeHandler(taken.engineGeneration, halGeneration, routeGeneration));
    // A stop or detach may have run while the tap was being installed off the queue. If the engine
    // is still current, the observer and the tap flag are recorded, and from then on
    // detachMicEngineState hands them to the tear-down.
    const bool installed = queue->sync([&] {
        if (coreState.isStopping() || !micEngineGeneration.accepts(taken.engineGeneration) ||
            micEngine != taken.engine)
            return false;
        micObserver = observer;
        micTapInstalled = true;
        return true;
    });
    // Nothing was recorded, so no later tear-down knows of this observer and tap; they are removed
    // here.
    if (!installed) {
        taken.engine->removeConfigurationChangeObserver(observer);
        node.removeTap(0);
        throw micError(22, "mic engine start superseded by stop");
    }
    // The last point at which the attempt can be refused before the device starts. The tap and
    // observer are already recorded, so a throw here leaves them to the detach path.
    if (!onPhysicalStartEntered())
        throw micError(22, "mic physical start superseded before AVAudioEngine.start");
    // The log line reads the pinned and canonical formats, which belong to the queue.
    queue->sync([&] {
        logMicEngineFormatLine(false, halGeneration, attempt, routeGeneration, node.inputFormat(0),
                               node.outputFormat(0));
    });
    if (const platform::audio::OSStatus status = taken.engine->start())
        throw PlatformError(kOSStatusErrorDomain, status,
                            "AVAudioEngine start failed: " + std::to_string(status));
    return readBoundMicInputDeviceUID(*captureDriver.hardware, node);
}

// The HAL counterpart of the steps above. Audio and configuration callbacks are installed in one
// call, so there is no separate observer to record and micTapInstalled alone marks the
// installation.
std::string SystemAudioRecorder::startMicHALInput(
    const std::shared_ptr<SelfHealingMicHALInput>& input, std::int64_t engineGeneration,
    std::int64_t halGeneration, std::int64_t attempt, std::int64_t routeGeneration,
    const std::function<bool()>& onPhysicalStartEntered) {
    input->install(
        "incumbent", makeMicCallback(halGeneration, routeGeneration, engineGeneration),
        makeMicConfigurationChangeHandler(engineGeneration, halGeneration, routeGeneration));
    const bool installed = queue->sync([&] {
        if (coreState.isStopping() || !micEngineGeneration.accepts(engineGeneration) ||
            micHALInput != input)
            return false;
        micTapInstalled = true;
        return true;
    });
    if (!installed) throw micError(22, "mic engine start superseded by stop");
    if (!onPhysicalStartEntered())
        throw micError(22, "mic physical start superseded before AVAudioEngine.start");
    queue->sync([&] {
        logMicEngineFormatLine(true, halGeneration, attempt, routeGeneration, input->inputFormat(),
                               input->inputFormat());
    });
    // The wrapper can replace its unit, so the one to start is fetched just before the start. An
    // empty result is reported as a superseded start.
    auto current = input->current();
    if (!current) throw micError(22, "mic engine start superseded by stop");
    try {
        return current->start();
    } catch (const MicHALInputError& error) {
        // Rethrown in the same domain as an audio engine failure, with the status kept, so callers
        // handle both back ends alike.
        throw PlatformError(kOSStatusErrorDomain, error.status, error.what());
    }
}

// Builds the handler that runs on the device's delivery thread. It holds the recorder weakly,
// because the recorder owns the engine that holds the handler, and a strong reference would close
// a cycle.
MicSamplesHandler SystemAudioRecorder::makeMicCallback(std::int64_t halGeneration,
                                                       std::int64_t routeGeneration,
                                                       std::int64_t engineGeneration) {
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    return
        [weak, halGeneration, routeGeneration, engineGeneration](
            std::shared_ptr<platform::audio::PCMBuffer> buffer, platform::audio::AudioTime time) {
            auto self = weak.lock();
            if (!self) return;
            // Admission comes before posting, so a refused buffer costs the queue nothing and
            // needs no completion.
            const auto decision = self->micIngress->admit(AudioIngressGeneration(
                AudioIngressDomain::legacyMicrophone, halGeneration, routeGeneration));
            if (!decision.isAccepted()) return;
            const AudioIngressPermit permit = *decision.permit();
            self->queue->async([weak, buffer = std::move(buffer), time, permit, halGeneration,
                                routeGeneration, engineGeneration] {
                auto recorder = weak.lock();
                if (!recorder) return;
                // The generations are checked again because the engine can be detached between
                // admission and this block. A buffer admitted from the old engine then reaches
                // this point but is not appended.
                if (buffer && recorder->micEngineGeneration.accepts(engineGeneration) &&
                    recorder->micHALStartCoordinator.acceptsFrames(halGeneration, routeGeneration))
                    recorder->appendMicBuffer(*buffer, time, std::nullopt, std::nullopt, nullptr,
                                              false, false);
                // Runs for skipped buffers too. A permit that was not completed would stay counted
                // in the bounded ingress and take room from later audio.
                recorder->micIngress->complete(permit);
            });
        };
}

// Binds the generations of this start to the handler, so that a late notification from an older
// engine can be recognised and dropped. It does no work on the notifying thread beyond posting to
// the queue.
MicConfigurationChangeHandler SystemAudioRecorder::makeMicConfigurationChangeHandler(
    std::int64_t engineGeneration, std::int64_t halGeneration, std::int64_t routeGeneration) {
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    return [weak, engineGeneration, halGeneration, routeGeneration] {
        if (auto self = weak.lock())
            self->handleMicEngineConfigurationChange(engineGeneration, halGeneration,
                                                     routeGeneration);
    };
}

// Call on `queue`, since it reads recorder fields. The HAL path has no separate node format and
// passes the input format for both.
void SystemAudioRecorder::logMicEngineFormatLine(bool hal, std::int64_t halGeneration,
                                                 std::int64_t attempt, std::int64_t routeGeneration,
                                                 const std::optional<AudioFormat>& hardware,
                                                 const std::optional<AudioFormat>& node) {
    log(std::string(hal ? "audio_input_engine_format path=incumbent backend=hal generation="
                        : "audio_input_engine_format path=incumbent generation=") +
        std::to_string(halGeneration) + " attempt=" + std::to_string(attempt) +
        " routeGeneration=" + std::to_string(routeGeneration) +
        " hwSr=" + rateField(rateOf(hardware)) + " hwCh=" + channelField(channelsOf(hardware)) +
        " nodeSr=" + rateField(rateOf(node)) + " nodeCh=" + channelField(channelsOf(node)) +
        " pinnedSr=" + rateField(micInputHardwareSampleRate) +
        " pinnedCh=" + channelField(micInputHardwareChannelCount) +
        " writerSr=" + rateField(rateOf(micCanonicalFormat)) +
        " writerCh=" + channelField(channelsOf(micCanonicalFormat)));
}

// Keeps one listener, on the selected device, and then evaluates the mode once. Calling it again
// for the same device keeps the registration and only refreshes.
void SystemAudioRecorder::followMicVoiceProcessingMode(const std::string& trigger) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!micSelection || coreState.isStopping() || !captureDriver.hardware) {
        stopMicVoiceProcessingModeMonitoring();
        return;
    }
    if (!micStreamConfigurationListener ||
        micStreamConfigurationListener->first != micSelection->deviceID) {
        // The old listener is removed first, because its device ID and block are needed for the
        // removal and the single slot is about to be filled again.
        stopMicVoiceProcessingModeMonitoring();
        std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
        auto block = platform::audio::makeListenerBlock(
            [weak](std::uint32_t, const platform::audio::AudioObjectPropertyAddress*) {
                if (auto self = weak.lock())
                    self->refreshMicVoiceProcessingMode("stream-configuration");
            });
        // The block is registered with `queue`, which meets the queue precondition of the refresh.
        // On failure the slot stays empty, so the next call tries again.
        const auto status = captureDriver.hardware->addPropertyListenerBlock(
            micSelection->deviceID, micStreamConfigurationAddress, queue, block);
        if (status != 0)
            log("audio_input_voice_processing_monitoring available=false osStatus=" +
                std::to_string(status));
        else
            micStreamConfigurationListener.emplace(micSelection->deviceID, block);
    }
    // The listener reports later changes only, so the present state is read here, even when the
    // registration failed.
    refreshMicVoiceProcessingMode(trigger);
}

// Reads the device's channel count and layout again and lets the policy decide whether the gain
// applies. Changes nothing when there is no selection or hardware, or during a stop.
void SystemAudioRecorder::refreshMicVoiceProcessingMode(const std::string& trigger) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!micSelection || coreState.isStopping() || !captureDriver.hardware) return;
    std::uint32_t channels = 0;
    try {
        channels = readInputStreamChannelCount(*captureDriver.hardware, micSelection->deviceID);
    } catch (const CoreAudioError&) {
        // A failed read counts as zero channels, and the policy decides on that instead of on the
        // last known count.
        channels = 0;
    }
    std::optional<std::uint32_t> layoutTag;
    // The layout tag is read for two-channel input only; otherwise the policy receives none.
    if (channels == 2)
        layoutTag =
            readPreferredInputChannelLayoutTag(*captureDriver.hardware, micSelection->deviceID);
    const bool active = MicVoiceProcessingGainPolicy::isRawVoiceProcessingMode(
        micSelection->transport == AudioInputTransport::builtIn, channels, layoutTag);
    // Only a switch is stored and logged, so repeated notifications with the same result stay
    // silent. The logged 20 dB corresponds to ten times the amplitude.
    if (active == micVoiceProcessingGainActive) return;
    micVoiceProcessingGainActive = active;
    log(std::string("audio_input_voice_processing_mode active=") + (active ? "true" : "false") +
        " channels=" + std::to_string(channels) + " gainDb=" + (active ? "20" : "0") +
        " trigger=" + trigger);
}

void SystemAudioRecorder::stopMicVoiceProcessingModeMonitoring() {
    if (!micStreamConfigurationListener) return;
    // Core Audio finds the registration by device, address, queue and block, so the stored pair
    // must be the one used to add it. The slot is emptied whatever the removal returns.
    if (captureDriver.hardware)
        (void)captureDriver.hardware->removePropertyListenerBlock(
            micStreamConfigurationListener->first, micStreamConfigurationAddress, queue,
            micStreamConfigurationListener->second);
    micStreamConfigurationListener.reset();
}

// Takes the engine out of the recorder's state and hands it to the caller, who stops it afterwards
// with stopDetachedMicEngine. Belongs on `queue`, like the other changes to these fields.
SystemAudioRecorder::DetachedMicEngine SystemAudioRecorder::detachMicEngineState(
    bool clearFormats) {
    // Invalidated first, so blocks already waiting on the queue fail their generation check.
    // Closing the ingress generation then refuses buffers that the device still delivers.
    micEngineGeneration.invalidate();
    if (legacyMicIngressGeneration) {
        micIngress->invalidate(*legacyMicIngressGeneration);
        legacyMicIngressGeneration.reset();
    }
    DetachedMicEngine detached{std::move(micEngine), std::move(micHALInput), micObserver,
                               micTapInstalled};
    micEngine.reset();
    micHALInput.reset();
    micObserver.reset();
    micTapInstalled = false;
    micConverter.reset();
    micInputHardwareSampleRate.reset();
    micInputHardwareChannelCount.reset();
    // Without clearFormats the canonical format survives, and a replacement engine can be set up
    // against the same writer. Once cleared, setupMicEngine throws code 9 until both values are
    // set again.
    if (clearFormats) {
        micCanonicalFormat.reset();
        micFormatDescription.reset();
    }
    micWarmupActive = false;
    return detached;
}

// Uses only what the detached value carries and no recorder state. The observer and tap go before
// the stop, and only if they were recorded as installed.
void SystemAudioRecorder::stopDetachedMicEngine(const DetachedMicEngine& detached) {
    if (detached.engine) {
        if (detached.observer)
            detached.engine->removeConfigurationChangeObserver(*detached.observer);
        if (detached.tapInstalled) detached.engine->inputNode().removeTap(0);
        detached.engine->stop();
    }
    if (detached.halInput) detached.halInput->stop();
}

void SystemAudioRecorder::stopDetachedMicEngineThroughDriver(
    const DetachedMicEngine& detached) const {
    if (!detached.engine && !detached.halInput) return;
    // `detached` is captured by reference, so the driver has to run the block before this call
    // returns.
    captureDriver.stopPinnedMic([&detached] { stopDetachedMicEngine(detached); });
}

}  // namespace zelvar::audio
