// Recorder and track states of one recording, the liveness decision taken while recording and
// the two decisions taken at stop about tracks that never proved themselves with audio.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ZelvarAudioSupport/MicInputPolicy.h"
#include "ZelvarAudioSupport/RawValue.h"

namespace zelvar::audio {

enum class AudioRecorderState { starting, recording, finalizing, mixing, finalized, error };

enum class AudioCaptureSource { mic, system };

std::string_view rawValue(AudioRecorderState state);

template <>
std::optional<AudioRecorderState> fromRaw<AudioRecorderState>(std::string_view raw);

// The recorder state and the two track states of one recording. The microphone transitions are
// guarded so that a disabled track stays disabled and an unavailable one returns only through a
// rearm; the caller enforces the order of the recorder states.
struct AudioRecordingContinuityState {
    AudioRecorderState recorder = AudioRecorderState::starting;
    AudioTrackState mic = AudioTrackState::disabled;
    AudioTrackState system = AudioTrackState::starting;
    bool writerCompleted = false;
    bool mixdownRecoveryEligible = false;

    explicit AudioRecordingContinuityState(bool includeMic);

    void startRecording();
    void beginFinalizing();
    void beginMixing(bool recoveryEligible);
    void finish(bool hasError);
    void markRecordingError();

    void beginMicRecovery();
    void markMicHealthy();
    void markMicUnavailable();
    void rearmMicRecovery();

    void beginSystemRecovery();
    void armSystemUnproven();
    void markSystemHealthy();
    void markSystemUnavailable();
    void noteSystemFrame();

    bool operator==(const AudioRecordingContinuityState&) const = default;
};

struct AudioSourceLivenessDecision {
    enum class Kind { continueWithSurvivingSource, pending, terminalNoAudioSourceUnavailable };

    Kind kind = Kind::pending;
    // Set only for continueWithSurvivingSource.
    std::optional<AudioCaptureSource> survivingSource;

    static AudioSourceLivenessDecision continueWithSurvivingSource(AudioCaptureSource source);
    static AudioSourceLivenessDecision pending();
    static AudioSourceLivenessDecision terminalNoAudioSourceUnavailable();

    bool operator==(const AudioSourceLivenessDecision&) const = default;
};

enum class SystemAudioRecoveryStopDecision { preserveHealthy, markUnavailable, unchanged };

struct SystemFrameAcceptance {
    // Promotes a starting system track to healthy when the frame was accepted; returns
    // `accepted` so that it can stand as the result of the admission step.
    static bool record(bool accepted, AudioRecordingContinuityState& continuity);
};

struct AudioSourceLivenessPolicy {
    static constexpr std::string_view terminalReason = "no-audio-source-unavailable";

    static AudioSourceLivenessDecision decide(AudioTrackState micState,
                                              std::int64_t micAcceptedSampleFrames,
                                              AudioTrackState systemState,
                                              std::int64_t systemAcceptedSampleFrames,
                                              bool micRearmPending);
};

struct AudioSourceStopProofPolicy {
    static bool shouldMarkUnavailable(AudioTrackState state, std::int64_t acceptedSampleFrames);
};

struct SystemAudioRecoveryStopPolicy {
    static SystemAudioRecoveryStopDecision decide(
        AudioTrackState state, std::int64_t acceptedSampleFrames,
        std::optional<std::int64_t> lastAcceptedFrameMonotonicAtMs, std::int64_t stopMonotonicAtMs,
        std::int64_t maximumGapMs);
};

}  // namespace zelvar::audio
