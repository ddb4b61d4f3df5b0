// The timing and append stage of system buffers that passed admission: the writer session, the
// first-frames lines, the buffer's place on the shared media timeline, its sample buffer, the
// append, and the books of an accepted buffer. A buffer the writer does not take leaves the
// timeline as it found it (silence already written stays).
#include <cstdio>
#include <cstring>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudio/SystemAudioRecorderUtilities.h"

namespace zelvar::audio {

using platform::media::MediaTime;

namespace {

// The status a sample buffer gets when the audio does not describe whole frames of its format.
constexpr int kSampleBufferRequiredParameterMissing = -12731;

}  // namespace

// Turns a planar float buffer into a media sample stamped with writerPTS, copying the audio so the
// result does not depend on the tap's memory. Each refusal is logged and answered with nullopt,
// which the caller handles like an append the writer refused: the timeline goes back to its
// snapshot.
std::optional<platform::media::SampleBuffer> SystemAudioRecorder::makeSystemTapSampleBuffer(
    const platform::audio::PCMBuffer& buffer, std::int64_t frameCount, std::int32_t timescale,
    const MediaTime& writerPTS) {
    if (!systemFormatDescription || frameCount <= 0 || timescale <= 0) {
        log("system tap append: CMSampleBufferCreate failed: " +
            std::to_string(kSampleBufferRequiredParameterMissing));
        return std::nullopt;
    }
    const std::uint32_t channels =
        systemStreamDescription ? systemStreamDescription->channelsPerFrame : 0;
    const platform::audio::AudioBufferList* list = buffer.audioBufferList();
    // Size of one channel, not of the whole buffer, because planar audio keeps each channel in its
    // own block: 480 frames need 480 * 4 = 1920 bytes per channel.
    const auto bytes = static_cast<std::uint64_t>(frameCount) * sizeof(float);
    bool fits =
        list != nullptr && list->mNumberBuffers == channels && !buffer.format().isInterleaved();
    // The loop tests fits before it touches list, so a null list is never dereferenced, and it
    // stops at the first channel that has no data or too little. A block longer than bytes passes;
    // only its first bytes are copied below.
    for (std::uint32_t c = 0; fits && c < channels; ++c)
        fits = list->mBuffers[c].mData != nullptr && list->mBuffers[c].mDataByteSize >= bytes;
    if (!fits) {
        log("system tap append: SetDataBufferFromAudioBufferList failed: " +
            std::to_string(kSampleBufferRequiredParameterMissing));
        return std::nullopt;
    }
    auto sample =
        platform::media::SampleBuffer::makeFloat32(writerPTS, frameCount, timescale, channels);
    for (std::uint32_t c = 0; c < channels; ++c)
        std::memcpy(sample.floatChannel(c), list->mBuffers[c].mData, bytes);
    return sample;
}

// Runs on the recorder queue and has two exits. Without a placement, a sample or the writer's
// consent, it restores the timeline and returns before the books are touched. Otherwise it records
// the frame in continuity, sync evidence, the next expected time and the recovery policy.
void SystemAudioRecorder::appendAdmittedSystemTapBuffer(AdmittedSystemTapBuffer a) {
    platform::dispatchPreconditionOnQueue(*queue);
    using Disposition = SystemAudioFrameGenerationDisposition;
    // 17.
    const MediaTime duration = MediaTime::make(a.frameCount, a.timescale);
    ensureSessionStarted(a.samplePTS);
    // 18. First-frames diagnostics.
    if (systemFramesLogged < 20) {
        // The expected time still comes from the previous accepted buffer here, since it is moved
        // only at the end. The two deltas have opposite senses: this one is now minus expected,
        // while sampleWallDelta is sample minus now, so a sample stamped 10.00 s and handled at
        // 10.02 s shows -0.02.
        const std::string expectedDelta =
            nextExpectedSystemPTS ? secondsText((a.hostNow - *nextExpectedSystemPTS).seconds())
                                  : std::string("unknown");
        log("system-frame " + std::to_string(systemFramesLogged) +
            ": frames=" + std::to_string(a.frameCount) +
            " sr=" + std::to_string(static_cast<std::int64_t>(a.streamDescription.sampleRate)) +
            " ch=" + std::to_string(a.streamDescription.channelsPerFrame) +
            " expectedDelta=" + expectedDelta +
            "s sampleWallDelta=" + secondsText((a.samplePTS - a.hostNow).seconds()) + "s");
        ++systemFramesLogged;
    }
    // 19. Placement on the shared timeline.
    const TimelineSnapshot snapshot = timelineSnapshot();
    bool appended = false;
    // The snapshot has to exist before this call, because reconciling a gap can move the timeline
    // even when the buffer is refused later. An empty result means the buffer gets no place, and
    // appended stays false.
    std::optional<MediaTime> writerPTS = reconcileSystemGap(a.samplePTS, a.acceptedAtMs);
    if (writerPTS) {
        // 20.
        if (auto sample =
                makeSystemTapSampleBuffer(*a.buffer, a.frameCount, a.timescale, *writerPTS)) {
            // 21.
            appended = appendSystemSample(*sample, SystemSampleAppendOwner::capture,
                                          a.admittedBeforeStopFence);
            if (appended) {
                ++systemPipelineCounters.acceptedBuffers;
            } else {
                // Counts refusals by the append alone. A buffer that got no place or no sample
                // also ends up not appended but leaves this counter as it was.
                ++systemPipelineCounters.writerAppendRejected;
            }
        }
    }
    if (!appended) {
        // 23. Undo what this buffer's reconciliation changed, and its candidate observation.
        restoreTimeline(snapshot);
        if (a.disposition == Disposition::candidateProof) {
            // The observation is withdrawn only while the policy still waits for its first
            // accepted frame and this very generation is the observed candidate. Otherwise the
            // policy has moved on, and a rollback would touch state that no longer belongs to this
            // buffer.
            auto recovery = coreState.systemRecovery();
            const auto& fence = recovery.generationFence();
            if (recovery.phase().kind() ==
                    SystemAudioRouteRecoveryPhase::Kind::awaitingFirstAcceptedFrame &&
                fence.candidate() == a.generation && fence.candidateFrameObserved()) {
                recovery.rollbackCandidateFrameObservation(a.generation);
                coreState.replaceSystemRecovery(std::move(recovery));
            }
        }
        return;
    }
    {
        auto continuity = coreState.continuity();
        continuity.noteSystemFrame();
        coreState.replaceContinuity(continuity);
    }
    // 22. The books of an accepted buffer.
    systemWriterProvenGenerations.insert(a.generation);
    systemStartupBoundedWithoutAttempt = false;
    systemLastErrorCode.reset();
    const platform::audio::AudioBufferList& list = *a.buffer->audioBufferList();
    updateAcceptedSystemTrackMeasurements(list, a.streamDescription, a.frameCount, a.acceptedAtMs);
    // Pairs the capture-side host time with the time the writer was given, so both ends of the
    // placement are known for this frame.
    coreState.observeAcceptedRealFrameSync(RecorderSourceKind::system, a.originalHostPTS,
                                           AudioClockTicks{writerPTS->value, writerPTS->timescale},
                                           a.acceptedAtMs);
    submitPairedSystemSyncEvidence(list, a.streamDescription, a.frameCount, *writerPTS);
    // Built on the placed time, not the sample's own, so any shift made by the reconciliation
    // carries over to the next buffer. A buffer placed at 1.00 s with 480 frames at 48000 makes
    // the next one expected at 1.01 s.
    nextExpectedSystemPTS = *writerPTS + duration;
    systemMuxProgress = SystemMuxProgressState{};
    advanceMicMuxForSystemOnlyOutageIfNeeded(nextExpectedSystemPTS);
    if (a.disposition == Disposition::active) {
        auto recovery = coreState.systemRecovery();
        // An active frame only updates the policy's state. The candidate's first frame below goes
        // through stepSystemRecovery instead, because the policy answers it with commands that
        // must be carried out.
        recovery.writerAcceptedActiveFrame(a.generation);
        coreState.replaceSystemRecovery(std::move(recovery));
    } else if (a.disposition == Disposition::candidateProof) {
        stepSystemRecovery([&a](auto& policy) {
            return policy.writerAcceptedFirstFrame(a.generation, a.acceptedAtMs);
        });
    }
}

}  // namespace zelvar::audio
