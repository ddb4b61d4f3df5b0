// A recorder engine on the simulated audio world and virtual time, with a temporary directory
// for its recording and status file, and the few internals the tests read or set.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "WorldFixture.h"
#include "ZelvarAudio/StartupProfile.h"
#include "ZelvarAudio/SystemAudioRecorder.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/media/asset_writer.h"
#include "zelvar/platform/os_version.h"

namespace zelvar::audio {

// The engine's internals as the tests see them. Every call runs on the test thread; the
// virtual dispatcher runs all queues there, so reading fields between dispatcher steps is safe.
class SystemAudioRecorderTestAccess {
public:
    using R = SystemAudioRecorder;
    // Errors thrown on the queue are rethrown here, on the test thread.
    static void setupFormatsAndWriter(R& r) {
        // An exception must not leave the queue block, so it is caught inside, kept here and
        // thrown again after `sync` returns. The first throw also skips the remaining steps: if
        // the system format fails, no writer is set up.
        std::exception_ptr error;
        r.stateQueue().sync([&] {
            try {
                // The formats come before the writer, which is built from the engine's state at
                // that point. A recorder that includes the microphone but was given no selection
                // skips the mic format without an error.
                if (r.includeMic && r.micSelection) r.setupMicWriterFormat();
                r.setupSystemWriterFormat();
                r.setupWriter();
            } catch (...) {
                error = std::current_exception();
            }
        });
        if (error) std::rethrow_exception(error);
    }
    // These two make no queue hop, so an exception from the engine reaches the test directly and
    // needs none of the transfer done in `setupFormatsAndWriter`.
    static void setupMicFormat(R& r) { r.setupMicWriterFormat(); }
    static void setupSystemFormat(R& r) { r.setupSystemWriterFormat(); }
    static void startSession(R& r, const platform::media::MediaTime& t) { r.startWriterSession(t); }
    static void beginRecording(R& r) {
        // `sync` returns once the block has run, but work the block posts for later still waits
        // for the dispatcher. That is why `start` follows this call with `runUntilIdle`.
        r.stateQueue().sync([&] { r.beginRecordingAfterWriterSetup(); });
    }
    static void writeStatus(R& r) {
        r.stateQueue().sync([&] { r.writeStatus(); });
    }
    static void schedule(R& r, const LifecycleDeadlineKey& key, std::int64_t atMs,
                         std::function<void()> action) {
        // The block captures by reference and moves `action` out of the parameter. This holds
        // because `sync` finishes before the function returns; a block that ran later would find
        // the parameters gone.
        r.stateQueue().sync([&] { r.scheduleLifecycleDeadline(key, atMs, std::move(action)); });
    }
    static bool hasDeadline(R& r, const LifecycleDeadlineKey& key) {
        return r.hasLifecycleDeadline(key);
    }
    static std::size_t deadlineCount(R& r) { return r.lifecycleDeadlines.size(); }
    static void cancelAll(R& r) {
        r.stateQueue().sync([&] { r.cancelAllLifecycleDeadlines(); });
    }

