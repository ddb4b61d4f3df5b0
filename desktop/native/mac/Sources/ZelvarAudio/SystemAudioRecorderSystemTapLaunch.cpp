// The recording's first system-audio tap (generation 1). Building the tap, reading its format
// and starting its device can block for seconds, so that work runs on the system work queue and
// inside the HAL start serializer; every decision about the recorder's state is taken on the
// state queue, reached from the job only by short synchronous calls, and the state queue never
// waits for the job.
#include <cmath>
#include <cstdio>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudio/SystemAudioRecorderUtilities.h"
#include "ZelvarAudioSupport/AudioCaptureTiming.h"
#include "ZelvarAudioSupport/SystemAudioRouteFormatPolicy.h"
#include "zelvar/platform/os_version.h"

namespace zelvar::audio {

using platform::audio::AudioConverter;
using platform::audio::AudioFormat;
using platform::audio::AudioStreamBasicDescription;

namespace {

constexpr SystemAudioTapGeneration kInitialTapGeneration{1};
// Used for two separate deadlines. A launch at 10000 ms must finish by 11200 ms; if the physical
// start is admitted at 10900 ms, that start has until 12100 ms.
constexpr std::int64_t kInitialSystemWorkBudgetMs = 1200;

// The negated comparison also catches NaN, so missing, zero, negative, NaN and infinite rates all
// read "unknown". A rate of 44100.0 reads "44100".
std::string rateText(std::optional<double> rate) {
    if (!rate || !(*rate > 0) || !std::isfinite(*rate)) return "unknown";
    char text[48];
    std::snprintf(text, sizeof text, "%.0f", *rate);
    return text;
}

// Turns a stored exception into text that can be copied to another queue. The pointer must not be
// null, so it is called with current_exception from inside a catch block.
std::string messageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// Sets up all the bookkeeping on the state queue before the job is queued. The early returns come
// first and leave no flag, deadline or group entry to undo.
void SystemAudioRecorder::launchInitialSystemAudioTap(bool revalidateRoute) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (platform::operatingSystemVersionProvider().operatingSystemVersion() <
        platform::OperatingSystemVersion{14, 4, 0})
        return;
    if (!isRecordingOpen() || !coreAudioStartupCoordinator.acceptsSystemStartCommit()) return;
    ++systemPipelineCounters.setupEntered;
    systemPipelineCounters.routeGeneration = 1;
    // Holds back deferred microphone recovery until one of the job's completion handlers clears
    // it.
    initialSystemHALWorkInFlight = true;
    scheduleInitialSystemWorkDeadline(kInitialTapGeneration);
    // Entered before the job is queued; otherwise a waiter could find the group empty while the
    // job is still to run.
    systemLifecycleGroup.enter();
    // The job holds the recorder until it has posted its completion.
    auto self = shared_from_this();
    systemWorkQueue->async(
        [self, revalidateRoute] { self->runInitialSystemTapJob(revalidateRoute); });
}

// The weak reference keeps a pending deadline from prolonging the recorder's life. Its key differs
// from that of the physical start, so the two deadlines can be pending together.
void SystemAudioRecorder::scheduleInitialSystemWorkDeadline(SystemAudioTapGeneration generation) {
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    scheduleLifecycleDeadline(LifecycleDeadlineKey::initialSystemPrepare(generation),
                              captureDriver.monotonicNowMs() + kInitialSystemWorkBudgetMs,
                              [weak, generation] {
                                  if (auto self = weak.lock())
                                      self->handleInitialSystemWorkDeadline(generation);
                              });
}

void SystemAudioRecorder::scheduleInitialSystemPhysicalStartDeadline(
    SystemAudioTapGeneration generation) {
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    scheduleLifecycleDeadline(LifecycleDeadlineKey::initialSystemStart(generation),
                              captureDriver.monotonicNowMs() + kInitialSystemWorkBudgetMs,
                              [weak, generation] {
                                  if (auto self = weak.lock())
                                      self->handleInitialSystemPhysicalStartDeadline(generation);
                              });
}

// System work queue. Leaves `systemLifecycleGroup` exactly once, from the state queue, after the
// outcome was committed there.
void SystemAudioRecorder::runInitialSystemTapJob(bool revalidateRoute) {
    auto self = shared_from_this();
    auto group = systemLifecycleGroup;
    // Every exit of the job goes through this helper once. The group is left in the same block as
    // the work and after it, so whoever waits on the group sees the committed outcome.
    auto post = [this, self, group](std::function<void()> work) {
        queue->async([work = std::move(work), group] {
            work();
            group.leave();
        });
    };

    std::shared_ptr<CaptureSystemTap> tap;
    try {
        tap = captureDriver.constructSystemTap();
        if (!tap) throw CoreAudioError("system tap could not be constructed");
        captureDriver.prepareSystemTap(*tap);
        // The default output can change while the tap is being built. A tap bound to device A when
        // the current output is B is rejected here, and so is one that reports no bound device.
        if (revalidateRoute) {
            const std::string current = captureDriver.outputIdentity(std::nullopt);
            const auto bound = tap->boundOutputUID();
            if (!bound || *bound != current)
                throw CoreAudioError("default output changed during initial tap preparation");
        }
    } catch (...) {
        // Releasing the handle tears its tap and aggregate device down.
        tap.reset();
        SystemTapStartResult failure = std::unexpected(messageOf(std::current_exception()));
        // The tap is already released, so the completion gets null and has nothing to stop.
        post([self, failure] { self->completeInitialSystemAudioStart(nullptr, failure); });
        return;
    }

    // Waits for the state queue's answer because the start needs the ingress generation and pool.
    // An empty answer means that nothing was recorded.
    const auto registration =
        queue->sync([self, tap] { return self->registerInitialSystemTap(tap); });
    if (!registration) {
        // No registry names this tap, so the job stops it directly, before posting the completion.
        captureDriver.stopSystemTap(*tap);
        post([self] { self->finishUnregisteredInitialSystemTap(); });
        return;
    }

    const SystemAudioTapGeneration generation = kInitialTapGeneration;
    std::weak_ptr<SystemAudioRecorder> weak = self;
    const AudioIngressGeneration ingressGeneration = registration->ingressGeneration;
    const std::shared_ptr<SystemAudioCallbackBufferPool> pool = registration->pool;
    // Default construction means success. Only the catch below turns it into an error, so a start
    // that returns normally needs no further assignment.
    SystemTapStartResult result;
    try {
        // Both gates are asked from inside the serializer, so a stop or an invalidation that
        // happened while waiting for the turn is noticed before the device is started.
        coreAudioHALStartSerializer->perform([&] {
            if (!queue->sync(
                    [self, generation] { return self->admitInitialSystemStart(generation); }))
                throw CoreAudioError("initial system start was superseded");
            captureDriver.startSystemTap(
                *tap, systemCallbackQueue,
                [self, generation] {
                    return self->queue->sync([self, generation] {
                        return self->admitInitialSystemPhysicalStart(generation);
                    });
                },
                [weak, generation, ingressGeneration, pool](
                    const platform::audio::AudioBufferList* list,
                    platform::audio::AudioTimeStamp timestamp) {
                    if (auto recorder = weak.lock())
                        recorder->admitSystemTapBuffer(list, timestamp, generation,
                                                       ingressGeneration, pool);
                },
                [](CaptureDriverStartEvent) {});
        });
    } catch (...) {
        // A refused admission and a failed start end up here alike; the completion tells them
        // apart by the physical-start mark and the state of the gate.
        result = std::unexpected(messageOf(std::current_exception()));
    }
    // The tap is passed even after a failure, so that the completion can find out whether the
    // registries still name it.
    post([self, tap, result] { self->completeInitialSystemAudioStart(tap, result); });
}

std::optional<SystemAudioRecorder::SystemTapRegistration>
SystemAudioRecorder::registerInitialSystemTap(const std::shared_ptr<CaptureSystemTap>& tap) {
    platform::dispatchPreconditionOnQueue(*queue);
    const SystemAudioTapGeneration generation = kInitialTapGeneration;
    // The recording may have stopped, or start-up may have given up, while the tap was being
    // prepared.
    if (!isRecordingOpen() || !coreAudioStartupCoordinator.acceptsSystemStartCommit()) return {};
    const auto description = tap->tapStreamDescription();
    if (!description) return {};
    auto adapter = makeSystemTapFrameAdapter(*description);
    if (!adapter) return {};
    // Made while the adapter is still whole; it is moved into its map further down.
    std::shared_ptr<SystemAudioCallbackBufferPool> pool = SystemAudioCallbackBufferPool::make(
        adapter->inputFormat, kSystemIngressCapacity, kSystemCallbackFrameCapacity);
    if (!pool) return {};
    const AudioIngressGeneration ingressGeneration(AudioIngressDomain::systemTap,
                                                   generation.rawValue, systemRouteSequence);
    // The last step that can fail, placed before the first map write. An empty result therefore
    // leaves the registries as they were, and the caller has only the tap itself to stop.
    if (!systemIngress->activate(ingressGeneration)) return {};
    systemTaps[generation] = tap;
    systemTapFrameAdapters.insert_or_assign(generation, std::move(*adapter));
    systemCallbackBufferPools[generation] = pool;
    systemIngressGenerations.insert_or_assign(generation, ingressGeneration);
    const auto bound = tap->boundOutputUID();
    // Records the device the tap is really bound to rather than asking for the current default,
    // which may differ by now.
    systemRouteIdentity = SystemAudioRouteIdentityState(bound);
    return SystemTapRegistration{ingressGeneration, std::move(pool)};
}

// First gate. It asks the start-up coordinator where the replacement's gate asks the recovery
// policy, since the first tap is not a recovery candidate.
bool SystemAudioRecorder::admitInitialSystemStart(SystemAudioTapGeneration generation) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!isRecordingOpen() || !coreAudioStartupCoordinator.acceptsSystemStartCommit() ||
        coreAudioHALStartSerializer->isInvalidated())
        return false;
    systemStartOperationInFlightGenerations.insert(generation);
    return true;
}

