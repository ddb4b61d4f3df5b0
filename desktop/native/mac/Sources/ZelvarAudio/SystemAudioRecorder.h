// SystemAudioRecorder: the recorder engine. One instance records one meeting into one
// two-track MPEG-4 audio file (system audio and, on request, the microphone) and keeps its JSON
// status file current.
//
// Layout. The class is one type whose members are defined in one source file per concern:
//   SystemAudioRecorder.cpp               construction: queues, coordinators, ingresses, state
//   SystemAudioRecorderFormats.cpp        canonical formats, the two-track writer, microphone
//                                         converter, silent system track of mic-only recordings
//   SystemAudioRecorderWriterSession.cpp  the writer session and its two time anchors
//   SystemAudioRecorderStatus.cpp         the status document and its atomic write
//   SystemAudioRecorderStatusPayload.cpp  file size, track health, clock-sync objects, levels,
//                                         the start failure
//   SystemAudioRecorderStartup.cpp        lifecycle deadlines, start-up commands and budgets,
//                                         recording failure and aggregate source liveness
//   SystemAudioRecorderHeartbeat.cpp      the 250 ms tick, resume fence, output probe
//   SystemAudioRecorderSystemTaps.cpp     retirement and stop of tap instances
//   SystemAudioRecorderUtilities.{h,cpp}  queue-to-task bridge, format match, skew lines
//   SystemAudioRecorderTimeline.cpp       shared media timeline: offsets, wake and common-gap
//                                         reconcilers, snapshot and rollback
//   SystemAudioRecorderFrameAdaptation.cpp  system tap buffers to the canonical format,
//                                         cadence measurement and input-rate switching
//   SystemAudioRecorderOverlapTrim.cpp    copy of a system buffer without its overlapping
//                                         lead, and the trim summary line
//   SystemAudioRecorderGaps.cpp           gap reconciliation of system frames, common gaps
//   SystemAudioRecorderMeasurements.cpp   accepted system buffers: anchors, evidence, levels,
//                                         16 kHz paired-sync samples
//   SystemAudioRecorderSilence.cpp        gap silence of the system track, stop-fill skip line
//   SystemAudioRecorderSystemTapLaunch.cpp  the initial tap: launch off the state queue, its
//                                         registration, gated start and committed outcome
//   SystemAudioRecorderSystemAdmission.cpp  tap callbacks into the ingress and the state queue,
//                                         and the admission stage of every system buffer
//   SystemAudioRecorderSystemAppend.cpp   placement, sample buffer and writer append of admitted
//                                         system buffers, and the books of accepted ones
//   SystemAudioRecorderStart.cpp          the start: formats and writer, then recording
//   SystemAudioRecorderStop.cpp           the stop: claim, teardown, bounded waits, stop boundary
//   SystemAudioRecorderFinalization.cpp   writer finish and mixdown under their bound, the
//                                         commit fence, the final status
//   SystemAudioRecorderMicEngine.cpp      microphone set-up and start on either back end, the
//                                         audio callback, voice-processing gain, tear-down
//   SystemAudioRecorderMicHALStart.cpp    one bounded microphone HAL start and its outcome
//   SystemAudioRecorderMicRecovery.cpp    microphone recovery episodes and their attempts
//   SystemAudioRecorderMicConfiguration.cpp  configuration changes of the running microphone
//   SystemAudioRecorderMicRearm.cpp       rearm of a microphone given up with its input kept
//   SystemAudioRecorderMicAppend.cpp      conversion to 16 kHz mono, append, the frame watchdog
//   SystemAudioRecorderMicGaps.cpp        gap reconciliation of microphone frames
//   SystemAudioRecorderMicSilence.cpp     microphone gap silence, the mux and its tail
//   SystemAudioRecorderEchoCancellation.cpp  echo-cancellation epochs, output-route listener
//   SystemAudioRecorderInputRoute.cpp     input-route listener and handler, the HAL start
//                                         gate's heal
// Wake, suspend and lid handling, microphone authority reads and source candidates have their
// own files too; each group of fields below names its files.
//
// Threads. Every field below the queues is touched only on `queue` (the serial state queue),
// except the lock-guarded objects (ingresses, the paired-sync adapter, the HAL start
// serializer, the callback rejection counter) and the immutable constructor arguments. The
// engine reaches devices and clocks only through its `CaptureDriver`. Closures handed to
// queues, timers and the driver hold the recorder weakly, so the instance is always owned by a
// std::shared_ptr (see `make`).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ZelvarAudio/CaptureDriver.h"
#include "ZelvarAudio/MixdownSourcePlanStep.h"
#include "ZelvarAudio/SystemAudioCallbackBufferPool.h"
#include "ZelvarAudio/SystemAudioRecorderDeadlines.h"
#include "ZelvarAudio/SystemAudioRecorderMicCandidates.h"
#include "ZelvarAudio/WakeRequestJournal.h"
#include "ZelvarAudioSupport/AsyncTask.h"
#include "ZelvarAudioSupport/AudioCaptureTiming.h"
#include "ZelvarAudioSupport/AudioMixdown.h"
#include "ZelvarAudioSupport/AudioTrackHealth.h"
#include "ZelvarAudioSupport/AudioTrackHealthSnapshot.h"
#include "ZelvarAudioSupport/CoreAudioHALStartSerializer.h"
#include "ZelvarAudioSupport/CoreAudioStartupCoordinator.h"
#include "ZelvarAudioSupport/EchoCancellationEpoch.h"
#include "ZelvarAudioSupport/EncoderBackpressureGate.h"
#include "ZelvarAudioSupport/FinalizationCommitFence.h"
#include "ZelvarAudioSupport/LidClosedSleepHold.h"
#include "ZelvarAudioSupport/MicConfigurationChangeProbe.h"
#include "ZelvarAudioSupport/MicEngineGeneration.h"
#include "ZelvarAudioSupport/MicFailureStage.h"
#include "ZelvarAudioSupport/MicHALStartCoordinator.h"
#include "ZelvarAudioSupport/MicPhysicalRouteRecoveryPolicy.h"
#include "ZelvarAudioSupport/MicRecoveryEpisode.h"
#include "ZelvarAudioSupport/MicRecoveryRearmPolicy.h"
#include "ZelvarAudioSupport/MicTargetConfigurationStability.h"
#include "ZelvarAudioSupport/NativeRecorderStatus.h"
#include "ZelvarAudioSupport/PairedSourceSyncEvidenceAdapter.h"
#include "ZelvarAudioSupport/RecorderCoreState.h"
#include "ZelvarAudioSupport/RecorderSuspendFence.h"
#include "ZelvarAudioSupport/SyntheticMuxProgress.h"
#include "ZelvarAudioSupport/SystemAudioHALWorkLedger.h"
#include "ZelvarAudioSupport/SystemAudioRouteIdentityState.h"
#include "ZelvarAudioSupport/SystemAudioWriterSlotArbiter.h"
#include "ZelvarAudioSupport/SystemSourceAppendFence.h"
#include "ZelvarAudioSupport/SystemStopFillPolicy.h"
#include "ZelvarAudioSupport/TypedAudioIngress.h"
#include "zelvar/platform/audio/av_audio.h"
#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/error.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/media/asset_writer.h"

namespace zelvar::audio {

// Errors the engine raises itself carry this domain and a numeric code.
inline constexpr const char* kRecorderErrorDomain = "zelvar";
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

// The error a start step threw, as a platform error (an OSStatus keeps its domain and code);
// none without an error.
std::optional<platform::PlatformError> platformErrorOf(const std::exception_ptr& error);

// The levels of one buffer (see `computeLevels`).
struct AudioBufferLevels {
    float rms = -120;
    float peak = -120;
    float meanAmplitude = 0;
    float maxPeak = 0;
    std::int64_t sampleCount = 0;
    std::int64_t audibleSampleCount = 0;
    bool operator==(const AudioBufferLevels&) const = default;
};

class SystemAudioRecorder : public std::enable_shared_from_this<SystemAudioRecorder> {
public:
    // Makes the writer of the recording file; the platform's MPEG-4 writer unless replaced.
    using AssetWriterFactory =
        std::function<std::expected<std::unique_ptr<platform::media::AssetWriter>,
                                    platform::PlatformError>(const std::filesystem::path&)>;

