/*
 * Moves one recording's recorder and track states through small transitions, and turns those
 * states plus counts of accepted audio into decisions. The transitions change the shared
 * continuity state in place, while the policies keep nothing: they read only their arguments, so
 * the caller passes current values and applies the answer itself. While recording, a source that
 * is still starting or recovering yields a pending decision; only the stop policies turn missing
 * proof into a mark of unavailable.
 */
#include "ZelvarAudioSupport/AudioTrackHealth.h"

namespace zelvar::audio {

namespace {

// The same rows serve writing and reading, so a new enumerator needs a row here and a larger table
// size.
constexpr detail::RawTable<AudioRecorderState, 6> kRecorderStates{{
    {AudioRecorderState::starting, "starting"},
    {AudioRecorderState::recording, "recording"},
    {AudioRecorderState::finalizing, "finalizing"},
    {AudioRecorderState::mixing, "mixing"},
    {AudioRecorderState::finalized, "finalized"},
    {AudioRecorderState::error, "error"},
}};

}  // namespace

std::string_view rawValue(AudioRecorderState state) {
    return detail::rawOf(kRecorderStates, state);
}

template <>
std::optional<AudioRecorderState> fromRaw<AudioRecorderState>(std::string_view raw) {
    return detail::valueOf(kRecorderStates, raw);
}
// Without a microphone the track starts disabled, and none of the microphone transitions below
// leads out of that state.
AudioRecordingContinuityState::AudioRecordingContinuityState(bool includeMic)
    : mic(includeMic ? AudioTrackState::starting : AudioTrackState::disabled) {}

void AudioRecordingContinuityState::startRecording() { recorder = AudioRecorderState::recording; }

void AudioRecordingContinuityState::beginFinalizing() { recorder = AudioRecorderState::finalizing; }

// The later finish call leaves both flags alone, so a recording that ends in error still shows
// that its writer completed.
void AudioRecordingContinuityState::beginMixing(bool recoveryEligible) {
    writerCompleted = true;
    mixdownRecoveryEligible = recoveryEligible;
    recorder = AudioRecorderState::mixing;
}

void AudioRecordingContinuityState::finish(bool hasError) {
    recorder = hasError ? AudioRecorderState::error : AudioRecorderState::finalized;
}

void AudioRecordingContinuityState::markRecordingError() { recorder = AudioRecorderState::error; }

// An unavailable microphone is left alone here; rearmMicRecovery has to move it back to recovering
// first.
void AudioRecordingContinuityState::beginMicRecovery() {
    if (mic == AudioTrackState::disabled || mic == AudioTrackState::unavailable) return;
    mic = AudioTrackState::recovering;
}

void AudioRecordingContinuityState::markMicHealthy() {
    if (mic == AudioTrackState::disabled || mic == AudioTrackState::unavailable) return;
    mic = AudioTrackState::healthy;
}

void AudioRecordingContinuityState::markMicUnavailable() {
    if (mic == AudioTrackState::disabled) return;
    mic = AudioTrackState::unavailable;
}

// Leads to recovering, not healthy, so markMicHealthy must still follow. In the other states the
// call does nothing.
void AudioRecordingContinuityState::rearmMicRecovery() {
    if (mic == AudioTrackState::unavailable) mic = AudioTrackState::recovering;
}

// Has no guard, unlike the microphone's version, so it also takes an unavailable system track back
// into recovery.
void AudioRecordingContinuityState::beginSystemRecovery() { system = AudioTrackState::recovering; }

// Back in starting, the track needs a newly accepted frame to become healthy again, even if it was
// healthy before.
void AudioRecordingContinuityState::armSystemUnproven() {
    if (system == AudioTrackState::unavailable) return;
    system = AudioTrackState::starting;
}

void AudioRecordingContinuityState::markSystemHealthy() { system = AudioTrackState::healthy; }

void AudioRecordingContinuityState::markSystemUnavailable() {
    system = AudioTrackState::unavailable;
}

// A recovering track stays recovering however many frames arrive; it takes markSystemHealthy to
// end the recovery.
void AudioRecordingContinuityState::noteSystemFrame() {
    if (system == AudioTrackState::starting) system = AudioTrackState::healthy;
}

AudioSourceLivenessDecision AudioSourceLivenessDecision::continueWithSurvivingSource(
    AudioCaptureSource source) {
    return {Kind::continueWithSurvivingSource, source};
}

AudioSourceLivenessDecision AudioSourceLivenessDecision::pending() {
    return {Kind::pending, std::nullopt};
}

AudioSourceLivenessDecision AudioSourceLivenessDecision::terminalNoAudioSourceUnavailable() {
    return {Kind::terminalNoAudioSourceUnavailable, std::nullopt};
}

bool SystemFrameAcceptance::record(bool accepted, AudioRecordingContinuityState& continuity) {
    if (accepted) continuity.noteSystemFrame();
    return accepted;
}

AudioSourceLivenessDecision AudioSourceLivenessPolicy::decide(
    AudioTrackState micState, std::int64_t micAcceptedSampleFrames, AudioTrackState systemState,
    std::int64_t systemAcceptedSampleFrames, bool micRearmPending) {
    using State = AudioTrackState;
    // With the system track lost, the microphone alone decides whether the recording can go on.
    if (systemState == State::unavailable) {
        switch (micState) {
            case State::unavailable:
                // A pending rearm counts only if the microphone has delivered before: 48000 frames
                // keep the decision pending, 0 frames end it as terminal.
                if (micAcceptedSampleFrames > 0 && micRearmPending) {
                    return AudioSourceLivenessDecision::pending();
                }
                return AudioSourceLivenessDecision::terminalNoAudioSourceUnavailable();
            case State::disabled:
                return AudioSourceLivenessDecision::terminalNoAudioSourceUnavailable();
            case State::healthy:
                // The healthy state alone is not enough; without one accepted frame the microphone
                // is not yet a surviving source.
                if (micAcceptedSampleFrames > 0) {
                    return AudioSourceLivenessDecision::continueWithSurvivingSource(
                        AudioCaptureSource::mic);
                }
                return AudioSourceLivenessDecision::pending();
            default:
                return AudioSourceLivenessDecision::pending();
        }
    }
    // The mirror case requires the microphone to be unavailable. A disabled one does not match, so
    // a system-only recording stays pending here.
    if (systemState == State::healthy && micState == State::unavailable &&
        systemAcceptedSampleFrames > 0) {
        return AudioSourceLivenessDecision::continueWithSurvivingSource(AudioCaptureSource::system);
    }
    return AudioSourceLivenessDecision::pending();
}

// A recovering track that delivered frames earlier is not marked by this test.
bool AudioSourceStopProofPolicy::shouldMarkUnavailable(AudioTrackState state,
                                                       std::int64_t acceptedSampleFrames) {
    return (state == AudioTrackState::starting || state == AudioTrackState::recovering) &&
           acceptedSampleFrames == 0;
}

SystemAudioRecoveryStopDecision SystemAudioRecoveryStopPolicy::decide(
    AudioTrackState state, std::int64_t acceptedSampleFrames,
    std::optional<std::int64_t> lastAcceptedFrameMonotonicAtMs, std::int64_t stopMonotonicAtMs,
    std::int64_t maximumGapMs) {
    if (state != AudioTrackState::recovering) return SystemAudioRecoveryStopDecision::unchanged;
    // Both times are non-negative and ordered here, so the difference cannot overflow.
    const bool proven = acceptedSampleFrames > 0 && lastAcceptedFrameMonotonicAtMs.has_value() &&
                        *lastAcceptedFrameMonotonicAtMs >= 0 &&
                        stopMonotonicAtMs >= *lastAcceptedFrameMonotonicAtMs && maximumGapMs >= 0 &&
                        stopMonotonicAtMs - *lastAcceptedFrameMonotonicAtMs <= maximumGapMs;
    // With a maximum gap of 500 ms and a last frame at 10000, a stop at 10400 preserves the track
    // and one at 10501 marks it unavailable. A missing frame time or times out of order count as
    // unproven.
    return proven ? SystemAudioRecoveryStopDecision::preserveHealthy
                  : SystemAudioRecoveryStopDecision::markUnavailable;
}

}  // namespace zelvar::audio