// Second gate, reached only if the mark from the first is still there. From this point a failure
// counts as a thrown start, and the second deadline runs.
bool SystemAudioRecorder::admitInitialSystemPhysicalStart(SystemAudioTapGeneration generation) {
    platform::dispatchPreconditionOnQueue(*queue);
    if (!isRecordingOpen() || !coreAudioStartupCoordinator.acceptsSystemStartCommit() ||
        coreAudioHALStartSerializer->isInvalidated() ||
        !systemStartOperationInFlightGenerations.contains(generation))
        return false;
    ++systemPipelineCounters.startEntered;
    systemPhysicalStartInFlightGenerations.insert(generation);
    scheduleInitialSystemPhysicalStartDeadline(generation);
    return true;
}

// The tap could not be registered (the recording stopped, start-up no longer waits for it, or
// its format, adapter, pool or ingress generation could not be made); it was already stopped.
void SystemAudioRecorder::finishUnregisteredInitialSystemTap() {
    platform::dispatchPreconditionOnQueue(*queue);
    // Cleared before the resume call below, which would otherwise see hardware work in flight and
    // leave the microphone attempt deferred.
    initialSystemHALWorkInFlight = false;
    // A true answer means that a route change was waiting for this work to end, so it is handled
    // now.
    if (coreAudioStartupCoordinator.timedOutSystemPhysicalWorkCompleted())
        handleOutputRouteChange(std::nullopt, false, true);
    resumeDeferredMicRecoveryAfterSystemHAL();
}