    struct Options {
        std::filesystem::path output;
        std::filesystem::path statusPath;
        bool includeMic = false;
        std::optional<MicInputSelection> micSelection;
        std::optional<std::string> callBundleID;
        std::optional<MicInputAuthorityDescriptor> initialMicAuthority;
        std::int64_t startMarkerAtMs = 0;
        std::string markerKind;
    };

    // Builds everything and starts nothing: no queue work, no listener, no timer, no device
    // access. Queues are made on `dispatcher`; diagnostic lines go to `log` (standard error
    // when empty).
    static std::shared_ptr<SystemAudioRecorder> make(Options options, CaptureDriver captureDriver,
                                                     platform::Dispatcher& dispatcher,
                                                     DiagnosticLineWriter log = {},
                                                     AssetWriterFactory writerFactory = {});

    SystemAudioRecorder(const SystemAudioRecorder&) = delete;
    SystemAudioRecorder& operator=(const SystemAudioRecorder&) = delete;
    // Releases the fields without stopping anything; the stop must have run before.
    ~SystemAudioRecorder();

    // The start task's steps after the writer exists, on `queue`: the recorder state becomes
    // "recording", the heartbeat starts, the status is written, the writer's acceptance goes to
    // the start-up coordinator and its commands run, and the status is written once more. Once
    // a stop has been claimed it does nothing: the stop's state stays.
    void beginRecordingAfterWriterSetup();

    // Called by the entry point's start task when the start failed; runs on `queue` and waits.
    void publishStartFailure(const platform::PlatformError& error);
    void publishStartFailure(const NativeRecordingStartupError& error);

    platform::DispatchQueue& stateQueue() const { return *queue; }

    // --- Start, stop and finalization (public) ------------------------------------------------
    // The outcome of `start`: nothing, or the classified start-up error for the caller to
    // record with `publishStartFailure`.
    using StartOutcome = std::optional<NativeRecordingStartupError>;
    // Sets up the formats and the writer, then issues the sources' start. Completes when the
    // start has been issued, not when audio flows. Call once.
    AsyncTask<StartOutcome> start();
    // Ends the recording: the first call owns the stop (teardown, bounded waits, stop boundary,
    // finalization); every other call joins it. Completes once the final status is written.
    AsyncTask<std::monostate> stop();

private:
    friend class SystemAudioRecorderTestAccess;

    SystemAudioRecorder(Options options, CaptureDriver captureDriver,
                        platform::Dispatcher& dispatcher, DiagnosticLineWriter log,
                        AssetWriterFactory writerFactory);

    // --- Formats and writer -------------------------------------------------------------------
    void setupMicWriterFormat();     // throws platform::PlatformError
    void setupSystemWriterFormat();  // throws platform::PlatformError
    void setupWriter();              // throws NativeRecordingStartupError
    void advanceSystemMuxForMicOnlyArtifactIfNeeded(std::optional<platform::media::MediaTime> to,
                                                    const std::string& reason);
    std::optional<platform::media::SampleBuffer> makeSystemSampleBuffer(
        const platform::audio::PCMBuffer& buffer, const platform::media::MediaTime& at) const;
    bool appendSystemMuxSample(const platform::media::SampleBuffer& sample,
                               const std::string& phase);
    void noteSystemMuxBackpressure(const std::string& phase);

    // --- Writer session -----------------------------------------------------------------------
    void startWriterSession(
        const platform::media::MediaTime& referenceTime);  // throws PlatformError
    void ensureSessionStarted(const platform::media::MediaTime& referenceTime);
    platform::media::MediaTime hostClockNow() const;

    // --- Status -------------------------------------------------------------------------------
    void writeStatus();
    std::expected<platform::json::Value, platform::PlatformError> statusPayload(
        std::int64_t wallMs);
    std::int64_t currentFileSize() const;
    AudioTracksHealthSnapshot audioTrackHealthPayload(double now);
    static platform::json::Value sourceSyncPayload(const SourceSyncEvidenceSnapshot& snapshot);
    static platform::json::Value pairedSourceSyncPayload(
        const PairedSourceSyncEvidenceSnapshot& snapshot);

    // --- Start-up orchestration and deadlines -------------------------------------------------
    void scheduleLifecycleDeadline(const LifecycleDeadlineKey& key, std::int64_t atMs,
                                   std::function<void()> action);
    void cancelLifecycleDeadline(const LifecycleDeadlineKey& key);
    bool hasLifecycleDeadline(const LifecycleDeadlineKey& key) const {
        return lifecycleDeadlines.contains(key);
    }
    void cancelAllLifecycleDeadlines();
    void executeCoreAudioStartupCommands(const CoreAudioStartupCommands& commands);
    void boundMicrophoneUnavailable();
    void terminalizeUnprovenStartupSources();
    void markStartupBlockedBeforeSystemAttempt();
    bool resolveBoundedInitialSystemPrepareIfMicProven();
    void handleInitialSystemWorkDeadline(SystemAudioTapGeneration generation);
    void handleInitialSystemPhysicalStartDeadline(SystemAudioTapGeneration generation);
    void markRecordingError(NativeRecordingFailure failure);

    // --- System tap instances -----------------------------------------------------------------
    void retireSystemTap(SystemAudioTapGeneration generation);
    void scheduleSystemTapStop(std::shared_ptr<CaptureSystemTap> tap,
                               SystemAudioTapGeneration generation);
    void resolveDeferredMicRecoveryAfterSystemHALTimeout(std::optional<bool> isDeferred);
    void cancelMicRecoveryDeadlines();
    void markMicUnavailable(const std::string& code, bool preserveWriterForRouteRearm,
                            bool scheduleRecoveryRearm);
    void evaluateAggregateSourceLiveness();
    bool isRecordingOpen() const { return !coreState.isStopping(); }

    // --- Heartbeat ----------------------------------------------------------------------------
    void startHeartbeat();
    void heartbeatTick();
    bool runHeartbeatRecoveryChecks(std::int64_t now);
    void failRecordingIfFencedSystemWriterIsNoLongerHealthy();
    void fenceSystemRecoveryForResume(std::int64_t atMs);
    bool systemRecoveryExhaustedForRetry();
    bool micRecoveryExhaustedForRetry() const;
    bool micRecoveryRearmPending() const;
    void probeSystemOutputActivityIfSilent(const std::string& phase);

    // --- System tap frame adaptation -----------------------------------------------------------
    // How one tap's callbacks are read (`inputFormat`) and brought to the canonical system
    // format (`converter`, null when the input already is in it).
    struct SystemTapFrameAdapter {
        platform::audio::AudioStreamBasicDescription reportedStreamDescription;
        double normalizedSampleRate = 0;
        std::string normalizationReason;
        platform::audio::AudioFormat inputFormat;
        std::shared_ptr<platform::audio::AudioConverter> converter;
    };
    struct AdaptedSystemTapBuffer {
        std::shared_ptr<platform::audio::PCMBuffer> buffer;  // canonical system format
        std::int64_t inputFrameCount = 0;                    // frames the callback delivered
    };
    struct CadenceAdjustment {
        SystemTapFrameAdapter adapter;
        bool didSwitch = false;
        bool requiresRecovery = false;
        bool isCadenceProven = false;
    };
    std::optional<AdaptedSystemTapBuffer> adaptSystemTapBuffer(
        const platform::audio::AudioBufferList& list, const SystemTapFrameAdapter& adapter);
    CadenceAdjustment cadenceAdjustedSystemTapAdapter(const SystemTapFrameAdapter& adapter,
                                                      std::int64_t inputFrameCount,
                                                      const platform::media::MediaTime& samplePTS,
                                                      bool sourceHostTimeIsValid,
                                                      SystemAudioTapGeneration generation);

    // --- Overlap trim ---------------------------------------------------------------------------
    // The captured audio less its first `trimLeadingFrames` frames, in the canonical system
    // format; null when the bounds or the buffers do not fit.
    std::shared_ptr<platform::audio::PCMBuffer> copySystemBuffer(
        const platform::audio::AudioBufferList& list, std::int64_t capturedFrameCount,
        std::int64_t trimLeadingFrames);
    void logSystemOverlapTrimIfDue(std::int64_t capturedFrameCount);

