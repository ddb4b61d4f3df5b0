// Pieces of the status document built from the engine's state: the output's size, the per-track
// health, the clock-sync objects, the levels of a buffer and the start failure.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "ZelvarAudio/SystemAudioRecorder.h"

namespace zelvar::audio {

using platform::json::Value;

namespace {

// Live engine state is turned into the values the status document carries, and a failed start is
// recorded and published. audioTrackHealthPayload fills the fields common to both tracks through
// commonTrackHealth, then adds what is specific to the microphone or the system track. The two
// sync helpers turn evidence snapshots into JSON, and computeLevels reduces one PCM buffer to
// loudness figures and sample counts. Each publishStartFailure overload marks the error and writes
// the status within one block on the state queue, so no other block on it runs in between.
std::string recoveryPhaseText(SystemAudioRouteRecoveryPhase::Kind kind) {
    using Kind = SystemAudioRouteRecoveryPhase::Kind;
    switch (kind) {
        case Kind::settling:
            return "settling";
        case Kind::awaitingReplacement:
            return "awaiting-replacement";
        case Kind::awaitingFirstAcceptedFrame:
            return "awaiting-first-accepted-frame";
        case Kind::probation:
            return "probation";
        case Kind::backingOff:
            return "backing-off";
        case Kind::stopping:
            return "stopping";
        case Kind::idle:
            return "idle";
        case Kind::exhausted:
            return "exhausted";
        case Kind::stopped:
            return "stopped";
    }
    return "idle";
}

// The fields both tracks fill the same way.
AudioTrackHealthSnapshot commonTrackHealth(AudioTrackState state,
                                           const ActiveSourceEvidenceAccumulator& evidence,
                                           std::int64_t frameCount, float rmsDb, float peakDb,
                                           const AudioSignalEvidenceAccumulator& signal,
                                           double now) {
    AudioTrackHealthSnapshot s;
    s.state = state;
    s.firstFrameAtMs = evidence.firstFrameAtMs();
    s.lastFrameAtMs = evidence.lastFrameAtMs();
    s.frameCount = frameCount;
    s.acceptedSampleFrames = evidence.acceptedSampleFrames;
    s.acceptedDurationMs = evidence.acceptedDurationMs();
    s.gapMs = evidence.gapMs(now);
    // Without an accepted frame the maximum keeps the snapshot's default, so a silent start is not
    // reported as a measured gap.
    if (evidence.acceptedSampleFrames > 0) s.maxInterFrameGapMs = evidence.maxActiveInterFrameGapMs;
    s.postWakeSegment = evidence.postWakeSegment;
    s.rmsDb = rmsDb;
    s.peakDb = peakDb;
    // The check keeps the division away from zero, and an empty accumulator leaves all four fields
    // at their defaults. The division runs in double and is narrowed afterwards, which keeps large
    // sample counts exact: an amplitude sum of 140 over 400 samples gives 0.35.
    if (signal.sampleCount > 0) {
        s.meanRms =
            static_cast<float>(signal.weightedAmplitude / static_cast<double>(signal.sampleCount));
        s.maxPeak = signal.maximumPeak;
        s.sampleCount = signal.sampleCount;
        s.audibleSampleCount = signal.audibleSampleCount;
    }
    return s;
}

}  // namespace

std::int64_t SystemAudioRecorder::currentFileSize() const {
    std::error_code error;
    // The error_code overload does not throw for a missing or unreadable file. Such a file counts
    // as 0 bytes, so a status write before the output exists still gets a number.
    auto size = std::filesystem::file_size(output, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

// The time is in seconds, although the gap computed from it is in milliseconds. statusPayload
// passes its reading divided by 1000.0; passing milliseconds would distort the gaps of both
// tracks.
AudioTracksHealthSnapshot SystemAudioRecorder::audioTrackHealthPayload(double now) {
    const auto& continuity = coreState.continuity();
    AudioTracksHealthSnapshot tracks;

    auto& mic = tracks.mic;
    // This assignment replaces the whole snapshot, so it has to come before the fields set one by
    // one below; the system track follows the same order.
    mic = commonTrackHealth(continuity.mic, coreState.microphoneEvidence(),
                            micPipelineCounters.acceptedBuffers, micRMSDb, micPeakDb,
                            micSignalEvidence, now);
    if (micSelection) {
        mic.selectionReason = micSelection->reason;
        mic.transport = micSelection->transport;
    }
    // Two state machines count attempts separately. The larger count is reported and not the sum,
    // so 2 and 3 give 3. The configuration changes below are combined the same way.
    mic.retryCount = std::max(coreState.microphoneRecovery().attemptCount(),
                              coreState.microphoneTransactionAttemptCount());
    mic.configurationChangeCount =
        std::max(coreState.microphoneRecovery().configurationChangeCount(),
                 coreState.microphoneConfigurationChangeCount());
    mic.errorCode = micLastErrorCode;
    // The callback count comes from the ingress and is written into a copy, which leaves the live
    // pipeline counters as they are.
    AudioSourcePipelineCounters micCounters = micPipelineCounters;
    micCounters.callbacksSeen = micIngress->snapshot().callbacksSeen;
    mic.pipeline = micCounters;

    auto& system = tracks.system;
    system = commonTrackHealth(continuity.system, coreState.systemEvidence(),
                               systemPipelineCounters.acceptedBuffers, systemRMSDb, systemPeakDb,
                               systemSignalEvidence, now);
    system.retryCount = systemRecoveryLastAttempt;
    system.configurationChangeCount = systemRouteSequence;
    system.errorCode = systemLastErrorCode;
    const auto& recovery = coreState.systemRecovery();
    system.recoveryPhase = recoveryPhaseText(recovery.phase().kind());
    const auto& fence = recovery.generationFence();
    // During a replacement the candidate is reported in preference to the tap still active: with
    // candidate 5 and active 4 the value is 5. With neither, the field stays unset.
    if (auto generation = fence.candidate() ? fence.candidate() : fence.active())
        system.recoveryGeneration = generation->rawValue;
    if (systemRecoveryTrigger)
        system.recoveryTrigger = std::string(rawValue(*systemRecoveryTrigger));
    system.recoveryStartedAtMonotonicMs = systemRecoveryStartedAtMs;
    system.routeEventMonotonicMs = systemRouteEventMonotonicMs;
    system.lastRouteEventMonotonicMs = systemLastRouteEventMonotonicMs;
    system.lastAcceptedFrameMonotonicMs = systemLastAcceptedFrameMonotonicAtMs;
    system.routeSequence = systemRouteSequence;
    // The fence holds at most one candidate, so this count is 0 or 1.
    system.candidateCount = fence.candidate() ? 1 : 0;
    system.captureStoppedMonotonicMs = captureStoppedMonotonicAtMs;
    system.pipeline = systemPipelineCounters;
    return tracks;
}

Value SystemAudioRecorder::sourceSyncPayload(const SourceSyncEvidenceSnapshot& snapshot) {
    Value object = Value::object();
    object["phase"] = std::string(rawValue(snapshot.phase));
    object["observations"] = snapshot.observations;
    // Key names are what readers of the document depend on and need not match the fields:
    // consecutiveStableObservations appears as "stableObservations". Renaming a field must not
    // change its key.
    object["stableObservations"] = snapshot.consecutiveStableObservations;
    object["transitions"] = snapshot.transitions;
    if (snapshot.holdoverReason)
        object["holdoverReason"] = std::string(rawValue(*snapshot.holdoverReason));
    return object;
}

Value SystemAudioRecorder::pairedSourceSyncPayload(
    const PairedSourceSyncEvidenceSnapshot& snapshot) {
    Value object = Value::object();
    object["phase"] = std::string(rawValue(snapshot.phase));
    object["routeGeneration"] = snapshot.routeGeneration;
    object["confidence"] = std::string(rawValue(snapshot.confidence));
    object["referenceActivity"] = std::string(rawValue(snapshot.referenceActivity));
    object["microphoneActivity"] = std::string(rawValue(snapshot.microphoneActivity));
    object["stationarity"] = std::string(rawValue(snapshot.stationarity));
    object["drift"] = std::string(rawValue(snapshot.drift));
    object["windowsEvaluated"] = snapshot.windowsEvaluated;
    object["lockedWindows"] = snapshot.lockedWindows;
    object["rejectedWindows"] = snapshot.rejectedWindows;
    // This run comes from consecutiveReliableWindows and the streak below from
    // consecutiveRejectedWindows, whereas "rejectedWindows" above is a separate counter.
    object["stableWindows"] = snapshot.consecutiveReliableWindows;
    object["rejectedWindowStreak"] = snapshot.consecutiveRejectedWindows;
    object["pendingFrames"] = snapshot.pendingFrames;
    object["maximumObservedPendingFrames"] = snapshot.maximumObservedPendingFrames;
    object["droppedFrames"] = snapshot.droppedFrames;
    object["retainedSampleCount"] = snapshot.retainedSampleCount;
    // The last three values are written only when set, which keeps a lag bucket of 0 distinct from
    // no bucket at all.
    if (snapshot.lagBucketMs) object["lagBucketMs"] = *snapshot.lagBucketMs;
    if (snapshot.lastRejectionReason)
        object["lastRejectionReason"] = std::string(rawValue(*snapshot.lastRejectionReason));
    if (snapshot.lastRealEvidenceRange)
        object["lastRealEvidenceRange"] =
            Value{{"startMs", snapshot.lastRealEvidenceRange->startMs},
                  {"endMs", snapshot.lastRealEvidenceRange->endMs}};
    return object;
}

void SystemAudioRecorder::publishStartFailure(const platform::PlatformError& error) {
    // The synchronous call is what allows the block to capture the error by reference, and the
    // write has been attempted by the time the method returns. The error is marked first so that
    // the document is built afterwards.
    queue->sync([&] {
        markRecordingError(NativeRecordingFailure(error.description));
        writeStatus();
    });
}

void SystemAudioRecorder::publishStartFailure(const NativeRecordingStartupError& error) {
    queue->sync([&] {
        // Unlike the overload above, this one also stores the structured startup failure next to
        // the description.
        markRecordingError(
            NativeRecordingFailure(error.description(), std::nullopt, error.startupFailure));
        writeStatus();
    });
}

AudioBufferLevels SystemAudioRecorder::computeLevels(const platform::audio::PCMBuffer& buffer) {
    AudioBufferLevels levels;
    const float* const* channels = buffer.floatChannelData();
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t channelCount = buffer.format().channelCount();
    // Without float data, frames or channels the default levels go back; this also keeps the
    // divisions by the sample count below away from zero.
    if (!channels || frames == 0 || channelCount == 0) return levels;
    // Interleaved buffers hold every channel behind one pointer.
    const std::uint32_t pointers = buffer.format().isInterleaved() ? 1 : channelCount;
    // Both layouts visit the same samples. For 512 stereo frames, interleaved data is one pointer
    // with 1024 samples and planar data is two pointers with 512 each.
    const std::uint32_t perPointer =
        buffer.format().isInterleaved() ? frames * channelCount : frames;
    float sumSquares = 0;
    float sumMagnitudes = 0;
    float largest = 0;
    std::int64_t audible = 0;
    for (std::uint32_t p = 0; p < pointers; ++p) {
        const float* samples = channels[p];
        for (std::uint32_t i = 0; i < perPointer; ++i) {
            const float x = samples[i];
            const float magnitude = std::fabs(x);
            sumSquares += x * x;
            sumMagnitudes += magnitude;
            largest = std::max(largest, magnitude);
            // Comparing the magnitude treats negative and positive samples alike, and a sample
            // exactly at the threshold counts as audible.
            if (magnitude >= 0.0017782794f) ++audible;
        }
    }
    // The frame count is widened to 64 bits before the multiplication. The result pools all
    // channels, so the levels describe the buffer as a whole and not a single channel.
    const auto n = static_cast<std::int64_t>(frames) * channelCount;
    const float root = std::sqrt(sumSquares / static_cast<float>(n));
    // The logarithm of zero would be minus infinity, so exact silence is reported as -120. A root
    // of 1.0 gives 0 dB and 0.1 gives -20 dB. The value is not a floor: a root of 0.0000001 gives
    // about -140.
    levels.rms = root > 0 ? 20 * std::log10(root) : -120;
    levels.peak = largest > 0 ? 20 * std::log10(largest) : -120;
    // This is the mean of the magnitudes on the linear scale, so samples 0.1 and -0.1 give 0.1 and
    // do not cancel out; maxPeak is linear as well.
    levels.meanAmplitude = sumMagnitudes / static_cast<float>(n);
    levels.maxPeak = largest;
    levels.sampleCount = n;
    levels.audibleSampleCount = audible;
    return levels;
}

}  // namespace zelvar::audio