// Commits the job's outcome in one of three ways: fenced, only the bookkeeping is settled; while
// start-up still accepts it, success or failure is recorded and may begin recovery; after that,
// the tap is kept only if it has proven itself.
void SystemAudioRecorder::completeInitialSystemAudioStart(std::shared_ptr<CaptureSystemTap> tap,
                                                          SystemTapStartResult result) {
    platform::dispatchPreconditionOnQueue(*queue);
    const SystemAudioTapGeneration generation = kInitialTapGeneration;
    // The flag and both marks are cleared whatever the outcome, because the resume call at the end
    // checks for work in flight.
    initialSystemHALWorkInFlight = false;
    systemStartOperationInFlightGenerations.erase(generation);
    const bool physicalStartEntered = systemPhysicalStartInFlightGenerations.erase(generation) > 0;
    const std::int64_t now = captureDriver.monotonicNowMs();

    if (!systemSourceAppendFence.isFenced()) {
        if (coreAudioStartupCoordinator.acceptsSystemStartCommit()) {
            if (!result) {
                // A tap that failed while being built or was refused never entered the physical
                // start, so it isn't counted as thrown.
                if (physicalStartEntered) ++systemPipelineCounters.startThrew;
                retireSystemTap(generation);
                // Recovery would have to start its tap through the same serializer, whose gates
                // refuse once it is invalidated. The source is therefore marked unavailable
                // instead of being scheduled for recovery.
                if (coreAudioHALStartSerializer->isInvalidated()) {
                    // This is a copy, so the change takes effect only once it is written back with
                    // replaceContinuity.
                    auto continuity = coreState.continuity();
                    continuity.markSystemUnavailable();
                    coreState.replaceContinuity(continuity);
                    systemLastErrorCode = "physical-start-gate-invalidated";
                    log("system_audio_initial_start_failed recoveryScheduled=false "
                        "gateInvalidated=true");
                    evaluateAggregateSourceLiveness();
                } else {
                    auto continuity = coreState.continuity();
                    continuity.beginSystemRecovery();
                    coreState.replaceContinuity(continuity);
                    systemLastErrorCode = "initial-start-failed";
                    log("system_audio_initial_start_failed recoveryScheduled=true");
                    stepSystemRecovery(
                        [now](auto& policy) { return policy.initialStartFailed(now); });
                }
            } else {
                ++systemPipelineCounters.startReturned;
                ++systemPipelineCounters.sameIdentity;
                systemStartReturnedAtMs = now;
                if (tap) {
                    // Read again after the start, replacing the identity stored at registration.
                    const auto bound = tap->boundOutputUID();
                    systemRouteIdentity = SystemAudioRouteIdentityState(bound);
                }
            }
            // Runs after success and failure alike, once the result is recorded, so a waiting
            // route change acts on the settled state.
            if (coreAudioStartupCoordinator.systemStartCompleted())
                handleOutputRouteChange(std::nullopt, false, true);
        } else {
            // The start outlived start-up's interest in it: its late return.
            const bool routeChangePending =
                coreAudioStartupCoordinator.timedOutSystemPhysicalWorkCompleted();
            const auto registered = systemTaps.find(generation);
            // False for a null tap and for one that the registry no longer holds under this
            // generation.
            const bool current = tap && registered != systemTaps.end() && registered->second == tap;
            const bool proven = systemWriterProvenGenerations.contains(generation);
            // If start-up stopped accepting at 1200 ms and the start returns at 1500 ms, the tap
            // stays when it is registered and proven by the writer. Without either it is stopped,
            // even though the start succeeded.
            if (result && current && proven) {
                ++systemPipelineCounters.startReturned;
                ++systemPipelineCounters.sameIdentity;
                systemStartReturnedAtMs = now;
                log("system_audio_initial_start_late_return_preserved generation=" +
                    std::to_string(generation.rawValue));
            } else {
                if (tap) {
                    // The registries may still name it: a retirement then stops it once.
                    if (current) {
                        retireSystemTap(generation);
                    } else {
                        // The stop function, tap and group are copied, so the queued stop doesn't
                        // need the recorder. The group is entered before queuing, so a waiter also
                        // waits for this stop.
                        auto stopSystemTap = captureDriver.stopSystemTap;
                        auto group = systemLifecycleGroup;
                        group.enter();
                        systemWorkQueue->async([tap, stopSystemTap, group] {
                            stopSystemTap(*tap);
                            group.leave();
                        });
                    }
                }
                // Reached only when the start failed, since a successful, current and proven one
                // was kept above. The writer had already accepted this source, so its loss has to
                // show in the continuity; an unproven tap changes nothing there.
                if (current && proven) {
                    auto continuity = coreState.continuity();
                    continuity.markSystemUnavailable();
                    coreState.replaceContinuity(continuity);
                    systemLastErrorCode = "initial-start-late-failure";
                    evaluateAggregateSourceLiveness();
                }
            }
            if (routeChangePending) handleOutputRouteChange(std::nullopt, false, true);
        }
    }
    resumeDeferredMicRecoveryAfterSystemHAL();
    writeStatus();
}