    // --- Shared media timeline ----------------------------------------------------------------
    enum class CaptureSource { mic, system };
    // The timeline fields one frame's reconciliation may change; restoring it undoes that
    // frame. Cursors of audio or silence already written are not part of it.
    struct TimelineSnapshot {
        platform::media::MediaTime micPresentationOffset;
        platform::media::MediaTime systemPresentationOffset;
        bool micPendingWakeReanchor = false;
        bool systemPendingWakeReanchor = false;
        std::optional<platform::media::MediaTime> wakeReferencePTS;
        bool wakeSharedOffsetApplied = false;
        std::optional<std::int64_t> wakeSharedOffsetEstablishedAtMonotonicMs;
        std::optional<platform::media::MediaTime> wakeSharedOffsetEstablishedPTS;
        std::optional<std::int64_t> wakePreBoundaryFrameEndMonotonicAtMs;
        bool micPendingCommonGapArrival = false;
        bool systemPendingCommonGapArrival = false;
        std::optional<std::int64_t> commonGapEstablishedAtMonotonicMs;
        std::optional<platform::media::MediaTime> commonGapEstablishedPTS;
        std::int64_t excludedTimelineDurationMs = 0;
    };
    TimelineSnapshot timelineSnapshot() const;
    void restoreTimeline(const TimelineSnapshot& snapshot);
    std::optional<platform::media::MediaTime> reconcileWakeFrame(
        const platform::media::MediaTime& rawPTS, CaptureSource source, std::int64_t acceptedAtMs);
    std::optional<platform::media::MediaTime> reconcileCommonGapArrival(
        const platform::media::MediaTime& rawPTS, CaptureSource source, std::int64_t acceptedAtMs);
    // Places a frame against an established anchor; may move only this source's offset.
    std::optional<platform::media::MediaTime> decideArrival(
        const platform::media::MediaTime& adjusted, CaptureSource source, std::int64_t acceptedAtMs,
        std::int64_t anchorMs, const platform::media::MediaTime& anchorPTS);
    platform::media::MediaTime flooredToCursor(const platform::media::MediaTime& time,
                                               CaptureSource source) const;
    platform::media::MediaTime& presentationOffset(CaptureSource source) {
        return source == CaptureSource::mic ? micPresentationOffset : systemPresentationOffset;
    }
    std::optional<platform::media::MediaTime> reconcileSystemGap(
        const platform::media::MediaTime& rawPTS, std::int64_t acceptedAtMs);
    // Removes the part of a long gap both sources had from the timeline; nil when the excluded
    // count cannot take it (nothing is changed then).
    std::optional<platform::media::MediaTime> establishCommonGap(
        CaptureSource source, double sourceGapSeconds, double commonSeconds,
        const platform::media::MediaTime& expected, const platform::media::MediaTime& adjusted,
        double deltaSeconds, std::int64_t acceptedAtMs);
    void addPreservedSparseSeconds(double seconds);
    void logSystemGapFillRejectedIfNeeded(const std::string& reason,
                                          std::optional<double> deltaSeconds);
    void logMicGapFillRejectedIfNeeded(const std::string& reason,
                                       std::optional<double> deltaSeconds);

    // --- Silence fill -------------------------------------------------------------------------
    enum class SystemSampleAppendOwner { capture, stopFill };
    std::optional<platform::media::MediaTime> appendSystemSilence(
        const platform::media::MediaTime& duration, const platform::media::MediaTime& at,
        const std::string& reason, SystemSampleAppendOwner owner);
    bool appendSystemSample(const platform::media::SampleBuffer& sample,
                            SystemSampleAppendOwner owner, bool admittedBeforeStopFence);
    enum class SystemSourceAppendHandlingResult {
        droppedWithinBudget,
        fencedSystemSource,
        failedRecording,
        alreadyFenced,
        ignoredWhileStopping,
    };
    SystemSourceAppendHandlingResult noteSystemInputNotReady();
    SystemSourceAppendHandlingResult handleSystemSourceAppendFailure(
        SystemSourceAppendFailureSignal signal);
    void logSystemStopFillSkippedIfNeeded(SystemStopFillSkipReason reason,
                                          std::optional<std::int64_t> deltaMs,
                                          const std::string& context);

    // --- System track measurements ------------------------------------------------------------
    void updateAcceptedSystemTrackMeasurements(
        const platform::audio::AudioBufferList& list,
        const platform::audio::AudioStreamBasicDescription& format, std::int64_t frameCount,
        std::int64_t acceptedAtMs);
    void submitPairedSystemSyncEvidence(const platform::audio::AudioBufferList& list,
                                        const platform::audio::AudioStreamBasicDescription& format,
                                        std::int64_t frameCount,
                                        const platform::media::MediaTime& writerPTS);

    // --- System-audio path: initial tap launch, callback admission, append ---------------------
    // The initial tap's outcome as its job reports it: success, or the error's message.
    using SystemTapStartResult = std::expected<void, std::string>;
    struct SelectedInputCaptureInfo {
        std::string transport;
        std::optional<double> nominalSampleRate;
    };
    // What the registration of a tap hands to its callbacks.
    struct SystemTapRegistration {
        AudioIngressGeneration ingressGeneration;
        std::shared_ptr<SystemAudioCallbackBufferPool> pool;
    };
    // One admitted callback on its way to the state queue, stored in the record of its ingress
    // permit's slot (at most one pending permit per slot), so that the work item that carries it
    // holds only the recorder and the slot index and the callback allocates nothing.
    struct SystemCallbackHandOver {
        std::shared_ptr<SystemAudioCallbackBufferPool> pool;
        SystemAudioCallbackBufferSlot* slot = nullptr;
        std::optional<AudioIngressPermit> permit;
        SystemAudioTapGeneration generation{0};
    };
    static constexpr std::int64_t kSystemIngressCapacity = 8;
    static constexpr std::uint32_t kSystemCallbackFrameCapacity = 8192;
    // A system buffer that passed admission, in the canonical format, with its times.
    struct AdmittedSystemTapBuffer {
        SystemAudioTapGeneration generation{0};
        SystemAudioFrameGenerationDisposition disposition =
            SystemAudioFrameGenerationDisposition::stale;
        std::int64_t acceptedAtMs = 0;
        bool admittedBeforeStopFence = false;
        std::shared_ptr<platform::audio::PCMBuffer> buffer;
        std::int64_t frameCount = 0;
        std::int32_t timescale = 0;
        platform::media::MediaTime samplePTS;
        AudioClockTicks originalHostPTS;
        platform::media::MediaTime hostNow;
        platform::audio::AudioStreamBasicDescription streamDescription;
    };

    void launchInitialSystemAudioTap(bool revalidateRoute);
    void runInitialSystemTapJob(bool revalidateRoute);
    std::optional<SystemTapRegistration> registerInitialSystemTap(
        const std::shared_ptr<CaptureSystemTap>& tap);
    bool admitInitialSystemStart(SystemAudioTapGeneration generation);
    bool admitInitialSystemPhysicalStart(SystemAudioTapGeneration generation);
    void scheduleInitialSystemWorkDeadline(SystemAudioTapGeneration generation);
    void scheduleInitialSystemPhysicalStartDeadline(SystemAudioTapGeneration generation);
    void finishUnregisteredInitialSystemTap();
    void completeInitialSystemAudioStart(std::shared_ptr<CaptureSystemTap> tap,
                                         SystemTapStartResult result);
    std::optional<SystemTapFrameAdapter> makeSystemTapFrameAdapter(
        const platform::audio::AudioStreamBasicDescription& description);
    SelectedInputCaptureInfo selectedInputCaptureInfo() const;
    static std::string fourCC(std::uint32_t code);
    void resumeDeferredMicRecoveryAfterSystemHAL();