    // The reference is to the engine's own state, so a change made through it takes effect at
    // once, with no copy to put back.
    static RecorderCoreState& coreState(R& r) { return r.coreState; }
    static CoreAudioStartupCoordinator& startupCoordinator(R& r) {
        return r.coreAudioStartupCoordinator;
    }
    static AudioSourcePipelineCounters& systemCounters(R& r) { return r.systemPipelineCounters; }
    static const std::optional<NativeRecordingFailure>& failure(R& r) {
        return r.recordingFailure.value;
    }
    static const std::optional<std::string>& micErrorCode(R& r) { return r.micLastErrorCode; }
    static const std::optional<std::string>& systemErrorCode(R& r) { return r.systemLastErrorCode; }
    static std::optional<std::int64_t> lastWakeMonotonicAtMs(R& r) {
        return r.lastWakeMonotonicAtMs;
    }
    static std::optional<std::int64_t> encoderAcceptedAtMs(R& r) { return r.encoderAcceptedAtMs; }
    static std::optional<std::int64_t> captureStartedAtMs(R& r) { return r.captureStartedAtMs; }
    static const std::optional<platform::media::MediaTime>& sessionStartPTS(R& r) {
        return r.sessionStartPTS;
    }
    static const std::optional<platform::media::MediaTime>& sessionReferencePTS(R& r) {
        return r.sessionReferencePTS;
    }
    static bool sessionStarted(R& r) { return r.sessionStarted; }
    // A borrowed pointer: the recorder keeps ownership, so it must not be used after
    // `recorder.reset()` or a second `make`. It is null while the recorder has no writer.
    static platform::media::AssetWriter* writer(R& r) { return r.writer.get(); }
    static platform::media::AssetWriterInput* micInput(R& r) { return r.micInput; }
    static platform::media::AssetWriterInput* systemInput(R& r) { return r.systemInput; }
    static std::int64_t pairedRouteGeneration(R& r) { return r.pairedSourceSyncRouteGeneration; }
    static SyntheticMuxDuration synthetic(R& r) { return r.systemSyntheticMux; }
    static void advanceSystemMux(R& r, std::optional<platform::media::MediaTime> to,
                                 const std::string& reason) {
        r.stateQueue().sync([&] { r.advanceSystemMuxForMicOnlyArtifactIfNeeded(to, reason); });
    }
    static void setMicFirstFrame(R& r, std::int64_t atMs) { r.micFirstFrameMonotonicAtMs = atMs; }
    static void setCaptureStopped(R& r, std::int64_t wallMs, std::int64_t monotonicMs) {
        r.captureStoppedAtMs = wallMs;
        r.captureStoppedMonotonicAtMs = monotonicMs;
    }
    static void setHolds(R& r, bool lid, bool suspend) {
        // A false argument leaves that hold as it stands, so this helper can raise the holds but
        // not release them.
        if (lid) r.lidSleepHold.observe(true, true, false);
        if (suspend) r.suspendFence.engage();
    }
    static void setInitialSystemWork(R& r, SystemAudioTapGeneration g, bool queuedAtGate,
                                     bool physicalEntered, bool proven) {
        // The in-flight flag is set whatever the arguments are, while each argument only adds `g`
        // to its set and never takes it out. For example, `(g, true, false, false)` describes work
        // that waits at the gate and has not entered the device start. To move on to a later
        // stage, call again with the next argument true; the earlier entries stay.
        r.initialSystemHALWorkInFlight = true;
        if (queuedAtGate) r.systemStartOperationInFlightGenerations.insert(g);
        if (physicalEntered) r.systemPhysicalStartInFlightGenerations.insert(g);
        if (proven) r.systemWriterProvenGenerations.insert(g);
    }
    static void initialWorkDeadline(R& r, SystemAudioTapGeneration g) {
        // Calls the deadline's handler directly, so a test can check its decision for a prepared
        // state without scheduling the deadline or moving virtual time to it.
        r.stateQueue().sync([&] { r.handleInitialSystemWorkDeadline(g); });
    }
    static void initialStartDeadline(R& r, SystemAudioTapGeneration g) {
        r.stateQueue().sync([&] { r.handleInitialSystemPhysicalStartDeadline(g); });
    }
    static void registerTap(R& r, SystemAudioTapGeneration g,
                            std::shared_ptr<CaptureSystemTap> tap) {
        // Fills the tap map alone: no frame adapter, callback pool or ingress generation is
        // registered. `registerCallbacks` does the opposite half, so a test that needs both a
        // handle and callbacks calls both with the same generation.
        r.systemTaps[g] = std::move(tap);
    }
    static std::size_t tapCount(R& r) { return r.systemTaps.size(); }
    static bool lifecycleWorkDone(R& r) {
        // The wait is bounded, so lifecycle work that never ends gives the test a result to check
        // instead of a hang.
        return r.systemLifecycleGroup.waitFor(std::chrono::seconds(1));
    }
    static void deferMicRecovery(R& r, bool healthyWithFrames) {
        r.micRecoveryDeferredForSystemHAL = true;
        r.micRestartPending = true;
        if (healthyWithFrames) {
            // `auto` takes a copy, so marking it changes nothing in the engine until
            // `replaceContinuity` puts it back. The evidence below follows the same pattern, and
            // leaving out either replace call would silently lose the change.
            auto continuity = r.coreState.continuity();
            continuity.markMicHealthy();
            r.coreState.replaceContinuity(continuity);
            auto evidence = r.coreState.microphoneEvidence();
            // One 10 ms buffer at 16 kHz: 160 frames / 16 frames per ms = 10.0 ms. The first
            // argument is a fixed wall time in seconds, not the driver's clock, so a test that
            // judges the age of this evidence must choose its own `now` to suit.
            evidence.record(1'700'000'000.0, 160, 10.0);
            r.coreState.replaceMicrophoneEvidence(evidence);
        }
    }
    static bool micRecoveryDeferred(R& r) {
        // Either flag alone counts as deferred, so a false answer proves that both flags set by
        // `deferMicRecovery` have been cleared.
        return r.micRecoveryDeferredForSystemHAL || r.micRestartPending;
    }
    static bool gateInvalidated(R& r) { return r.coreAudioHALStartSerializer->isInvalidated(); }
    static void markRecordingError(R& r, const std::string& message) {
        r.stateQueue().sync([&] {
            r.markRecordingError(NativeRecordingFailure(message, std::nullopt, std::nullopt));
        });
    }
    static void markStartupBlocked(R& r) {
        r.stateQueue().sync([&] { r.markStartupBlockedBeforeSystemAttempt(); });
    }
    static void setMicSignal(R& r, float rmsDb, float peakDb,
                             AudioSignalEvidenceAccumulator signal) {
        r.micRMSDb = rmsDb;
        r.micPeakDb = peakDb;
        r.micSignalEvidence = signal;
    }
    static AudioTracksHealthSnapshot health(R& r, double now) {
        return r.audioTrackHealthPayload(now);
    }
    static void probeOutput(R& r, const std::string& phase) {
        r.stateQueue().sync([&] { r.probeSystemOutputActivityIfSilent(phase); });
    }

    // Shared media timeline.
    using Source = R::CaptureSource;
    using Snapshot = R::TimelineSnapshot;
    using MT = platform::media::MediaTime;
    static MT& micOffset(R& r) { return r.micPresentationOffset; }
    static MT& systemOffset(R& r) { return r.systemPresentationOffset; }
    static std::optional<MT>& nextExpectedSystemPTS(R& r) { return r.nextExpectedSystemPTS; }
    static std::optional<MT>& nextExpectedMicPTS(R& r) { return r.nextExpectedMicPTS; }
    static MicMuxProgressState& micMux(R& r) { return r.micMuxProgress; }
    static std::int64_t& excludedMs(R& r) { return r.excludedTimelineDurationMs; }
    static std::int64_t& preservedSparseMs(R& r) { return r.preservedSparseTimelineMs; }
    static bool& micPendingWake(R& r) { return r.micPendingWakeReanchor; }
    static bool& systemPendingWake(R& r) { return r.systemPendingWakeReanchor; }
    static std::optional<MT>& wakeReference(R& r) { return r.wakeReferencePTS; }
    static bool wakeSharedOffsetApplied(R& r) { return r.wakeSharedOffsetApplied; }
    static std::optional<std::int64_t>& wakePreBoundaryEnd(R& r) {
        return r.wakePreBoundaryFrameEndMonotonicAtMs;
    }
    static const std::optional<MT>& wakeEstablishedPTS(R& r) {
        return r.wakeSharedOffsetEstablishedPTS;
    }
    static void armCommonGap(R& r, bool micPending, bool systemPending, std::int64_t atMs,
                             const MT& pts) {
        r.micPendingCommonGapArrival = micPending;
        r.systemPendingCommonGapArrival = systemPending;
        // Time and PTS are set as a pair, because `commonGapAnchored` needs both. They are stored
        // even when neither source is marked as pending, which gives an anchor that no source is
        // waiting to use.
        r.commonGapEstablishedAtMonotonicMs = atMs;
        r.commonGapEstablishedPTS = pts;
    }
    static bool commonGapAnchored(R& r) {
        return r.commonGapEstablishedAtMonotonicMs && r.commonGapEstablishedPTS;
    }
    static Snapshot snapshot(R& r) { return r.timelineSnapshot(); }
    static void restore(R& r, const Snapshot& s) { r.restoreTimeline(s); }
    static std::optional<MT> wakeFrame(R& r, const MT& raw, Source source, std::int64_t atMs) {
        // The result is declared outside and assigned inside the block, since the block itself
        // returns nothing. An empty answer from the engine is passed on unchanged, so the test can
        // tell a frame that was not placed from one that was. The other wrappers that return an
        // optional work the same way.
        std::optional<MT> placed;
        r.stateQueue().sync([&] { placed = r.reconcileWakeFrame(raw, source, atMs); });
        return placed;
    }
    static std::optional<MT> commonGapFrame(R& r, const MT& raw, Source source, std::int64_t atMs) {
        std::optional<MT> placed;
        r.stateQueue().sync([&] { placed = r.reconcileCommonGapArrival(raw, source, atMs); });
        return placed;
    }

    static std::optional<std::int64_t>& systemLastFrameEnd(R& r) {
        return r.systemLastAcceptedFrameEndMonotonicAtMs;
    }
    static std::optional<std::int64_t>& micLastFrameEnd(R& r) {
        return r.micLastAcceptedFrameEndMonotonicAtMs;
    }
    static bool micPendingCommonGap(R& r) { return r.micPendingCommonGapArrival; }
    static bool systemPendingCommonGap(R& r) { return r.systemPendingCommonGapArrival; }
    static const std::optional<MT>& commonGapPTS(R& r) { return r.commonGapEstablishedPTS; }
    static std::optional<MT> systemGapFrame(R& r, const MT& raw, std::int64_t atMs) {
        std::optional<MT> placed;
        r.stateQueue().sync([&] { placed = r.reconcileSystemGap(raw, atMs); });
        return placed;
    }

    // System tap frame adaptation.
    using Adapter = R::SystemTapFrameAdapter;
    using Adapted = R::AdaptedSystemTapBuffer;
    using Cadence = R::CadenceAdjustment;
    static std::optional<Adapted> adapt(R& r, const platform::audio::AudioBufferList& list,
                                        const Adapter& adapter) {
        std::optional<Adapted> adapted;
        r.stateQueue().sync([&] { adapted = r.adaptSystemTapBuffer(list, adapter); });
        return adapted;
    }
    // One step of the cadence measurement. The caller must pass the returned adapter into the next
    // call, because a switch is delivered through it. The rate follows from `frames` and the
    // distance between successive `pts` values: 160 frames every 10 ms is 160 / 0.010 = 16000 Hz,
    // even if the adapter's description says 48000.
    static Cadence cadence(R& r, const Adapter& adapter, std::int64_t frames, const MT& pts,
                           bool hostTimeValid, SystemAudioTapGeneration generation) {
        // The optional only allows the variable to exist before there is a value. It is
        // dereferenced unchecked below because the block has run and assigned it by the time
        // `sync` returns.
        std::optional<Cadence> result;
        r.stateQueue().sync([&] {
            result =
                r.cadenceAdjustedSystemTapAdapter(adapter, frames, pts, hostTimeValid, generation);
        });
        return *result;
    }
    static const std::optional<platform::audio::AudioFormat>& systemFormat(R& r) {
        return r.systemAudioFormat;
    }

    // Overlap trim.
    static std::shared_ptr<platform::audio::PCMBuffer> copySystem(
        R& r, const platform::audio::AudioBufferList& list, std::int64_t captured,
        std::int64_t trim) {
        std::shared_ptr<platform::audio::PCMBuffer> copy;
        r.stateQueue().sync([&] { copy = r.copySystemBuffer(list, captured, trim); });
        return copy;
    }
    static void setTrimCounters(R& r, std::int64_t events, std::int64_t frames,
                                std::int64_t subFrame, double exactSum, double exactMax,
                                double skippedSum, double skippedMax) {
        // The totals are overwritten, not added to, so a test knows the exact numbers that
        // `logTrimIfDue` will work from, whatever was trimmed before.
        r.systemOverlapTrimEvents = events;
        r.systemOverlapTrimFrames = frames;
        r.systemOverlapSubFrameSkipped = subFrame;
        r.systemOverlapExactFrameSum = exactSum;
        r.systemOverlapExactFrameMax = exactMax;
        r.systemOverlapSkippedFrameSum = skippedSum;
        r.systemOverlapSkippedFrameMax = skippedMax;
    }
    static void logTrimIfDue(R& r, std::int64_t callbacksSeen, std::int64_t bufferFrames) {
        // The callback count is set before the engine is asked, so the decision whether a log line
        // is due is made on the test's number and not on callbacks that really arrived. The count
        // stays changed afterwards.
        r.systemPipelineCounters.callbacksSeen = callbacksSeen;
        r.stateQueue().sync([&] { r.logSystemOverlapTrimIfDue(bufferFrames); });
    }

    // System track measurements.
    static void measureSystem(R& r, const platform::audio::PCMBuffer& buffer, std::int64_t frames,
                              std::int64_t atMs) {
        r.stateQueue().sync([&] {
            // The sample list and the stream description are taken from the same buffer, so the
            // layout that the measurement reads by matches the data. `frames` is separate and must
            // not exceed what the buffer holds.
            r.updateAcceptedSystemTrackMeasurements(
                *buffer.audioBufferList(), buffer.format().streamDescription(), frames, atMs);
        });
    }
    static void submitSystemSync(R& r, const platform::audio::PCMBuffer& buffer,
                                 std::int64_t frames, const MT& writerPTS) {
        r.stateQueue().sync([&] {
            r.submitPairedSystemSyncEvidence(
                *buffer.audioBufferList(), buffer.format().streamDescription(), frames, writerPTS);
        });
    }
    static std::pair<float, float> systemLevels(R& r) { return {r.systemRMSDb, r.systemPeakDb}; }
    static const AudioSignalEvidenceAccumulator& systemSignal(R& r) {
        return r.systemSignalEvidence;
    }
    static std::optional<std::int64_t> systemFirstFrame(R& r) {
        return r.systemFirstFrameMonotonicAtMs;
    }
    static PairedSourceSyncEvidenceAdapter& pairedSync(R& r) { return *r.pairedSourceSyncEvidence; }

    // Silence fill and system appends.
    using Owner = R::SystemSampleAppendOwner;
    static std::optional<MT> systemSilence(R& r, const MT& duration, const MT& at,
                                           const std::string& reason,
                                           Owner owner = Owner::capture) {
        std::optional<MT> cursor;
        r.stateQueue().sync([&] { cursor = r.appendSystemSilence(duration, at, reason, owner); });
        return cursor;
    }
    static void stopFillSkipped(R& r, SystemStopFillSkipReason reason,
                                std::optional<std::int64_t> deltaMs, const std::string& context) {
        r.stateQueue().sync([&] { r.logSystemStopFillSkippedIfNeeded(reason, deltaMs, context); });
    }
    static bool systemFenced(R& r) { return r.systemSourceAppendFence.isFenced(); }

    // Start, stop and finalization.
    static void setMixdown(R& r, R::MixdownRunner runner) { r.mixdownRunner = std::move(runner); }
    static platform::DispatchGroup systemLifecycleGroup(R& r) { return r.systemLifecycleGroup; }
    static platform::DispatchGroup micLifecycleGroup(R& r) { return r.micLifecycleGroup; }
    static TypedAudioIngress& systemIngress(R& r) { return *r.systemIngress; }
    static TypedAudioIngress& micIngress(R& r) { return *r.micIngress; }
    static bool heartbeatRunning(R& r) { return r.heartbeatTimer != nullptr; }
    static std::optional<std::int64_t> captureStoppedMonotonicAtMs(R& r) {
        return r.captureStoppedMonotonicAtMs;
    }
    static std::optional<std::int64_t>& systemLastAcceptedFrameAt(R& r) {
        return r.systemLastAcceptedFrameMonotonicAtMs;
    }
    static void setContinuity(R& r, const AudioRecordingContinuityState& continuity) {
        r.coreState.replaceContinuity(continuity);
    }
    static void recordSystemFrames(R& r, double wallSeconds, std::int64_t frames) {
        auto evidence = r.coreState.systemEvidence();
        // The third value is the duration in milliseconds at 48 kHz: 480 frames / 48.0 = 10 ms,
        // and 48000 frames give 1000 ms. Frames at another rate would be given a wrong duration
        // here.
        evidence.record(wallSeconds, frames, static_cast<double>(frames) / 48.0);
        r.coreState.replaceSystemEvidence(evidence);
    }
    // The system source delivered a second of audio just now and is healthy.
    static void proveSystem(R& r, double wallSeconds) {
        // Evidence and health are changed in one block, so no other work on the state queue can
        // run between them and see a healthy source without frames. `recordSystemFrames` makes no
        // queue hop of its own, which lets it be called from inside this block.
        r.stateQueue().sync([&] {
            recordSystemFrames(r, wallSeconds, 48000);
            auto continuity = r.coreState.continuity();
            continuity.markSystemHealthy();
            r.coreState.replaceContinuity(continuity);
        });
    }
    static void setBoundedWithoutAttempt(R& r) { r.systemStartupBoundedWithoutAttempt = true; }
    static std::optional<NativeFinalizationCompositionOutcome> compositionOutcome(R& r) {
        return r.finalizationCompositionOutcome;
    }

    // System-audio path: the initial tap, callback admission and the append stage.
    static std::string fourCC(std::uint32_t code) { return R::fourCC(code); }
    static std::optional<Adapter> makeAdapter(
        R& r, const platform::audio::AudioStreamBasicDescription& description) {
        std::optional<Adapter> adapter;
        r.stateQueue().sync([&] { adapter = r.makeSystemTapFrameAdapter(description); });
        return adapter;
    }
    // Registers a tap generation as the initial tap's registration does, without a tap handle:
    // its adapter for `description`, a callback pool of `slots` slots and its ingress generation.
    static R::SystemTapRegistration registerCallbacks(
        R& r, SystemAudioTapGeneration g,
        const platform::audio::AudioStreamBasicDescription& description,
        std::int64_t slots = R::kSystemIngressCapacity) {
        std::optional<R::SystemTapRegistration> registration;
        r.stateQueue().sync([&] {
            // The result is used without a check, so `description` must be one the engine can
            // adapt. A test of a rejected description should use `makeAdapter`, which hands the
            // empty result back.
            auto adapter = r.makeSystemTapFrameAdapter(description);
            // The pool is built for the adapter's input format, because callbacks bring buffers in
            // the tap's own layout before any conversion. A small `slots` value lets a test use up
            // the pool with few callbacks.
            std::shared_ptr<SystemAudioCallbackBufferPool> pool =
                SystemAudioCallbackBufferPool::make(adapter->inputFormat, slots,
                                                    R::kSystemCallbackFrameCapacity);
            // The ingress generation combines the tap's number with the route sequence as it is
            // now. Callers should pass on the returned registration rather than build the
            // generation again, since the sequence may have moved on by then.
            AudioIngressGeneration ingress(AudioIngressDomain::systemTap, g.rawValue,
                                           r.systemRouteSequence);
            // EXPECT and not ASSERT: a failed ASSERT would return from the block at once and leave
            // `registration` empty for the dereference at the end.
            EXPECT_TRUE(r.systemIngress->activate(ingress));
            // All three maps replace an existing entry, so registering the same generation again
            // swaps its adapter, pool and ingress generation together.
            r.systemTapFrameAdapters.insert_or_assign(g, *adapter);
            r.systemCallbackBufferPools[g] = pool;
            r.systemIngressGenerations.insert_or_assign(g, ingress);
            registration = R::SystemTapRegistration{ingress, pool};
        });
        return *registration;
    }
    // The tap's I/O callback: runs on the calling thread, as the callback queue would.
    static void callback(R& r, const platform::audio::AudioBufferList* list,
                         const platform::audio::AudioTimeStamp& timestamp,
                         SystemAudioTapGeneration g, const R::SystemTapRegistration& registration) {
        // Generation and pool come from the registration the caller kept, not from the engine's
        // maps. A test can therefore call back after `retire(g)` with the old values, as a late
        // device callback would, and check how admission treats it.
        r.admitSystemTapBuffer(list, timestamp, g, registration.ingressGeneration,
                               registration.pool);
    }
    static void appendTapBuffer(R& r, const platform::audio::AudioBufferList& list,
                                const platform::audio::AudioTimeStamp& timestamp,
                                SystemAudioTapGeneration g, std::int64_t acceptedAtMs) {
        // Goes straight to the append stage, past admission, the callback pool and the ingress.
        // The acceptance time is therefore the caller's to give, and the ingress counts do not
        // show the buffer.
        r.stateQueue().sync(
            [&] { r.appendSystemTapBuffer(list, timestamp, g, acceptedAtMs, true, std::nullopt); });
    }
    static void retire(R& r, SystemAudioTapGeneration g) {
        r.stateQueue().sync([&] { r.retireSystemTap(g); });
    }
    static std::int64_t systemIngressPending(R& r, const AudioIngressGeneration& g) {
        return r.systemIngress->pendingCount(g);
    }
    static AudioIngressSnapshot systemIngressSnapshot(R& r) { return r.systemIngress->snapshot(); }
    static const SystemSourceAppendFence& systemFence(R& r) { return r.systemSourceAppendFence; }
    static bool proven(R& r, SystemAudioTapGeneration g) {
        return r.systemWriterProvenGenerations.contains(g);
    }
    static bool tapRegistered(R& r, SystemAudioTapGeneration g) { return r.systemTaps.contains(g); }
    static bool initialSystemWorkInFlight(R& r) { return r.initialSystemHALWorkInFlight; }
    static bool boundedWithoutAttempt(R& r) { return r.systemStartupBoundedWithoutAttempt; }
    static const SystemAudioRouteIdentityState& routeIdentity(R& r) {
        return r.systemRouteIdentity;
    }
    // Called from work on the state queue.
    static void beginReplacement(R& r, const SystemAudioReplacementRequest& request) {
        r.beginSystemTapReplacement(request);
    }
    static const SystemAudioHALWorkLedger& halWorkLedger(R& r) { return r.systemHALWorkLedger; }
    static bool tombstoned(R& r, SystemAudioTapGeneration g) {
        return r.systemCancellationTombstones.contains(g);
    }
    static void setMicHALWorkInFlight(R& r, bool inFlight) {
        r.micPhysicalHALWorkInFlight = inFlight;
    }
    static std::optional<std::int64_t> deferredRouteEventAtMs(R& r) {
        return r.systemDeferredRouteEventAtMs;
    }
    static void replayDeferredRouteChange(R& r) {
        // Runs the engine's resume step alone. It does not clear the flag that
        // `setMicHALWorkInFlight` sets, so a test that wants the mic work finished must do that
        // itself first.
        r.stateQueue().sync([&] { r.resumeDeferredSystemRecoveryAfterMicHAL(); });
    }
    static void setMicProven(R& r) {
        // The same mic health and evidence as in `deferMicRecovery`, but the two recovery flags
        // are left alone, so the microphone counts as working with no restart waiting.
        auto continuity = r.coreState.continuity();
        continuity.markMicHealthy();
        r.coreState.replaceContinuity(continuity);
        auto evidence = r.coreState.microphoneEvidence();
        evidence.record(1'700'000'000.0, 160, 10.0);
        r.coreState.replaceMicrophoneEvidence(evidence);
    }
    // Capture stops (later callbacks are dropped), the taps are retired, the route listeners
    // removed and the writer finishes both inputs, as the stop path would.
    static void finishWriter(R& r) {
        r.stateQueue().sync([&] {
            r.captureStoppedAtMs = r.captureDriver.wallNowMs();
            // The keys are copied first because retiring a tap may change `systemTaps`, and
            // erasing an entry during a loop over the map would invalidate the iterator in use.
            std::vector<SystemAudioTapGeneration> generations;
            for (const auto& [g, tap] : r.systemTaps) generations.push_back(g);
            for (auto g : generations) r.retireSystemTap(g);
            r.stopInputRouteMonitoring();
            r.stopOutputRouteMonitoring();
            // The claim is made only when there is a system input, as `&&` stops at a null
            // pointer. A refused claim leaves the input untouched, so an input whose finish was
            // claimed elsewhere is not finished a second time.
            if (r.systemInput && r.systemSourceAppendFence.claimWriterInputFinish())
                r.systemInput->markAsFinished();
            if (r.micInput) r.micInput->markAsFinished();
            // Comes after both inputs are marked as finished, so the writer expects no more
            // samples. The pointer is not checked: the writer must have been set up before
            // `finishWriter` is called.
            r.writer->finishWriting();
        });
    }
};

namespace testing {

inline platform::json::Value readJSON(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // A missing file does not throw: the stream yields no text and the parser gets an empty
    // string. The last argument asks the parser not to throw on malformed text either, so a test
    // must check the returned value before relying on its fields.
    return platform::json::Value::parse(text.str(), nullptr, false);
}

// The recorder's real writer, with readiness waiting for the encoding thread: virtual time runs
// faster than the encoder can keep up with, so an unpaced writer would refuse buffers as the
// machine's load decides.
inline SystemAudioRecorder::AssetWriterFactory pacedWriterFactory() {
    return [](const std::filesystem::path& path) {
        return platform::media::makeAssetWriter(path.string(),
                                                platform::media::AssetWriterLayout::recoverable,
                                                platform::media::AssetWriterPacing::waitForRoom);
    };
}

// A set is sorted and holds each key once, so a test can compare the keys of an object with an
// expected list whatever order they were written in.
inline std::set<std::string> keysOf(const platform::json::Value& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

// Base for tests that run a whole recorder. `SetUp` prepares the directory and the driver but no
// recorder, which leaves room to change the options or replace a driver hook first. The usual
// order is then `make`, `start`, and steps of virtual time, with `Access` used to look inside
// between them. The driver and the recorder write their log lines to the same `lines`.
class EngineTest : public WorldTest {
protected:
    using Access = SystemAudioRecorderTestAccess;

    void SetUp() override {
        WorldTest::SetUp();
        // Process id and test name keep test processes that run side by side apart, as in
        // `zelvar-engine-4242-SomeTest`. The suite name is not part of it, so tests of the same
        // name in two suites share a path within one process.
        dir = std::filesystem::temp_directory_path() /
              ("zelvar-engine-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id and test name may have left, so
        // that no old status file is read as a new one. A path that does not exist is not an error
        // here.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        driver = CaptureDriver::live(*world, dispatcher, lines.writer());
        // The profile is static and shared by the whole process, so it is reset before and after
        // each test. Its lines are thrown away by the empty writer, which keeps them out of
        // `lines`, where tests count log entries.
        StartupProfile::resetForTesting();
        StartupProfile::setLineWriterForTesting([](std::string_view) {});
    }
    void TearDown() override {
        // Done here and not at the end of the tests, because a failed ASSERT leaves a test early
        // and the version, being process-wide, would carry over into the next one.
        platform::setOperatingSystemVersion(platform::kDefaultOperatingSystemVersion);
        // The recorder goes first, then the dispatcher runs what is still queued, including work
        // posted while the recorder was destroyed. The directory is removed last, since that work
        // may still write to it.
        recorder.reset();
        dispatcher.runUntilIdle();
        StartupProfile::resetForTesting();
        std::filesystem::remove_all(dir);
    }

    SystemAudioRecorder::Options options(
        bool includeMic = false, std::optional<MicInputSelection> selection = std::nullopt) {
        SystemAudioRecorder::Options o;
        o.output = dir / "rec.m4a";
        o.statusPath = dir / "rec.status.json";
        o.includeMic = includeMic;
        o.micSelection = std::move(selection);
        // The start marker lies 100 ms before the present on the driver's monotonic clock: at 5000
        // ms it is 4900. Options should therefore be built shortly before `make`, as time that
        // passes in between widens the distance.
        o.startMarkerAtMs = driver.monotonicNowMs() - 100;
        o.markerKind = "manual";
        return o;
    }
    // Without a factory the recorder gets its own real writer, paced to its encoder.
    void make(SystemAudioRecorder::Options o,
              SystemAudioRecorder::AssetWriterFactory factory = {}) {
        // A default-constructed factory is an empty function and tests as false, so leaving the
        // argument out selects the paced writer.
        if (!factory) factory = pacedWriterFactory();
        // A second call replaces the recorder, but the new one is built before the assignment
        // releases the old one. Both would use the same paths, so call `recorder.reset()` first if
        // they must not overlap.
        recorder = SystemAudioRecorder::make(std::move(o), driver, dispatcher, lines.writer(),
                                             std::move(factory));
    }
    // Runs `task` to its end on virtual time and returns its value.
    template <class T>
    T await(const AsyncTask<T>& task) {
        while (!task.isCompleted()) {
            // Runs what is ready, then jumps straight to the next timer. With timers due at 200
            // and 1500 ms, the clock moves by 200, the work due then runs, and the next jump is
            // 1300.
            dispatcher.runUntilIdle();
            // The task may have ended during the drain. Without this second check the clock would
            // still jump once more and could fire a deadline that belongs to the time after the
            // task.
            if (task.isCompleted()) break;
            // With nothing ready and no timer pending, the task can make no progress on the
            // dispatcher. Leaving the loop turns an endless spin into a failed expectation.
            if (!dispatcher.nextPendingDelay()) break;
            dispatcher.fastForwardBy(*dispatcher.nextPendingDelay());
        }
        // EXPECT is needed here because ASSERT can be used only in functions that return void.
        EXPECT_TRUE(task.isCompleted());
        return task.valueIfCompleted().value();
    }
    // As `start`, on a system without process taps from the writer on: the system source's
    // start is issued but never launched, so only the microphone (or the test) delivers. The
    // version is restored when the test ends.
    void startWithoutProcessTaps() {
        platform::setOperatingSystemVersion(platform::kDefaultOperatingSystemVersion);
        Access::setupFormatsAndWriter(*recorder);
        // The version drops between the two steps on purpose: formats and writer are set up under
        // the default version, and only the start of the sources sees 14.3.0.
        platform::setOperatingSystemVersion({14, 3, 0});
        Access::beginRecording(*recorder);
        dispatcher.runUntilIdle();
    }
    // Formats, writer and session, then the start task's steps after the writer.
    void start() {
        Access::setupFormatsAndWriter(*recorder);
        Access::beginRecording(*recorder);
        // Runs the work that is ready now. Deadlines set for later stay pending until the test
        // moves virtual time, so the engine is left just after its start steps.
        dispatcher.runUntilIdle();
    }
    // A system-tap start that returns at once without entering the device start: the tap never
    // delivers, and start-up is left to the liveness budget. Call before `make`.
    void systemTapNeverStarts() {
        // The replacement keeps neither the samples handler nor the event callback, so the engine
        // hears of no sample and no start event. It returns normally instead of throwing, so the
        // start does not look like a failure either.
        driver.startSystemTap = [](CaptureSystemTap&, std::shared_ptr<platform::DispatchQueue>,
                                   const std::function<bool()>&, SystemAudioSamplesHandler,
                                   const std::function<void(CaptureDriverStartEvent)>&) {};
    }
    // Reads the file again on each call, so it shows the last status written, which may lag behind
    // the engine's fields. `Access::writeStatus` brings it up to date.
    platform::json::Value status() { return readJSON(dir / "rec.status.json"); }
    static MicInputSelection selection(
        AudioInputTransport transport = AudioInputTransport::builtIn) {
        return MicInputSelection{0, "mic", transport, MicSelectionReason::systemDefault};
    }

    std::filesystem::path dir;
    CaptureDriver driver;
    // Declared after the driver and so destroyed before it, should the recorder still exist when
    // the fixture goes.
    std::shared_ptr<SystemAudioRecorder> recorder;
};

}  // namespace testing
}  // namespace zelvar::audio
