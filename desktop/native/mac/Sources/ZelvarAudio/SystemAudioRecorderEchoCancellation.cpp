// Echo-cancellation epochs: the spans of the recording's media timeline in which the microphone
// could hear the computer's own output (built-in microphone with built-in speakers). Every time
// the decision may have changed (an output-route change, a microphone engine change, a change
// of the microphone's synthetic mux cursor) it is observed at the current media position and an
// opened, closed or invalidated epoch is logged. Also the default-output listener that starts an
// output-route change, and how both route listeners are put on and taken off the system object.
// All of it runs on the recorder queue.
#include <algorithm>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudioSupport/MicEchoCancellationPolicy.h"

namespace zelvar::audio {

using platform::media::MediaTime;

namespace {

// Supplies the transition= word of the epoch log line. The switch has no default, and the return
// after it serves only a value outside the enum.
std::string transitionText(EchoCancellationEpochTransition::Kind kind) {
    switch (kind) {
        case EchoCancellationEpochTransition::Kind::opened:
            return "opened";
        case EchoCancellationEpochTransition::Kind::closed:
            return "closed";
        case EchoCancellationEpochTransition::Kind::unchanged:
            return "unchanged";
        case EchoCancellationEpochTransition::Kind::evidenceInvalidated:
            return "evidence-invalidated";
    }
    return "unchanged";
}

}  // namespace

// Measures how much media each track holds, counted from that track's own first persisted sample,
// and lets the free function of the same name pick the position for the boundary. It returns 0
// until both tracks have a first persisted sample and a next expected position.
std::int64_t SystemAudioRecorder::echoCancellationMediaCursorMs(
    EchoCancellationMediaBoundary boundary) const {
    // The later of the two system positions wins. With a next expected sample at 10.0 s and a mux
    // cursor at 10.5 s, the system track counts as reaching 10.5 s.
    std::optional<MediaTime> systemNext = nextExpectedSystemPTS;
    if (systemMuxProgress.nextPTS && (!systemNext || *systemMuxProgress.nextPTS > *systemNext))
        systemNext = systemMuxProgress.nextPTS;
    if (!echoCancellationFirstPersistedMicPTS || !echoCancellationFirstPersistedSystemPTS ||
        !nextExpectedMicPTS || !systemNext)
        return 0;
    // With a first microphone sample at 2.0 s and the next expected at 12.0 s this gives 10.0,
    // while a system track from 2.5 s to 12.0 s gives 9.5.
    const double mic = (*nextExpectedMicPTS - *echoCancellationFirstPersistedMicPTS).seconds();
    const double system = (*systemNext - *echoCancellationFirstPersistedSystemPTS).seconds();
    // The audio:: qualifier is needed because the member function of the same name hides the free
    // one here.
    return audio::echoCancellationMediaCursorMs(boundary, mic, system);
}

// Feeds one decision into the epochs at the current media position and returns what was observed.
// Logging is left to the callers, which first check whether the transition is a real change.
SystemAudioRecorder::EchoCancellationObservation
SystemAudioRecorder::observeEchoCancellationDecision(const MicEchoCancellationDecision& decision) {
    platform::dispatchPreconditionOnQueue(*queue);
    // The raw decision is kept, not the effective one. Once the synthetic cursor is gone, a
    // refresh can then observe an enabled decision again without reading the route anew.
    currentEchoCancellationDecision = decision;
    // While the microphone track is carried by synthetic silence it hears nothing.
    const MicEchoCancellationDecision effective =
        micMuxProgress.nextPTS
            ? MicEchoCancellationDecision{false,
                                          MicEchoCancellationReason::outputMonitoringUnavailable}
            : decision;
    // The boundary follows the effective decision, so an enabled decision masked by synthetic
    // silence is measured as a closing.
    const std::int64_t mediaMs =
        echoCancellationMediaCursorMs(effective.enabled ? EchoCancellationMediaBoundary::opening
                                                        : EchoCancellationMediaBoundary::closing);
    return {echoCancellationEpochs.observe(effective, mediaMs), effective, mediaMs};
}

// Writes the effective decision, so enabled and reason can differ from
// currentEchoCancellationDecision while the microphone track is synthetic.
void SystemAudioRecorder::logEchoCancellationEpoch(const EchoCancellationObservation& observation) {
    log(std::string("audio_echo_cancellation_epoch enabled=") +
        (observation.effective.enabled ? "true" : "false") +
        " mode=offline-adaptive mediaMs=" + std::to_string(observation.mediaMs) +
        " transition=" + transitionText(observation.transition.kind) +
        " reason=" + std::string(rawValue(observation.effective.reason)));
}

// Replays the stored decision without asking the hardware. The outcome can still change, because
// micMuxProgress.nextPTS may have been set or cleared since the last observation.
void SystemAudioRecorder::refreshEchoCancellationForCurrentRoutes() {
    const auto observation = observeEchoCancellationDecision(currentEchoCancellationDecision);
    if (observation.transition.kind == EchoCancellationEpochTransition::Kind::unchanged) return;
    logEchoCancellationEpoch(observation);
}

void SystemAudioRecorder::startOutputRouteMonitoring() {
    platform::dispatchPreconditionOnQueue(*queue);
    // A filled slot means the listener is already registered, so a second call does nothing.
    if (defaultOutputListener || !captureDriver.routeMonitoringEnabled) return;
    const platform::audio::OSStatus status = addSystemObjectListener(
        defaultOutputAddress,
        [](SystemAudioRecorder& self) { self.handleOutputRouteChange(std::nullopt, false, true); },
        defaultOutputListener);
    // On failure the slot stays empty, so a later call tries to register again.
    if (status == 0) return;
    // Without the listener no output change is seen: the evidence cannot be trusted.
    (void)echoCancellationEpochs.invalidateEvidence();
    // The line is composed by hand because no decision was observed here, so there is no
    // observation to pass to logEchoCancellationEpoch.
    log("audio_echo_cancellation_epoch enabled=false mode=offline-adaptive mediaMs=" +
        std::to_string(echoCancellationMediaCursorMs(EchoCancellationMediaBoundary::closing)) +
        " transition=evidence-invalidated reason=output-monitoring-unavailable");
}

void SystemAudioRecorder::stopOutputRouteMonitoring() {
    removeSystemObjectListener(defaultOutputAddress, defaultOutputListener);
}

// Registers a block on the system object and fills the slot only on success, so a filled slot
// stands for a registered listener. Without hardware it returns an error and registers nothing.
platform::audio::OSStatus SystemAudioRecorder::addSystemObjectListener(
    const platform::audio::AudioObjectPropertyAddress& address,
    std::function<void(SystemAudioRecorder&)> onChange,
    platform::audio::AudioObjectPropertyListenerBlock& slot) {
    if (!captureDriver.hardware) return platform::audio::kAudioHardwareUnspecifiedError;
    // The recorder holds the block through the slot, so a strong reference inside the block would
    // form a cycle and keep the recorder alive.
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    auto block = platform::audio::makeListenerBlock(
        [weak, onChange = std::move(onChange)](std::uint32_t,
                                               const platform::audio::AudioObjectPropertyAddress*) {
            if (auto self = weak.lock()) onChange(*self);
        });
    // Passing the recorder queue makes the block run there, which the queue preconditions in the
    // handlers rely on.
    const platform::audio::OSStatus status = captureDriver.hardware->addPropertyListenerBlock(
        platform::audio::kAudioObjectSystemObject, address, queue, block);
    if (status == 0) slot = std::move(block);
    return status;
}

// Removal must name the same address, queue and block as the registration, which is why the slot
// keeps the block itself. An empty slot makes this a no-op.
void SystemAudioRecorder::removeSystemObjectListener(
    const platform::audio::AudioObjectPropertyAddress& address,
    platform::audio::AudioObjectPropertyListenerBlock& slot) {
    if (!slot) return;
    if (captureDriver.hardware)
        (void)captureDriver.hardware->removePropertyListenerBlock(
            platform::audio::kAudioObjectSystemObject, address, queue, slot);
    // Cleared whatever the removal returned, and also without hardware, so that monitoring can be
    // started again.
    slot.reset();
}

// Reads the present output device, decides from the input and output transports, and logs and
// writes the status only when the epoch changed. It does nothing once a stop has begun.
void SystemAudioRecorder::followOutputRouteForEchoCancellation() {
    platform::dispatchPreconditionOnQueue(*queue);
    if (coreState.isStopping() || !captureDriver.hardware) return;
    // Stays unknown when reading the device or its transport throws a CoreAudioError, so the
    // policy still gets an input and the previous transport is not reused.
    AudioInputTransport output = AudioInputTransport::unknown;
    try {
        output = audioTransport(*captureDriver.hardware,
                                readDefaultSystemOutputDevice(*captureDriver.hardware));
    } catch (const CoreAudioError&) {
    }
    currentOutputTransport = output;
    const AudioInputTransport input =
        micSelection ? micSelection->transport : AudioInputTransport::unknown;
    const auto observation =
        observeEchoCancellationDecision(MicEchoCancellationPolicy::decide(input, output));
    if (observation.transition.kind == EchoCancellationEpochTransition::Kind::unchanged) return;
    logEchoCancellationEpoch(observation);
    writeStatus();
}

}  // namespace zelvar::audio