    // Runs on the tap's callback queue; touches only the ingress, the pool, the rejection
    // counter and the hand-over record of its permit's slot.
    void admitSystemTapBuffer(const platform::audio::AudioBufferList* list,
                              const platform::audio::AudioTimeStamp& timestamp,
                              SystemAudioTapGeneration generation,
                              const AudioIngressGeneration& ingressGeneration,
                              const std::shared_ptr<SystemAudioCallbackBufferPool>& callbackPool);
    void handOverSystemTapBuffer(std::int64_t handOverIndex);
    void drainSystemCallbackRejections();
    void appendSystemTapBuffer(const platform::audio::AudioBufferList& list,
                               const platform::audio::AudioTimeStamp& timestamp,
                               SystemAudioTapGeneration generation,
                               std::optional<std::int64_t> acceptedAtMsOverride,
                               bool admittedBeforeStopFence,
                               std::optional<std::uint64_t> frameSequence);
    void appendAdmittedSystemTapBuffer(AdmittedSystemTapBuffer admitted);
    std::optional<platform::media::SampleBuffer> makeSystemTapSampleBuffer(
        const platform::audio::PCMBuffer& buffer, std::int64_t frameCount, std::int32_t timescale,
        const platform::media::MediaTime& writerPTS);

    // --- System-audio route recovery and replacement taps ------------------------------------
    void executeSystemRecoveryCommands(const SystemAudioRouteRecoveryCommands& commands);
    // Runs one step of the route-recovery policy and carries out what it answers.
    void stepSystemRecovery(
        const std::function<SystemAudioRouteRecoveryCommands(SystemAudioRouteRecoveryPolicy&)>&
            step);
    void scheduleSystemRecovery(const SystemRecoveryDeadlineKey& key, std::int64_t atMs,
                                std::function<void()> work);
    void cancelSystemRecoveryDeadlines();
    void cancelSystemCaptureDeadlines(const std::set<SystemAudioTapGeneration>& preserving);
    // A heartbeat stalled longer than the watchdog gap: the computer slept. True when so.
    bool noteResumeIfHeartbeatStalled(std::int64_t now);
    bool isSystemRecoveryCandidate(SystemAudioTapGeneration generation) const;
    void beginSystemTapReplacement(const SystemAudioReplacementRequest& request);
    void launchSystemTapReplacement(const SystemAudioReplacementRequest& request);
    void finishSystemHALWork(SystemAudioTapGeneration generation);
    void failSystemTapReplacement(SystemAudioTapGeneration generation,
                                  SystemAudioReplacementFailure failure);
    void handleSystemRecoveryTimeout(SystemAudioTapGeneration generation,
                                     SystemAudioReplacementFailure failure);
    void runSystemTapReplacementJob(const SystemAudioReplacementRequest& request);
    void acceptPreparedSystemTap(std::shared_ptr<CaptureSystemTap> tap,
                                 const SystemAudioReplacementRequest& request);
    void runSystemTapReplacementStart(std::shared_ptr<CaptureSystemTap> tap,
                                      SystemAudioTapGeneration generation,
                                      SystemTapRegistration registration);
    bool admitReplacementSystemStart(SystemAudioTapGeneration generation);
    bool admitReplacementPhysicalStart(SystemAudioTapGeneration generation);
    void replacementSystemStartThrew(SystemAudioTapGeneration generation);
    void replacementSystemStartReturned(const std::shared_ptr<CaptureSystemTap>& tap,
                                        SystemAudioTapGeneration generation);
    void handleReplacementSystemPhysicalStartDeadline(SystemAudioTapGeneration generation);
    std::int64_t systemRecoveryLatencyMs() const;
    // Hands a different default output to the route recovery; false when the output could not
    // be read or the route is not followed now.
    bool handleOutputRouteChange(std::optional<std::int64_t> observedAtMs,
                                 bool replayingDeferredEdge, bool refreshMicAuthority);
    // Replays an output change held back while microphone HAL work ran, once that work ended.
    void resumeDeferredSystemRecoveryAfterMicHAL();
    void advancePairedSourceSyncRouteGeneration();

    std::array<SystemCallbackHandOver, kSystemIngressCapacity> systemCallbackHandOvers;
    std::int64_t systemFramesLogged = 0;

    // --- Levels -------------------------------------------------------------------------------
public:
    static AudioBufferLevels computeLevels(const platform::audio::PCMBuffer& buffer);

private:
    void log(std::string_view line) const;

    // 1. Identity and start.
    const std::filesystem::path output;
    const std::filesystem::path statusPath;
    const bool includeMic;
    const std::int64_t startMarkerAtMs;
    const std::string markerKind;
    const CaptureDriver captureDriver;
    const std::optional<std::string> callBundleID;
    std::optional<MicInputSelection> micSelection;
    platform::Dispatcher& dispatcher;
    const DiagnosticLineWriter logWriter;
    const AssetWriterFactory writerFactory;

    // 2. Queues, groups and coordinators.
    std::shared_ptr<platform::DispatchQueue> queue;
    std::shared_ptr<platform::DispatchQueue> systemCallbackQueue;
    std::shared_ptr<platform::DispatchQueue> micWorkQueue;
    std::shared_ptr<platform::DispatchQueue> micAuthorityReadQueue;
    std::shared_ptr<platform::DispatchQueue> systemWorkQueue;
    std::shared_ptr<platform::DispatchQueue> utilityQueue;  // the output-activity probe
    platform::DispatchGroup micLifecycleGroup;
    platform::DispatchGroup systemLifecycleGroup;
    std::unique_ptr<CoreAudioHALStartSerializer> coreAudioHALStartSerializer;
    MicHALStartCoordinator micHALStartCoordinator{1200};
    CoreAudioStartupCoordinator coreAudioStartupCoordinator{5000};
    SystemAudioHALWorkLedger systemHALWorkLedger{2};
    SystemAudioWriterSlotArbiter systemWriterSlotArbiter;
    std::unique_ptr<PairedSourceSyncEvidenceAdapter> pairedSourceSyncEvidence;
    std::unique_ptr<TypedAudioIngress> micIngress;
    std::unique_ptr<TypedAudioIngress> systemIngress;
    CoalescedSystemCallbackRejections systemCallbackRejections;
    EncoderBackpressureGate micBackpressure{50};
    EncoderBackpressureGate systemBackpressure{50};
    EncoderBackpressureGate systemMuxBackpressure{50};
    RecorderCoreState coreState;

    // 3. Microphone authority and candidates.
    std::int64_t micRouteGeneration = 0;
    std::optional<MicInputSelection> micDesiredSelection;
    bool micAuthorityReadInFlight = false;
    bool micAuthorityReadDirty = false;
    std::optional<MicInputAuthorityObservationTrigger> micAuthorityPendingTrigger;
    std::optional<std::int64_t> micAuthorityRecoveryBaselineAcceptedFrames;
    std::optional<AudioIngressGeneration> legacyMicIngressGeneration;
    MicPhysicalRouteRecoveryPolicy micPhysicalRouteRecovery;
    MicTargetConfigurationStability micTargetConfigurationStability;
    std::optional<SourceTransactionGeneration> releasedStaleMicIncumbentForTransaction;
    std::optional<SourceTransactionGeneration> micCandidateStabilityWakeGeneration;
    // An incumbent's ingress generation suspended for a transaction's retry.
    struct SuspendedMicIngress {
        SourceTransactionGeneration transaction;
        AudioIngressGeneration ingress;
    };
    std::optional<SuspendedMicIngress> suspendedMicIngressForTransaction;

    // 4. Microphone HAL start and recovery.
    bool micStartupHALTimeoutPending = false;
    bool micPhysicalHALWorkInFlight = false;
    bool micRecoveryDeferredForSystemHAL = false;
    std::set<std::int64_t> micPhysicalStartInFlightGenerations;
    bool micRestartPending = false;
    bool micRecoveryWorkerEnqueued = false;
    MicConfigurationChangeProbeWindow micConfigurationProbeWindow;
    MicEngineGeneration micEngineGeneration;
    bool micInputRetainedForPhysicalRouteRearm = false;
    MicRecoveryRearmPolicy micRecoveryRearm;
    bool micRecoveryRearmEnabled = true;
    std::int64_t micRecoveryRearmScheduledAtFrames = 0;
    std::int64_t exhaustedSourceRetries = 0;
    std::optional<std::string> micLastErrorCode;