// Describes how frames of a tap become the recorder's system format, for the initial tap and for
// replacements. An empty result means that the tap can't be used: no target format, an unreadable
// description, a rejected route or no converter.
std::optional<SystemAudioRecorder::SystemTapFrameAdapter>
SystemAudioRecorder::makeSystemTapFrameAdapter(const AudioStreamBasicDescription& description) {
    const auto input = selectedInputCaptureInfo();
    const auto normalization = AudioCaptureTiming::normalizedSystemSampleRate(
        description.sampleRate, input.transport, micInputHardwareSampleRate,
        input.nominalSampleRate);
    // Logged before the first exit, so the log shows the rates of a rejected format too.
    log("system format: tap sr=" + rateText(description.sampleRate) +
        " capture sr=" + rateText(normalization.captureSampleRate) +
        " transport=" + input.transport + " input sr=" + rateText(micInputHardwareSampleRate) +
        " nominal sr=" + rateText(input.nominalSampleRate) + " reason=" + normalization.reason);
    if (!systemAudioFormat) return std::nullopt;
    AudioStreamBasicDescription normalized = description;
    // Only the rate is replaced. If a tap reports 48000 and normalization gives 24000, the input
    // format and converter use 24000, while the adapter also keeps the description as reported.
    normalized.sampleRate = normalization.captureSampleRate;
    const auto inputFormat = AudioFormat::fromStreamDescription(normalized);
    if (!inputFormat) return std::nullopt;
    const auto route = SystemAudioRouteFormatPolicy::decide(
        inputFormat->sampleRate(), systemAudioFormat->sampleRate(), inputFormat->channelCount(),
        systemAudioFormat->channelCount(), inputFormat->isInterleaved(),
        systemAudioFormat->isInterleaved(), description.isLinearPCM());
    if (route == SystemAudioRouteFormatDecision::reject) return std::nullopt;
    std::shared_ptr<AudioConverter> converter;
    // A direct decision alone isn't enough; the formats must match as well. The converter stays
    // null only then, which marks frames that need no conversion.
    if (route != SystemAudioRouteFormatDecision::direct ||
        !formatsMatch(*inputFormat, *systemAudioFormat)) {
        converter = AudioConverter::make(*inputFormat, *systemAudioFormat);
        if (!converter) return std::nullopt;
    }
    return SystemTapFrameAdapter{description, normalization.captureSampleRate, normalization.reason,
                                 *inputFormat, std::move(converter)};
}

