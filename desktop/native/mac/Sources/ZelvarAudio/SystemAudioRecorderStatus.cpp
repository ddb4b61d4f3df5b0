// The status document: one JSON object rebuilt from the engine's state on `queue` and replaced
// whole on disk, so that a reader sees either the previous or the new document.
#include <algorithm>

#include "ZelvarAudio/SystemAudioRecorder.h"
#include "ZelvarAudioSupport/AudioCaptureDurationPolicy.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "zelvar/platform/file_ops.h"

namespace zelvar::audio {

using platform::json::Value;

namespace {

// A single wall-clock reading starts each write: statusPayload gathers the recorder's state,
// counters and timings into a JSON value, the serializer adds the recording failure and the
// finalization timing, and the bytes replace the file at statusPath. A failure in the track
// health, the serializer or the replacement is logged and ends that attempt, and the caller is not
// told. Most optional values are left out while unset, so the set of keys varies with the
// recorder's state. The start timing is the exception: it keeps its keys and writes null for a
// moment that has not come.
std::string startTimingPhase(AudioRecorderState state) {
    switch (state) {
        case AudioRecorderState::starting:
            return "preparing";
        case AudioRecorderState::recording:
            return "recording";
        case AudioRecorderState::error:
            return "failed";
        // These three states share one phase, so a finished recording still reads "finalizing"
        // here; the document's "state" key tells them apart.
        case AudioRecorderState::finalizing:
        case AudioRecorderState::mixing:
        case AudioRecorderState::finalized:
            return "finalizing";
    }
    return "preparing";
}

}  // namespace

std::expected<Value, platform::PlatformError> SystemAudioRecorder::statusPayload(
    std::int64_t wallMs) {
    const auto& continuity = coreState.continuity();
    Value payload = Value::object();
    // The cast cuts to whole seconds: 12999 ms becomes 12, so two documents written within one
    // second can carry the same value.
    payload["ts"] = static_cast<std::int64_t>(static_cast<double>(wallMs) / 1000.0);
    payload["bytesWritten"] = currentFileSize();
    payload["state"] = std::string(rawValue(continuity.recorder));
    payload["writerCompleted"] = continuity.writerCompleted;
    payload["mixdownRecoveryEligible"] = continuity.mixdownRecoveryEligible;
    payload["echoCancellationEvidenceReliable"] = echoCancellationEpochs.evidenceReliable();
    payload["echoCancellationEpochs"] =
        EchoCancellationEpochEvidence::jsonArray(echoCancellationEpochs.snapshot(
            echoCancellationMediaCursorMs(EchoCancellationMediaBoundary::closing)));

    // freezeStopBoundary sets both stop stamps before its own status write. A reader has to take a
    // missing key as not known yet, not as zero.
    if (captureStoppedAtMs) payload["captureStoppedAtMs"] = *captureStoppedAtMs;
    if (captureStoppedMonotonicAtMs)
        payload["captureStoppedMonotonicMs"] = *captureStoppedMonotonicAtMs;
    if (captureStartedAtMs) payload["captureStartedAtMs"] = *captureStartedAtMs;
    payload["systemSyntheticMuxDurationMs"] = systemSyntheticMux.milliseconds();
    payload[ValidationJournalEvidence::preservedSparseKey] = preservedSparseTimelineMs;
    payload["excludedTimelineDurationMs"] = excludedTimelineDurationMs;

    // The duration needs both an accepted encoder start and a frozen stop. The policy can still
    // return nothing, and then neither duration key is written.
    if (encoderAcceptedAtMs && captureStoppedMonotonicAtMs) {
        if (auto trusted = AudioCaptureDurationPolicy::trustedDurationMs(
                *encoderAcceptedAtMs, *captureStoppedMonotonicAtMs, excludedTimelineDurationMs)) {
            payload["captureDurationMs"] = *trusted;
            // The figure the mixdown gets as its expected duration, once the tracks hold a
            // sample.
            if (firstPersistedMediaPTS) {
                // This conversion may also yield nothing, which leaves captureDurationMs standing
                // without a media duration.
                if (auto media = recorder::writtenMediaTimelineDurationMs(
                        *trusted, {firstPersistedMediaPTS, sessionStartPTS, sessionReferencePTS}))
                    payload["mediaTimelineDurationMs"] = *media;
            }
        }
    }

    const AudioIngressSnapshot ingress = micIngress->snapshot();
    // All counters come from one snapshot, so they belong to the same moment. "dropped" and
    // "backpressured" carry the same counter; adding them would count a refused buffer twice.
    payload["micCallbackQueue"] = Value{{"capacity", micIngress->capacity()},
                                        {"pending", ingress.pending},
                                        {"maximumObservedPending", ingress.maximumObservedPending},
                                        {"dropped", ingress.backpressured},
                                        {"accepted", ingress.accepted},
                                        {"staleGeneration", ingress.staleGeneration},
                                        {"backpressured", ingress.backpressured},
                                        {"closed", ingress.closed}};
    payload["sourceSync"] =
        Value{{"microphone", sourceSyncPayload(coreState.microphoneSync().snapshot())},
              {"system", sourceSyncPayload(coreState.systemSync().snapshot())},
              {"paired", pairedSourceSyncPayload(pairedSourceSyncEvidence->snapshot())}};

    if (encoderAcceptedAtMs) {
        // A source without a first frame gives null instead of losing its key.
        auto firstFrameAt = [this](const std::optional<std::int64_t>& at) {
            return at ? Value(*at - startMarkerAtMs) : Value(nullptr);
        };
        // Times are relative to the start marker, which sits at 0. With the marker at 5000 and the
        // encoder accepted at 5120, encoderAcceptedAt is 120; a first frame at 4990 would give
        // -10, so readers must accept negative values. The microphone is required only when it is
        // part of the recording, the system track in every case.
        payload["startTiming"] =
            Value{{"contractVersion", 1},
                  {"clock", "marker-relative-monotonic-ms"},
                  {"markerKind", markerKind},
                  {"phase", startTimingPhase(continuity.recorder)},
                  {"markerAt", 0},
                  {"encoderAcceptedAt", *encoderAcceptedAtMs - startMarkerAtMs},
                  {"missingMarkerDetectedAt", nullptr},
                  {"sources",
                   Value{{"mic", Value{{"required", includeMic},
                                       {"firstFrameAt", firstFrameAt(micFirstFrameMonotonicAtMs)}}},
                         {"system",
                          Value{{"required", true},
                                {"firstFrameAt", firstFrameAt(systemFirstFrameMonotonicAtMs)}}}}}};
    }
    payload["wakeSequence"] = wakeSequence;
    payload["fullWakeSequence"] = fullWakeSequence;
    // The lid hold wins when both holds are active, and the key is absent when neither is.
    if (lidSleepHold.isActive()) {
        payload["sourceRecoveryHold"] = "lid-closed";
    } else if (suspendFence.isActive()) {
        payload["sourceRecoveryHold"] = "suspend";
    }
    if (lastWakeAtMs) payload["lastWakeAtMs"] = *lastWakeAtMs;

    // The same reading goes in as fractional seconds, unlike the truncated "ts", so gaps keep
    // their milliseconds. An error here gives up the whole document, not just this key.
    auto tracks = audioTrackHealthPayload(static_cast<double>(wallMs) / 1000.0).jsonObject();
    if (!tracks) return std::unexpected(tracks.error());
    payload["audioTracks"] = std::move(*tracks);
    return payload;
}

void SystemAudioRecorder::writeStatus() {
    const std::int64_t wallMs = captureDriver.wallNowMs();
    auto payload = statusPayload(wallMs);
    if (!payload) {
        log("status write failed: " + payload.error().description);
        return;
    }
    // Timing exists once teardown has fenced the sources; the later stages are passed as they
    // stand, set or not.
    std::optional<NativeFinalizationTiming> timing;
    if (finalizationSourcesFencedAtMs)
        timing.emplace(*finalizationSourcesFencedAtMs, finalizationInputsFinishedAtMs,
                       finalizationWriterFinishedAtMs, finalizationNativeFinalizedAtMs,
                       finalizationCompositionOutcome);
    auto data = NativeRecorderStatusSerializer::data(*payload, recordingFailure.value, timing);
    if (!data) {
        log("status write failed: " + data.error().description);
        return;
    }
    // A failed replacement is not retried here; the next call rebuilds the document from the state
    // of that moment.
    if (auto written = platform::file_ops::replaceAtomically(statusPath, *data); !written)
        log("status write failed: " + written.error().description);
}

}  // namespace zelvar::audio