    // 5. Writer.
    std::unique_ptr<platform::media::AssetWriter> writer;
    platform::media::AssetWriterInput* systemInput = nullptr;
    platform::media::AssetWriterInput* micInput = nullptr;
    bool sessionStarted = false;
    std::optional<std::int64_t> captureStartedAtMs;
    std::optional<platform::media::MediaTime> sessionStartPTS;
    std::optional<platform::media::MediaTime> sessionReferencePTS;
    std::optional<platform::media::MediaTime> firstPersistedMediaPTS;
    std::optional<std::int64_t> encoderAcceptedAtMs;

    // 6. Formats.
    std::optional<platform::media::FormatDescription> systemFormatDescription;
    std::optional<platform::audio::AudioStreamBasicDescription> systemStreamDescription;
    std::optional<platform::audio::AudioFormat> systemAudioFormat;
    std::optional<platform::audio::AudioFormat> micCanonicalFormat;
    std::optional<platform::media::FormatDescription> micFormatDescription;
    std::shared_ptr<platform::audio::AudioConverter> micConverter;
    std::optional<double> micInputHardwareSampleRate;
    std::optional<std::uint32_t> micInputHardwareChannelCount;

    // 7. System tap instances.
    std::map<SystemAudioTapGeneration, std::shared_ptr<CaptureSystemTap>> systemTaps;
    std::map<SystemAudioTapGeneration, std::shared_ptr<SystemAudioCallbackBufferPool>>
        systemCallbackBufferPools;
    std::map<SystemAudioTapGeneration, AudioIngressGeneration> systemIngressGenerations;
    std::set<SystemAudioTapGeneration> systemCancellationTombstones;
    std::set<SystemAudioTapGeneration> systemStopScheduledGenerations;
    std::set<SystemAudioTapGeneration> systemHALGroupGenerations;
    std::set<SystemAudioTapGeneration> systemStartOperationInFlightGenerations;
    std::set<SystemAudioTapGeneration> systemPhysicalStartInFlightGenerations;
    std::set<SystemAudioTapGeneration> systemWriterProvenGenerations;
    std::set<SystemAudioTapGeneration> systemCadenceProofRequiredGenerations;
    std::optional<SystemAudioTapGeneration> systemCadenceRejectedGeneration;
    std::map<SystemAudioTapGeneration, SystemTapFrameAdapter> systemTapFrameAdapters;
    std::map<SystemAudioTapGeneration, SystemAudioCadencePipeline> systemCadencePipelines;
    std::uint64_t systemFrameSequence = 0;
    std::int64_t systemOverlapTrimEvents = 0;
    std::int64_t systemOverlapTrimFrames = 0;
    double systemOverlapExactFrameSum = 0;
    double systemOverlapExactFrameMax = 0;
    std::int64_t systemOverlapSubFrameSkipped = 0;
    double systemOverlapSkippedFrameSum = 0;
    double systemOverlapSkippedFrameMax = 0;
    std::int64_t systemTrimLogAtCallbacks = 0;

    // 8. System route and recovery.
    std::int64_t systemRouteSequence = 0;
    std::optional<std::int64_t> systemRouteEventMonotonicMs;
    std::optional<std::int64_t> systemLastRouteEventMonotonicMs;
    std::optional<std::int64_t> systemDeferredRouteEventAtMs;
    std::optional<std::int64_t> systemRecoveryStartedAtMs;
    std::optional<SystemAudioRecoveryTrigger> systemRecoveryTrigger;
    std::int64_t systemRecoveryLastAttempt = 0;
    std::optional<std::int64_t> systemStartReturnedAtMs;
    bool initialSystemHALWorkInFlight = false;
    std::optional<std::string> systemLastErrorCode;
    bool systemStartupBoundedWithoutAttempt = false;
    SystemAudioRouteIdentityState systemRouteIdentity;
    bool systemRecoveryRefusedByHALGate = false;
    std::int64_t pairedSourceSyncRouteGeneration = 1;

    // 9. Microphone engine.
    std::shared_ptr<SelfHealingMicHALInput> micHALInput;
    bool micTapInstalled = false;
    bool micVoiceProcessingGainActive = false;
    bool micWarmupActive = false;
    std::int64_t micWarmupFrames = 0;
    float micWarmupMaxRMS = -120.0f;

    // 10. Echo-cancellation evidence.
    EchoCancellationEpochLedger echoCancellationEpochs;
    MicEchoCancellationDecision currentEchoCancellationDecision{
        false, MicEchoCancellationReason::outputMonitoringUnavailable};
    AudioInputTransport currentOutputTransport = AudioInputTransport::unknown;
    std::optional<platform::media::MediaTime> echoCancellationFirstPersistedMicPTS;
    std::optional<platform::media::MediaTime> echoCancellationFirstPersistedSystemPTS;

    // 11. Timeline and mux.
    std::optional<platform::media::MediaTime> nextExpectedMicPTS;
    std::optional<platform::media::MediaTime> nextExpectedSystemPTS;
    MicMuxProgressState micMuxProgress;
    SystemMuxProgressState systemMuxProgress;
    platform::media::MediaTime micPresentationOffset = platform::media::MediaTime::zero();
    platform::media::MediaTime systemPresentationOffset = platform::media::MediaTime::zero();
    SyntheticMuxDuration systemSyntheticMux;
    std::int64_t excludedTimelineDurationMs = 0;
    std::int64_t preservedSparseTimelineMs = 0;
    bool wakeSharedOffsetApplied = false;
    std::optional<std::int64_t> wakeSharedOffsetEstablishedAtMonotonicMs;
    std::optional<platform::media::MediaTime> wakeSharedOffsetEstablishedPTS;
    std::optional<std::int64_t> wakePreBoundaryFrameEndMonotonicAtMs;
    bool micPendingCommonGapArrival = false;
    bool systemPendingCommonGapArrival = false;
    std::optional<std::int64_t> commonGapEstablishedAtMonotonicMs;
    std::optional<platform::media::MediaTime> commonGapEstablishedPTS;
    SystemSourceAppendFence systemSourceAppendFence;

    // 12. Wake, suspend and lid.
    std::int64_t wakeSequence = 0;
    std::int64_t fullWakeSequence = 0;
    std::optional<std::int64_t> lastWakeAtMs;
    std::optional<std::int64_t> lastWakeMonotonicAtMs;
    bool micPendingWakeReanchor = false;
    bool systemPendingWakeReanchor = false;
    std::optional<platform::media::MediaTime> wakeReferencePTS;
    RecorderSuspendFence suspendFence;
    LidClosedSleepHold lidSleepHold;

    // 13. Levels, counters and logging budgets.
    float micRMSDb = -120.0f;
    float micPeakDb = -120.0f;
    float systemRMSDb = -120.0f;
    float systemPeakDb = -120.0f;
    double lastSystemLevelAt = 0;  // wall-clock seconds
    AudioSignalEvidenceAccumulator micSignalEvidence;
    AudioSignalEvidenceAccumulator systemSignalEvidence;
    AudioSourcePipelineCounters micPipelineCounters;
    AudioSourcePipelineCounters systemPipelineCounters;
    std::int64_t micTimingWarningsLogged = 0;
    std::int64_t systemTimingWarningsLogged = 0;
    bool systemStopFillSkipLogged = false;
    std::int64_t systemSilenceLogged = 0;
    bool systemOutputActivityStartupProbed = false;

    // 14. Frame times (monotonic ms).
    std::optional<std::int64_t> micFirstFrameMonotonicAtMs;
    std::optional<std::int64_t> micLastFrameMonotonicAtMs;
    std::optional<std::int64_t> micLastAcceptedFrameEndMonotonicAtMs;
    std::optional<std::int64_t> systemFirstFrameMonotonicAtMs;
    std::optional<std::int64_t> systemLastAcceptedFrameEndMonotonicAtMs;
    std::optional<std::int64_t> systemLastAcceptedFrameMonotonicAtMs;
    std::optional<std::int64_t> lastHeartbeatMonotonicAtMs;
    std::optional<std::int64_t> lastStatusHeartbeatMonotonicAtMs;

    // 15. Stop and finalization.
    std::optional<std::int64_t> captureStoppedAtMs;
    std::optional<std::int64_t> captureStoppedMonotonicAtMs;
    std::optional<std::int64_t> finalizationSourcesFencedAtMs;
    std::optional<std::int64_t> finalizationInputsFinishedAtMs;
    std::optional<std::int64_t> finalizationWriterFinishedAtMs;
    std::optional<std::int64_t> finalizationNativeFinalizedAtMs;
    std::optional<NativeFinalizationCompositionOutcome> finalizationCompositionOutcome;
    FirstNativeRecordingFailure recordingFailure;