SystemAudioRecorder::SelectedInputCaptureInfo SystemAudioRecorder::selectedInputCaptureInfo()
    const {
    // The driver may lack this query. That case and a device without information both give
    // "unknown" and no rate, so the format work goes on without them.
    if (!captureDriver.inputDeviceInfo) return {"unknown", std::nullopt};
    // With no microphone selected, the query gets an empty identifier instead of a device's.
    const std::optional<std::string> uid =
        micSelection ? std::optional<std::string>(micSelection->deviceUID) : std::nullopt;
    const auto info = captureDriver.inputDeviceInfo(uid);
    if (!info) return {"unknown", std::nullopt};
    return {fourCC(info->transportType), info->nominalSampleRate};
}

// Reads the code from its highest byte down: 0x75736220 gives "usb " with the trailing space.
// Bytes outside 32 to 126 stay dots, so 0x01424344 gives ".BCD", and zero gives "0".
std::string SystemAudioRecorder::fourCC(std::uint32_t code) {
    if (code == 0) return "0";
    std::string text(4, '.');
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>((code >> (8 * (3 - i))) & 0xFF);
        if (byte >= 32 && byte <= 126) text[static_cast<std::size_t>(i)] = static_cast<char>(byte);
    }
    return text;
}

// Called whenever system hardware work ends or times out, and does nothing unless a microphone
// attempt was held back. That attempt is then released, held longer, or dropped if the recording
// or the recovery episode is over.
void SystemAudioRecorder::resumeDeferredMicRecoveryAfterSystemHAL() {
    if (!micRecoveryDeferredForSystemHAL) return;
    if (isRecordingOpen() && coreState.microphoneRecovery().isActive()) {
        // An active episode keeps its held-back attempt until system hardware work has settled.
        if (initialSystemHALWorkInFlight || !systemStartOperationInFlightGenerations.empty())
            return;
        // Cleared before scheduling, so a further call can't schedule the same attempt twice.
        micRecoveryDeferredForSystemHAL = false;
        scheduleMicRecoveryAttempt(0);
        return;
    }
    // No attempt will follow, so the pending restart is cleared together with the deferral.
    micRecoveryDeferredForSystemHAL = false;
    micRestartPending = false;
}

}  // namespace zelvar::audio
