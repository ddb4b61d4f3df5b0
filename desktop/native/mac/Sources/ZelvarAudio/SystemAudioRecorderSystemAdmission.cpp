// Every buffer a system-audio tap delivers enters here. On the tap's callback queue it is
// admitted by generation into the bounded system ingress, copied into a preallocated slot of the
// tap's callback pool and handed to the state queue; nothing there allocates and the only locks
// taken are the ingress's, the pool's and the rejection counter's. On the state queue the
// admission stage decides whether the buffer may reach the writer at all and brings it to the
// canonical system format: stop fence, frame sequence, the generation's place in a recovery
// episode, the writer-slot hand-over to a replacement tap, format adaptation and cadence, and the
// trim of audio the track already holds.
#include <limits>
#include <variant>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudioSupport/SystemAudioCadenceAdmissionPolicy.h"
#include "ZelvarAudioSupport/SystemAudioRouteFormatPolicy.h"
#include "ZelvarAudioSupport/SystemOverlapTrimPolicy.h"

namespace zelvar::audio {

using platform::audio::AudioBufferList;
using platform::audio::AudioTimeStamp;
using platform::media::MediaTime;

namespace {

constexpr std::int32_t kNanosecondTimescale = 1'000'000'000;

}  // namespace

void SystemAudioRecorder::admitSystemTapBuffer(
    const AudioBufferList* list, const AudioTimeStamp& timestamp,
    SystemAudioTapGeneration generation, const AudioIngressGeneration& ingressGeneration,
    const std::shared_ptr<SystemAudioCallbackBufferPool>& callbackPool) {
    const auto decision = systemIngress->admit(ingressGeneration);
    if (!decision.isAccepted()) return;  // stale, backpressured or closed: the ingress counts it
    const AudioIngressPermit permit = *decision.permit();
    SystemAudioCallbackBufferSlot* slot =
        callbackPool ? callbackPool->copyFromCallback(list, timestamp) : nullptr;
    std::weak_ptr<SystemAudioRecorder> weak = weak_from_this();
    if (slot && permit.slot >= 0 && permit.slot < kSystemIngressCapacity) {
        // The record of this permit slot is free: its previous permit was completed after the
        // state queue had read it.
        SystemCallbackHandOver& record =
            systemCallbackHandOvers[static_cast<std::size_t>(permit.slot)];
        record.pool = callbackPool;
        record.slot = slot;
        record.permit = permit;
        record.generation = generation;
        const std::int64_t index = permit.slot;
        queue->async([weak, index] {
            if (auto self = weak.lock()) self->handOverSystemTapBuffer(index);
        });
        return;
    }
    if (slot) callbackPool->releaseSlot(slot);
    systemIngress->complete(permit);
    if (systemCallbackRejections.record()) {
        queue->async([weak] {
            if (auto self = weak.lock()) self->drainSystemCallbackRejections();
        });
    }
}

void SystemAudioRecorder::handOverSystemTapBuffer(std::int64_t handOverIndex) {
    platform::dispatchPreconditionOnQueue(*queue);
    SystemCallbackHandOver& record =
        systemCallbackHandOvers[static_cast<std::size_t>(handOverIndex)];
    const std::shared_ptr<SystemAudioCallbackBufferPool> pool = std::move(record.pool);
    record.pool.reset();
    SystemAudioCallbackBufferSlot* slot = record.slot;
    const AudioIngressPermit permit = *record.permit;
    const SystemAudioTapGeneration generation = record.generation;
    record.slot = nullptr;
    record.permit.reset();

    appendSystemTapBuffer(*slot->buffer().audioBufferList(), slot->timestamp(), generation,
                          std::nullopt, true, permit.sequence);
    // The slot goes back before the permit completes: a drained ingress means no slot in use.
    pool->releaseSlot(slot);
    systemIngress->complete(permit);
}

void SystemAudioRecorder::drainSystemCallbackRejections() {
    platform::dispatchPreconditionOnQueue(*queue);
    const std::int64_t count = systemCallbackRejections.takePending();
    systemPipelineCounters.conversionRejected += count;
    log("system_audio_callback_copy_rejected count=" + std::to_string(count));
}

void SystemAudioRecorder::appendSystemTapBuffer(const AudioBufferList& list,
                                                const AudioTimeStamp& timestamp,
                                                SystemAudioTapGeneration generation,
                                                std::optional<std::int64_t> acceptedAtMsOverride,
                                                bool admittedBeforeStopFence,
                                                std::optional<std::uint64_t> frameSequence) {
    platform::dispatchPreconditionOnQueue(*queue);
    // 1. Stop fence.
    if (coreState.isStopping() && !admittedBeforeStopFence) return;
    if (systemSourceAppendFence.isFenced() || captureStoppedAtMs) return;
    // 2.
    ++systemPipelineCounters.callbacksSeen;
    // 3. A heartbeat stalled that long means the computer slept without the host telling us.
    {
        const std::int64_t now = acceptedAtMsOverride.value_or(captureDriver.monotonicNowMs());
        const std::int64_t gapMs = coreState.systemRecovery().configuration().watchdogGapMs();
        if (gapMs > 0 && lastHeartbeatMonotonicAtMs && *lastHeartbeatMonotonicAtMs >= 0 &&
            now >= *lastHeartbeatMonotonicAtMs && now - *lastHeartbeatMonotonicAtMs > gapMs) {
            lastWakeMonotonicAtMs = now;
            lastHeartbeatMonotonicAtMs = now;
            fenceSystemRecoveryForResume(now);
        }
    }
    // 4. Frame sequence.
    std::uint64_t sequence = 0;
    if (!frameSequence) {
        if (systemFrameSequence == std::numeric_limits<std::uint64_t>::max()) return;
        sequence = ++systemFrameSequence;
    } else {
        if (*frameSequence == 0) return;
        systemFrameSequence = std::max(systemFrameSequence, *frameSequence);
        sequence = *frameSequence;
    }
    // 5.
    const std::int64_t acceptedAtMs = acceptedAtMsOverride.value_or(captureDriver.monotonicNowMs());
    // 6. Disposition.
    const auto disposition =
        coreState.systemRecovery().frameDisposition(generation, acceptedAtMs, sequence);
    using Disposition = SystemAudioFrameGenerationDisposition;
    if (disposition == Disposition::suppressedActive || disposition == Disposition::stale) return;
    // 7. Writer slot: one incumbent buffer is held back after a wholly overlapped candidate.
    if (disposition == Disposition::active &&
        systemWriterSlotArbiter.incumbentDecision(
            coreState.systemRecovery().generationFence().candidate()) ==
            SystemAudioWriterSlotDecision::holdOneIncumbentFrame)
        return;
    // 8.
    if (systemCadenceRejectedGeneration == generation) return;
    // 9.
    const auto adapterEntry = systemTapFrameAdapters.find(generation);
    if (!systemFormatDescription || !systemStreamDescription ||
        adapterEntry == systemTapFrameAdapters.end()) {
        ++systemPipelineCounters.conversionRejected;
        return;
    }
    const SystemTapFrameAdapter adapter = adapterEntry->second;
    // 10. Times.
    const MediaTime hostNow = hostClockNow();
    const bool hostTimeValid =
        (timestamp.mFlags & platform::audio::kAudioTimeStampHostTimeValid) != 0;
    MediaTime samplePTS;
    AudioClockTicks originalHostPTS{-1, 0};
    if (hostTimeValid) {
        const std::int64_t ns = captureDriver.hostTimeNanoseconds
                                    ? captureDriver.hostTimeNanoseconds(timestamp.mHostTime)
                                    : static_cast<std::int64_t>(timestamp.mHostTime);
        samplePTS = MediaTime::make(ns, kNanosecondTimescale);
        originalHostPTS = AudioClockTicks{ns, kNanosecondTimescale};
    } else {
        log("system timing: AudioTimeStamp hostTime invalid; falling back to current host clock");
        samplePTS = hostNow;
    }
    // 11. Adaptation and cadence.
    auto adapted = adaptSystemTapBuffer(list, adapter);
    if (!adapted) {
        ++systemPipelineCounters.conversionRejected;
        return;
    }
    const auto cadence = cadenceAdjustedSystemTapAdapter(adapter, adapted->inputFrameCount,
                                                         samplePTS, hostTimeValid, generation);
    if (cadence.didSwitch) {
        adapted = adaptSystemTapBuffer(list, cadence.adapter);
        if (!adapted) {
            ++systemPipelineCounters.conversionRejected;
            return;
        }
    }
    // 12. Cadence admission.
    switch (SystemAudioCadenceAdmissionPolicy::decide(
        disposition, cadence.isCadenceProven, cadence.requiresRecovery,
        systemCadenceProofRequiredGenerations.contains(generation))) {
        case SystemAudioCadenceAdmissionDecision::append:
            systemCadenceProofRequiredGenerations.erase(generation);
            break;
        case SystemAudioCadenceAdmissionDecision::waitForCandidateProof:
        case SystemAudioCadenceAdmissionDecision::drop:
            return;
        case SystemAudioCadenceAdmissionDecision::replaceActive:
            // The tap's later buffers stop at step 8; an idle policy begins a replacement.
            systemCadenceRejectedGeneration = generation;
            stepSystemRecovery(
                [acceptedAtMs](auto& policy) { return policy.cadenceMismatch(acceptedAtMs); });
            return;
        case SystemAudioCadenceAdmissionDecision::failCandidate:
            failSystemTapReplacement(generation, SystemAudioReplacementFailure::cadenceMismatch);
            return;
    }
    // 13. Length and real progress.
    std::shared_ptr<platform::audio::PCMBuffer> buffer = adapted->buffer;
    std::int64_t frameCount = buffer->frameLength();
    if (frameCount == 0) return;
    const auto ts = static_cast<std::int32_t>(systemStreamDescription->sampleRate);
    if (ts <= 0) return;
    systemMuxProgress.observeRealSourceProgress(
        samplePTS - systemPresentationOffset + MediaTime::make(frameCount, ts), acceptedAtMs);
    // 14. Overlap trim; a buffer that re-anchors the timeline is placed there instead.
    if (!systemPendingWakeReanchor && !systemPendingCommonGapArrival) {
        const std::optional<MediaTime> expected =
            nextExpectedSystemPTS ? nextExpectedSystemPTS : systemMuxProgress.nextPTS;
        if (expected) {
            const double rate = systemStreamDescription->sampleRate;
            const double overlapSeconds =
                (*expected - (samplePTS - systemPresentationOffset)).seconds();
            const auto trim = SystemOverlapTrimPolicy::decide(overlapSeconds, rate);
            if (const auto* residual =
                    std::get_if<SystemOverlapTrimPolicy::SubFrameResidual>(&trim)) {
                ++systemOverlapSubFrameSkipped;
                systemOverlapSkippedFrameSum += residual->frames;
                systemOverlapSkippedFrameMax =
                    std::max(systemOverlapSkippedFrameMax, residual->frames);
                logSystemOverlapTrimIfDue(frameCount);
            } else if (const auto* cut = std::get_if<SystemOverlapTrimPolicy::Trim>(&trim)) {
                const double rounded = std::round(rate);
                if (cut->frames <= 0 || !(rounded > 0) ||
                    rounded > std::numeric_limits<std::int32_t>::max())
                    return;
                const auto rts = static_cast<std::int32_t>(rounded);
                systemOverlapExactFrameSum += cut->exactFrames;
                systemOverlapExactFrameMax = std::max(systemOverlapExactFrameMax, cut->exactFrames);
                const auto continuity = SystemAudioPTSContinuityPolicy::decision(
                    SystemAudioTimelineTicks(0, rts), SystemAudioTimelineTicks(cut->frames, rts),
                    SystemAudioTimelineTicks(frameCount, rts),
                    SystemAudioTimelineTicks(5 * static_cast<std::int64_t>(rts), rts));
                if (continuity.kind != SystemAudioPTSDecision::Kind::append) {
                    if (disposition == Disposition::candidateProof)
                        systemWriterSlotArbiter.candidateWasFullyOverlapped(generation);
                    return;
                }
                const std::int64_t trimLeading = continuity.append->trimLeading.value();
                auto copy = copySystemBuffer(*buffer->audioBufferList(), frameCount, trimLeading);
                if (!copy) return;
                buffer = std::move(copy);
                ++systemOverlapTrimEvents;
                systemOverlapTrimFrames += trimLeading;
                logSystemOverlapTrimIfDue(frameCount);
                frameCount -= trimLeading;
                samplePTS = samplePTS + MediaTime::make(trimLeading, ts);
            }
        }
    }
    // 15. Candidate observation.
    if (disposition == Disposition::candidateProof) {
        systemWriterSlotArbiter.candidateWillAttemptWriter(generation);
        auto recovery = coreState.systemRecovery();
        const bool counts = recovery.observeCandidateFrame(generation, acceptedAtMs);
        coreState.replaceSystemRecovery(std::move(recovery));
        if (!counts) return;
    }
    // 16. On to the timing and append stage.
    appendAdmittedSystemTapBuffer(AdmittedSystemTapBuffer{
        generation, disposition, acceptedAtMs, admittedBeforeStopFence, std::move(buffer),
        frameCount, ts, samplePTS, originalHostPTS, hostNow, *systemStreamDescription});
}

}  // namespace zelvar::audio