    // 16. Timers and deadlines.
    std::unique_ptr<platform::TimerSource> heartbeatTimer;
    std::unordered_map<LifecycleDeadlineKey, std::shared_ptr<CaptureDeadlineCancellation>>
        lifecycleDeadlines;

    // --- Microphone path: engine set-up, HAL start, conversion and append, silence and mux,
    // --- echo-cancellation epochs and the output-route listener --------------------------------
    friend class SystemAudioRecorderMicTestAccess;

    // What a microphone set-up built, carried from the work queue to the commit on `queue`.
    // Exactly one of `engine` and `halInput` is set.
    struct PreparedMicEngine {
        MicInputSelection selection;
        std::shared_ptr<platform::audio::AudioEngine> engine;
        std::shared_ptr<SelfHealingMicHALInput> halInput;
        std::shared_ptr<platform::audio::AudioConverter> converter;
        double inputSampleRate = 0;
        std::uint32_t inputChannelCount = 0;
        MicEchoCancellationDecision echoCancellation;
    };
    // A microphone engine taken out of the recorder, to be stopped off the state queue.
    struct DetachedMicEngine {
        std::shared_ptr<platform::audio::AudioEngine> engine;
        std::shared_ptr<SelfHealingMicHALInput> halInput;
        std::optional<std::uint64_t> observer;
        bool tapInstalled = false;
    };
    struct EchoCancellationObservation {
        EchoCancellationEpochTransition transition;
        MicEchoCancellationDecision effective;
        std::int64_t mediaMs = 0;
    };
    // Who writes a microphone buffer: the capture path (real frames and gap silence) or the mux
    // (synthetic silence while the microphone lags).
    enum class MicSampleAppendOwner { capture, mux };

    // Engine set-up and start (SystemAudioRecorderMicEngine.cpp). Set-up runs on the microphone
    // work queue, the start on the HAL start serializer's queue; both throw.
    void setupMicEngine(std::int64_t halGeneration, std::int64_t routeGeneration,
                        std::optional<std::int64_t> recoveryGeneration,
                        const std::optional<std::string>& expectedDeviceUID);
    bool commitPreparedMicEngine(const PreparedMicEngine& prepared, std::int64_t halGeneration,
                                 std::int64_t routeGeneration,
                                 std::optional<std::int64_t> recoveryGeneration,
                                 AudioInputTransport outputTransport);
    std::string startMicEngine(std::int64_t halGeneration, std::int64_t attempt,
                               std::int64_t routeGeneration,
                               const std::function<bool()>& onPhysicalStartEntered);
    std::string startMicHALInput(const std::shared_ptr<SelfHealingMicHALInput>& input,
                                 std::int64_t engineGeneration, std::int64_t halGeneration,
                                 std::int64_t attempt, std::int64_t routeGeneration,
                                 const std::function<bool()>& onPhysicalStartEntered);
    MicSamplesHandler makeMicCallback(std::int64_t halGeneration, std::int64_t routeGeneration,
                                      std::int64_t engineGeneration);
    MicConfigurationChangeHandler makeMicConfigurationChangeHandler(std::int64_t engineGeneration,
                                                                    std::int64_t halGeneration,
                                                                    std::int64_t routeGeneration);
    void logMicEngineFormatLine(bool hal, std::int64_t halGeneration, std::int64_t attempt,
                                std::int64_t routeGeneration,
                                const std::optional<platform::audio::AudioFormat>& hardware,
                                const std::optional<platform::audio::AudioFormat>& node);
    void followMicVoiceProcessingMode(const std::string& trigger);
    void refreshMicVoiceProcessingMode(const std::string& trigger);
    void stopMicVoiceProcessingModeMonitoring();
    DetachedMicEngine detachMicEngineState(bool clearFormats);
    static void stopDetachedMicEngine(const DetachedMicEngine& detached);
    // Stops a detached engine through the driver's stop hook, on the calling queue.
    void stopDetachedMicEngineThroughDriver(const DetachedMicEngine& detached) const;

    // HAL start (SystemAudioRecorderMicHALStart.cpp).
    void launchInitialMicHALStart();
    void scheduleMicHALStart(const MicHALStartRequest& request,
                             const std::optional<MicRecoveryAttempt>& recoveryAttempt);
    void executeMicHALStart(const MicHALStartRequest& request,
                            const std::optional<MicRecoveryAttempt>& recoveryAttempt);
    bool enterMicPhysicalStart(const MicHALStartRequest& request);
    void handleMicHALStartDeadline(std::int64_t generation, std::int64_t nowMs);
    void completeMicHALStartFailure(const MicHALStartRequest& request,
                                    const std::optional<MicRecoveryAttempt>& recoveryAttempt,
                                    MicStartupFailureStage stage, std::exception_ptr error);
    void scheduleMicAcceptedFrameDeadline(const MicHALStartRequest& request,
                                          const std::optional<MicRecoveryAttempt>& recoveryAttempt);
    std::int64_t micHALStartBudgetMs() const;

    // Configuration changes of the running microphone
    // (SystemAudioRecorderMicConfiguration.cpp). The entry may be called on any thread.
    void handleMicEngineConfigurationChange(std::int64_t engineGeneration,
                                            std::int64_t halGeneration,
                                            std::int64_t routeGeneration);
    void observeMicEngineConfigurationChange(std::int64_t engineGeneration,
                                             std::int64_t halGeneration,
                                             std::int64_t routeGeneration);
    void scheduleMicConfigurationProbe(double afterSeconds);
    void runMicConfigurationProbe();
    void continueMicConfigurationProbe(std::int64_t atMs);

    // Recovery episodes (SystemAudioRecorderMicRecovery.cpp).
    bool beginMicRecoveryEpisode(
        double retryDelay, bool isRouteRearm,
        std::optional<std::int64_t> startedAtMs = std::nullopt,
        std::optional<std::int64_t> physicalRouteGeneration = std::nullopt);
    void beginMicStartupRecovery(MicStartupFailureStage stage);
    void scheduleMicRecoveryAfterLateInitialReturn();
    std::optional<DetachedMicEngine> handleMicRecoveryFailure(const std::string& code,
                                                              std::int64_t expectedGeneration);
    void scheduleMicRecoveryAttempt(double afterSeconds);
    void enqueueMicRecoveryWorker();
    void performMicRecoveryAttempt();
    void exhaustMicRecovery(const std::string& code);

    // Rearm after the microphone was given up with its writer input kept
    // (SystemAudioRecorderMicRearm.cpp).
    void scheduleMicRecoveryRearm();
    void fireMicRecoveryRearm();

    // Conversion and append (SystemAudioRecorderMicAppend.cpp).
    bool appendMicBuffer(const platform::audio::PCMBuffer& buffer,
                         const platform::audio::AudioTime& time,
                         std::optional<platform::media::MediaTime> rawPTSOverride,
                         std::optional<std::int64_t> acceptedAtMsOverride,
                         std::shared_ptr<platform::audio::AudioConverter> converterOverride,
                         bool allowUnavailableForCandidate, bool candidateProof);
    std::shared_ptr<platform::audio::PCMBuffer> convertMicBufferToCanonical(
        const platform::audio::PCMBuffer& buffer,
        const std::shared_ptr<platform::audio::AudioConverter>& converterOverride);
    bool ensureMicConverter(const platform::audio::AudioFormat& format);
    bool appendCanonicalMicBuffer(const platform::audio::PCMBuffer& buffer,
                                  const platform::media::MediaTime& at, MicSampleAppendOwner owner);
    std::optional<platform::media::SampleBuffer> makeMicSampleBuffer(
        const platform::audio::PCMBuffer& buffer, const platform::media::MediaTime& pts) const;
    void submitPairedMicrophoneSyncEvidence(const platform::audio::PCMBuffer& buffer,
                                            const platform::media::MediaTime& writerPTS);
    bool resolveDeferredMicRecoveryAfterFrames();
    bool admitMicFrameGapRecoveryIfNeeded(std::int64_t atMs);

