/*
 * Wires a recorder together before any capture and cancels its timers at the end. `make` runs the
 * private constructor, which moves the options into fields, creates the queues and the objects
 * built on the dispatcher, and stores an already resolved microphone authority in `coreState`.
 * Only then does `make` attach the heal handler, whose calls travel through `queue` to
 * `handleHALStartGateHealed`.
 */
#include "ZelvarAudio/SystemAudioRecorder.h"

#include <utility>

#include "zelvar/platform/stderr_writer.h"

namespace zelvar::audio {

std::shared_ptr<SystemAudioRecorder> SystemAudioRecorder::make(Options options,
                                                               CaptureDriver captureDriver,
                                                               platform::Dispatcher& dispatcher,
                                                               DiagnosticLineWriter log,
                                                               AssetWriterFactory writerFactory) {
    // Plain `new` is used because `std::make_shared` cannot reach the private constructor.
    std::shared_ptr<SystemAudioRecorder> recorder(
        new SystemAudioRecorder(std::move(options), std::move(captureDriver), dispatcher,
                                std::move(log), std::move(writerFactory)));
    // A weak reference exists only once a shared_ptr owns the object, so the handler is attached
    // here and not in the constructor. A strong capture would form a cycle, as the recorder owns
    // the serializer that keeps the handler.
    std::weak_ptr<SystemAudioRecorder> weak = recorder;
    recorder->coreAudioHALStartSerializer->setHealedHandler([weak] {
        auto self = weak.lock();
        if (!self) return;
        // The hop keeps recorder state on its serial queue. The block captures `weak` again, not
        // `self`, so a queued heal does not prolong the recorder's life and does nothing if it is
        // gone by then.
        self->queue->async([weak] {
            if (auto recorder = weak.lock()) recorder->handleHALStartGateHealed();
        });
    });
    return recorder;
}

// Members are initialised in declaration order, not in the order of this list. `coreState` and
// `micDesiredSelection` read the members `includeMic` and `micSelection`, and `taskQueue` reads
// `dispatcher`, so those must stay declared earlier in the class.
SystemAudioRecorder::SystemAudioRecorder(Options options, CaptureDriver driver,
                                         platform::Dispatcher& dispatcher, DiagnosticLineWriter log,
                                         AssetWriterFactory factory)
    : output(std::move(options.output)),
      statusPath(std::move(options.statusPath)),
      includeMic(options.includeMic),
      startMarkerAtMs(options.startMarkerAtMs),
      markerKind(std::move(options.markerKind)),
      captureDriver(std::move(driver)),
      callBundleID(std::move(options.callBundleID)),
      micSelection(options.micSelection),
      dispatcher(dispatcher),
      logWriter(std::move(log)),
      writerFactory(
          factory ? std::move(factory) : AssetWriterFactory([](const std::filesystem::path& path) {
              // Used only when the caller passed an empty factory; the writer is made when the
              // factory is called, not during construction.
              return platform::media::makeAssetWriter(
                  path.string(), platform::media::AssetWriterLayout::recoverable);
          })),
      queue(dispatcher.makeSerialQueue("zelvarapp.recorder")),
      systemCallbackQueue(dispatcher.makeSerialQueue("zelvarapp.recorder.system-callback")),
      micWorkQueue(dispatcher.makeSerialQueue("zelvarapp.recorder.mic-work")),
      micAuthorityReadQueue(dispatcher.makeSerialQueue("zelvarapp.recorder.mic-authority-read")),
      systemWorkQueue(dispatcher.makeConcurrentQueue("zelvarapp.recorder.system-work")),
      utilityQueue(dispatcher.makeConcurrentQueue("zelvarapp.recorder.utility")),
      micLifecycleGroup(dispatcher),
      systemLifecycleGroup(dispatcher),
      coreAudioHALStartSerializer(std::make_unique<CoreAudioHALStartSerializer>(dispatcher)),
      pairedSourceSyncEvidence(std::make_unique<PairedSourceSyncEvidenceAdapter>(
          dispatcher, PairedSourceSyncEvidenceAdapter::recorderQueueLabel)),
      micIngress(std::make_unique<TypedAudioIngress>(8, dispatcher)),
      systemIngress(std::make_unique<TypedAudioIngress>(8, dispatcher)),
      coreState(includeMic, 1,
                micSelection ? std::optional<std::string>(micSelection->deviceUID) : std::nullopt,
                RecorderCoreState::recorderSystemRecoveryConfiguration()),
      micDesiredSelection(micSelection) {
    if (options.initialMicAuthority) {
        // The authority resolved before start is recorded at once; its decision is not acted on.
        auto authority = coreState.microphoneAuthority();
        // `authority` is a local copy, and the request number must be drawn from it before
        // `observe`, which takes that number.
        std::int64_t request = authority.beginObservationRequest();
        (void)authority.observe(*options.initialMicAuthority,
                                MicInputAuthorityObservationTrigger::startup, request,
                                options.initialMicAuthority->observedAtMs, std::nullopt, true);
        // Without this write-back the observation would be lost with the copy.
        coreState.replaceMicrophoneAuthority(std::move(authority));
    }
}

// Runs on whichever thread drops the last reference, with no hop to `queue`.
SystemAudioRecorder::~SystemAudioRecorder() {
    if (heartbeatTimer) heartbeatTimer->cancel();
    for (auto& [key, cancellation] : lifecycleDeadlines)
        if (cancellation) cancellation->cancel();
}

// Reads only the const `logWriter`, so the choice of destination stays fixed for the recorder's
// lifetime.
void SystemAudioRecorder::log(std::string_view line) const {
    if (logWriter) {
        logWriter(line);
    } else {
        platform::StderrWriter::shared().writeLine(line);
    }
}

}  // namespace zelvar::audio