    // Gap reconciliation of microphone frames (SystemAudioRecorderMicGaps.cpp).
    std::optional<platform::media::MediaTime> reconcileMicGap(
        const platform::media::MediaTime& rawPTS, std::int64_t acceptedAtMs);
    std::optional<platform::media::MediaTime> reconcileMicMuxAfterAlternateTimeline(
        std::optional<platform::media::MediaTime> pts);

    // Microphone silence and mux (SystemAudioRecorderMicSilence.cpp).
    bool appendMicSilence(const platform::media::MediaTime& duration,
                          const platform::media::MediaTime& at);
    std::optional<platform::media::MediaTime> appendMicMuxTailSilence(
        const platform::media::MediaTime& duration, const platform::media::MediaTime& at);
    void advanceMicMuxForSystemOnlyOutageIfNeeded(std::optional<platform::media::MediaTime> to);
    bool canAttemptMicContainerMaintenanceAppend();

    // Echo-cancellation epochs and the output-route listener
    // (SystemAudioRecorderEchoCancellation.cpp).
    EchoCancellationObservation observeEchoCancellationDecision(
        const MicEchoCancellationDecision& decision);
    void refreshEchoCancellationForCurrentRoutes();
    // The media position of an epoch boundary (also the closing cursor of the status file and
    // of the finalization): each track measured from its first persisted audio, the system
    // track advancing by real audio or by the silence of a microphone-only recording.
    std::int64_t echoCancellationMediaCursorMs(EchoCancellationMediaBoundary boundary) const;
    void logEchoCancellationEpoch(const EchoCancellationObservation& observation);
    void startOutputRouteMonitoring();
    void stopOutputRouteMonitoring();
    // A listener of the system object's `address`, run on the recorder queue while the recorder
    // lives; kept in `slot` when the hardware takes it. Returns the hardware's status (unspecified
    // error without hardware). Removal forgets the slot's listener, if any.
    platform::audio::OSStatus addSystemObjectListener(
        const platform::audio::AudioObjectPropertyAddress& address,
        std::function<void(SystemAudioRecorder&)> onChange,
        platform::audio::AudioObjectPropertyListenerBlock& slot);
    void removeSystemObjectListener(const platform::audio::AudioObjectPropertyAddress& address,
                                    platform::audio::AudioObjectPropertyListenerBlock& slot);
    // The echo-cancellation step of an output route change (see `handleOutputRouteChange`):
    // the decision for the current pair of routes and its epoch.
    void followOutputRouteForEchoCancellation();

    std::shared_ptr<platform::audio::AudioEngine> micEngine;
    std::optional<std::uint64_t> micObserver;
    platform::audio::AudioObjectPropertyAddress micStreamConfigurationAddress{
        platform::audio::kAudioDevicePropertyStreamConfiguration,
        platform::audio::kAudioObjectPropertyScopeInput, 0};
    std::optional<std::pair<AudioObjectID, platform::audio::AudioObjectPropertyListenerBlock>>
        micStreamConfigurationListener;
    platform::audio::AudioObjectPropertyAddress defaultOutputAddress{
        platform::audio::kAudioHardwarePropertyDefaultOutputDevice,
        platform::audio::kAudioObjectPropertyScopeGlobal,
        platform::audio::kAudioObjectPropertyElementMain};
    platform::audio::AudioObjectPropertyListenerBlock defaultOutputListener;
    std::int64_t micFramesLogged = 0;
    std::int64_t micSilenceLogged = 0;
    std::int64_t micMuxAllocationWarningsLogged = 0;

    // --- Microphone input authority reads and source candidates ------------------------------
    friend class MicSourceCandidateCallbackBridge;
    friend class SystemAudioRecorderCandidateTestAccess;

    // How often the stable point of a waiting transaction moved, reported in one summary line.
    struct MicCandidateStabilitySummary {
        SourceTransactionGeneration transaction;
        std::int64_t latestConfigurationGeneration = 0;
        std::int64_t resourceConfigurationEdges = 0;
        std::int64_t stableAtMs = 0;
        std::int64_t coalescedMoves = 0;
    };

    // Authority reads (SystemAudioRecorderMicAuthority.cpp).
    void requestMicInputAuthorityRefresh(MicInputAuthorityObservationTrigger trigger);
    void launchMicInputAuthorityRead();
    void handleMicInputAuthorityAnswer(std::optional<ResolvedMicInputAuthority> answer,
                                       std::optional<std::int64_t> baseline,
                                       MicInputAuthorityObservationTrigger trigger,
                                       std::int64_t requestGeneration);

    // Transactions, attempts and candidate start (SystemAudioRecorderMicCandidates.cpp).
    void noteMicTargetConfigurationChange(const std::shared_ptr<MicSourceCandidate>& candidate);
    void drainMicCandidateConfiguration(const std::shared_ptr<MicSourceCandidate>& candidate);
    void executeMicSourceTransactionDecision(const SourceTransactionDecision& decision,
                                             const MicInputSelection& selection,
                                             std::int64_t authorityGeneration);
    void transferLegacyMicRecoveryOwnershipToSourceTransaction();
    void endMicRecoveryEpisodeForSourceTransaction();
    void restoreSuspendedMicIncumbent();
    void beginMicSourceCandidate(const CandidateSourceTransaction& transaction,
                                 const MicInputSelection& selection,
                                 std::int64_t authorityGeneration);
    void prepareAndStartMicSourceCandidate(const CandidateSourceTransaction& transaction,
                                           const AudioIngressGeneration& ingressGeneration,
                                           const MicInputSelection& selection,
                                           std::int64_t authorityGeneration);
    bool isMicSourceCandidateCurrent(const std::shared_ptr<MicSourceCandidate>& candidate) const;
    std::string micIncumbentStateName(std::int64_t atMs) const;
    void stopMicSourceCandidate(const std::shared_ptr<MicSourceCandidate>& candidate) const;
    // The stop's candidates: taken out during the teardown, released once the microphone work
    // settled, each as its own job on the microphone work queue.
    std::vector<std::shared_ptr<MicSourceCandidate>> takeMicSourceCandidatesForStop();
    void releaseMicSourceCandidatesAfterStop(
        std::vector<std::shared_ptr<MicSourceCandidate>> candidates);

    // Candidate audio, proof and stability (SystemAudioRecorderMicCandidateProof.cpp).
    void handleMicSourceCandidateCallback(
        const std::shared_ptr<MicSourceCandidate>& candidate,
        const platform::audio::PCMBuffer& buffer, const platform::audio::AudioTime& time,
        const MicSourceCandidate::CallbackConfigurationSnapshot& callbackConfiguration,
        std::int64_t callbackObservedAtMs);
    std::shared_ptr<platform::audio::AudioConverter> converterForMicSourceCandidate(
        const std::shared_ptr<MicSourceCandidate>& candidate,
        const platform::audio::AudioFormat& inputFormat);
    void scheduleMicCandidateStabilityWake(const CandidateSourceTransaction& transaction,
                                           std::int64_t nowMs);
    void handleMicCandidateStabilityWake(SourceTransactionGeneration generation);
    void noteMicCandidateStabilityMove(const CandidateSourceTransaction& transaction,
                                       std::int64_t stableAtMs);
    void retireAndAbsorbMicCandidateConfiguration(
        const std::shared_ptr<MicSourceCandidate>& candidate,
        SourceTransactionGeneration generation);
    void emitMicCandidateStabilitySummary(SourceTransactionGeneration generation,
                                          const std::string& outcome, std::int64_t nowMs);

    // Promotion and the stale incumbent (SystemAudioRecorderMicCandidatePromotion.cpp).
    void promoteMicSourceCandidate(const std::shared_ptr<MicSourceCandidate>& candidate);
    bool releaseStaleMicIncumbentBeforeCandidateRetryIfNeeded(
        const CandidateSourceTransaction& transaction);

    // Failure, retry, discard and configuration restart
    // (SystemAudioRecorderMicCandidateFailure.cpp).
    std::shared_ptr<MicSourceCandidate> retireRegisteredMicCandidate(
        SourceTransactionGeneration generation);
    void failMicSourceCandidateAttempt(SourceTransactionGeneration generation,
                                       const std::string& reason, bool terminal);
    void retryMicSourceCandidate(SourceTransactionGeneration generation);
    void discardMicSourceCandidate(SourceTransactionGeneration generation);
    void restartMicSourceCandidateAfterConfiguration(
        const std::shared_ptr<MicSourceCandidate>& candidate,
        const MicSourceCandidate::CallbackConfigurationSnapshot& configuration);
    void armMicCandidateProofWindow(SourceTransactionGeneration generation, std::int64_t nowMs,
                                    const std::string& reason);

    std::shared_ptr<MicSourceCandidate> micAuthorityCandidate;
    std::shared_ptr<MicSourceCandidate> activePromotedMicCandidate;
    std::optional<MicCandidateStabilitySummary> micCandidateStabilitySummary;

    // --- Start, stop and finalization ---------------------------------------------------------
public:
    // Mixes the finished two-track file down in place (the mixdown with the offline echo
    // cancellation unless replaced): the arguments of
    // `AudioMixdown::mixDownMultiTrackOutputIfNeeded` without its services.
    using MixdownRunner = std::function<AudioMixdownResult(
        const std::filesystem::path& output, const std::vector<EchoCancellationEpoch>& epochs,
        std::optional<double> expectedCaptureDurationSeconds, double preservedSparseSeconds,
        const std::optional<AudioMixdownSourcePlan>& sourcePlan,
        FinalizationCommitFence* commitFence, const AudioMixdown::Logger& logger,
        std::stop_token stop)>;
    // The bound of writer finish plus mixdown.
    static constexpr std::int64_t finalizationTimeoutMs = 480000;
    // Each of the stop's three waits (tap stops, system ingress drain, microphone work).
    static constexpr std::int64_t stopCleanupWaitMs = 750;

private:
    struct StopInstant {
        std::int64_t wallAtMs = 0;
        std::int64_t monotonicAtMs = 0;
    };
    struct StopJoinWaiter {
        RecorderStopToken token;
        AsyncTask<std::monostate>::Completer continuation;
    };
    struct NativeArtifactFinalizationResult {
        std::optional<NativeRecordingFailure> failure;
        std::optional<NativeFinalizationCompositionOutcome> compositionOutcome;
        bool writerFinished = false;
    };
    // The writer as the finalization's time-out sees it. The platform writer is not safe to use
    // from two threads at once, so finishing and cancelling take `lock`; a cancel that finds the
    // finish under way leaves it to complete.
    class WriterFinalizationCancellation {
    public:
        explicit WriterFinalizationCancellation(platform::media::AssetWriter* writer)
            : writer_(writer) {}
        // Runs `body` with the writer while holding the lock.
        template <class F>
        auto withWriter(F&& body) {
            std::lock_guard guard(lock_);
            return body(writer_);
        }
        // Cancels the writing when the writer is writing and nobody else holds it.
        void cancelIfWriting();

    private:
        std::mutex lock_;
        platform::media::AssetWriter* const writer_;
    };

    // Start (on `taskQueue`).
    StartOutcome runStart();
    // Stop (on `taskQueue`); completes `done` when the stop it owns or joins has completed.
    void runStop(AsyncTask<std::monostate>::Completer done);
    void waitForStopCompletion(const RecorderStopToken& token,
                               AsyncTask<std::monostate>::Completer continuation);
    struct TeardownResult {
        DetachedMicEngine micEngine;
        // The registered and the promoted microphone candidate, taken out of the recorder.
        std::vector<std::shared_ptr<MicSourceCandidate>> micCandidates;
        StopInstant instant;
    };
    TeardownResult tearDownCapture(const RecorderStopToken& token);
    void freezeStopBoundary(const StopInstant& instant);
    void releaseDetachedMicEngine(DetachedMicEngine detached);
    void fillSystemSilenceToStopBoundary(const std::string& reason,
                                         std::int64_t targetMonotonicAtMs);
    void clearSystemAudioTapState();
    // Finalization (on `taskQueue`, after the stop boundary).
    void finalizeStop(const RecorderStopToken& token);
    NativeArtifactFinalizationResult finalizeNativeArtifact(
        const std::shared_ptr<WriterFinalizationCancellation>& writer,
        const std::vector<EchoCancellationEpoch>& epochs, FinalizationCommitFence* commitFence,
        const AsyncCancellation& cancellation, std::stop_token stop);
    NativeArtifactFinalizationResult finalizeWriterCompleteArtifact(
        const std::vector<EchoCancellationEpoch>& epochs, bool writerFinished,
        FinalizationCommitFence* commitFence, const AsyncCancellation& cancellation,
        std::stop_token stop);
    std::pair<std::optional<NativeRecordingFailure>, NativeFinalizationCompositionOutcome>
    mixDownMultiTrackOutputIfNeeded(const std::vector<EchoCancellationEpoch>& epochs,
                                    FinalizationCommitFence* commitFence, std::stop_token stop);
    recorder::MixdownSourcePlanStep mixdownInputs();
    static MixdownRunner defaultMixdownRunner();

    // Runs the start, stop and finalization bodies, which wait on other queues.
    std::shared_ptr<platform::DispatchQueue> taskQueue =
        dispatcher.makeConcurrentQueue("zelvarapp.recorder.tasks");
    std::vector<StopJoinWaiter> stopJoinWaiters;
    MixdownRunner mixdownRunner = defaultMixdownRunner();

    // --- Sleep, wake, suspend and lid boundaries (SystemAudioRecorderWake.cpp) -----------------
public:
    // SIGUSR1: reads both wake request files on the calling thread and applies them on `queue`,
    // waiting until that is done. Never call it on `queue`.
    void markWakeBoundaryFromRequestJournal();
    // SIGUSR2: the computer is about to sleep; raises the suspend fence on `queue`.
    void markSuspendBoundary();
    // The lid monitor's report; handled on `queue`.
    void clamshellStateChanged(bool lidClosed, bool lidClosingCausesSleep,
                               bool externalDisplayOnline);

private:
    friend class SystemAudioRecorderWakeTestAccess;

    // A boundary counts only while the recording runs: no stop claimed, session started.
    bool acceptsBoundary() const { return isRecordingOpen() && sessionStarted; }
    bool applyWakeBoundaryRequest(const WakeBoundaryRequest& request);
    bool applyFullWakeRequest(const FullWakeRequest& request);
    void engageSuspendFence();
    void expireSuspendFence(std::int64_t generation);
    void applyClamshellState(bool lidClosed, bool lidClosingCausesSleep,
                             bool externalDisplayOnline);
    void rearmSourcesAfterWake(const std::string& trigger);
    // The heartbeat's read of both files: refusals are reported once per file state, nothing
    // else is logged.
    void applyWakeRequestJournalsFromHeartbeat();

    // The refusal the heartbeat last reported for each file (its fingerprint); cleared when the
    // file reads again or goes away.
    std::optional<std::string> heartbeatWakeJournalRefusal;
    std::optional<std::string> heartbeatFullWakeJournalRefusal;

    // --- Input route monitoring, the HAL start gate's heal (SystemAudioRecorderInputRoute.cpp)
    // --- and slow retries of exhausted sources (SystemAudioRecorderHeartbeat.cpp) -------------
    friend class SystemAudioRecorderRouteTestAccess;

    void startInputRouteMonitoring();
    void stopInputRouteMonitoring();
    // A possible change of the default input, from the input listener, the start or the
    // heartbeat's route poll; false when the input route is not followed now or unreadable.
    bool handleInputRouteChange(std::optional<std::int64_t> observedAtMs,
                                MicInputAuthorityObservationTrigger authorityTrigger,
                                bool isPhysicalCallback);
    // The HAL start serializer accepts work again: restarts what its invalidation held back.
    void handleHALStartGateHealed();
    void scheduleExhaustedSourceRetryIfNeeded(std::int64_t atMs);
    void fireExhaustedSourceRetry();

    platform::audio::AudioObjectPropertyAddress defaultInputAddress{
        platform::audio::kAudioHardwarePropertyDefaultInputDevice,
        platform::audio::kAudioObjectPropertyScopeGlobal,
        platform::audio::kAudioObjectPropertyElementMain};
    platform::audio::AudioObjectPropertyListenerBlock defaultInputListener;
};

}  // namespace zelvar::audio
