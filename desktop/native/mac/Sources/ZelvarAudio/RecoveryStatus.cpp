/*
 * Rebuilds the mixdown's inputs from the status file's JSON for an offline recovery. decode turns
 * the bytes into optional fields, and recoveryInputs then fills its result step by step, returning
 * early with what it has as soon as something needed for the source plan is missing. A damaged or
 * incomplete status therefore does not fail here; it yields fewer inputs. The command's own
 * expected duration is kept in every case.
 */
#include "ZelvarAudio/RecoveryStatus.h"

#include "ZelvarAudioSupport/M4AValidation.h"
#include "zelvar/base/json_integer.h"

namespace zelvar::audio::recorder {

namespace {

using Json = platform::json::Value;

// A field read: absent (missing or null), a value, or a type mismatch.
template <typename T>
struct Field {
    bool ok = true;
    std::optional<T> value;
};

// A wrong type shows as `ok` false with no value, while an absent or null key gives `ok` true with
// no value; callers must test `ok` first to tell the two apart.
Field<std::int64_t> integerField(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    // The status file's sample counts and durations are integer literals only.
    const auto value = base::json::int64_by_rule(*it, base::json::IntegerRule::integerLiteral);
    return {value.has_value(), value};
}

// `ok` is only ever cleared, never set, so one flag can serve both tracks in turn. An object
// without counts still gives a present source with empty fields, which recoveryInputs treats
// differently from an absent one.
std::optional<RecoveryStatusSource> decodeSource(const Json& value, bool& ok) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) {
        ok = false;
        return std::nullopt;
    }
    const auto frames = integerField(value, "acceptedSampleFrames");
    const auto ms = integerField(value, "acceptedDurationMs");
    if (!frames.ok || !ms.ok) {
        ok = false;
        return std::nullopt;
    }
    return RecoveryStatusSource{frames.value, ms.value};
}

}  // namespace

std::optional<RecoveryStatus> RecoveryStatus::decode(const std::string& bytes) {
    // Exceptions are switched off, so malformed text comes back as a discarded value and takes the
    // same exit as a root that is not an object.
    const Json root = Json::parse(bytes, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    RecoveryStatus status;

    if (const auto it = root.find("echoCancellationEvidenceReliable");
        it != root.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::nullopt;
        status.echoCancellationEvidenceReliable = it->get<bool>();
    }
    if (const auto it = root.find("echoCancellationEpochs"); it != root.end() && !it->is_null()) {
        auto epochs = EchoCancellationEpochEvidence::fromJson(*it);
        if (!epochs) return std::nullopt;
        status.echoCancellationEpochs = std::move(*epochs);
    }
    if (const auto it = root.find("audioTracks"); it != root.end() && !it->is_null()) {
        if (!it->is_object()) return std::nullopt;
        bool ok = true;
        RecoveryStatusTracks tracks;
        if (const auto mic = it->find("mic"); mic != it->end()) tracks.mic = decodeSource(*mic, ok);
        if (const auto sys = it->find("system"); sys != it->end()) {
            tracks.system = decodeSource(*sys, ok);
        }
        if (!ok) return std::nullopt;
        status.audioTracks = tracks;
    }
    const auto synthetic = integerField(root, "systemSyntheticMuxDurationMs");
    if (!synthetic.ok) return std::nullopt;
    status.systemSyntheticMuxDurationMs = synthetic.value;
    return status;
}

RecoveryInputs recoveryInputs(const OfflineCommand& command,
                              const std::optional<std::string>& statusBytes) {
    RecoveryInputs inputs;
    inputs.expectedDurationSeconds = command.expectedDurationSeconds;
    // Read from the raw bytes before decoding, so this figure does not depend on whether the
    // status decodes.
    inputs.preservedSparseSeconds = ValidationJournalEvidence::preservedSparseSeconds(statusBytes);
    const std::optional<RecoveryStatus> status =
        statusBytes ? RecoveryStatus::decode(*statusBytes) : std::nullopt;
    if (!status) return inputs;

    // An absent reliability flag compares unequal to true, so it withholds the epochs just as
    // false does.
    if (command.kind == OfflineCommandKind::recoverMixdownAEC &&
        status->echoCancellationEvidenceReliable == true) {
        const auto checked = EchoCancellationEpochEvidence::validate(
            status->echoCancellationEpochs.value_or(std::vector<EchoCancellationEpoch>{}));
        if (checked) inputs.epochs = *checked;
    }

    if (!status->audioTracks || !status->audioTracks->system) return inputs;
    const RecoveryStatusSource& system = *status->audioTracks->system;
    if (!system.acceptedSampleFrames || !system.acceptedDurationMs) return inputs;
    AudioMixdownSourcePlan plan;
    plan.system = {*system.acceptedSampleFrames, *system.acceptedDurationMs,
                   status->systemSyntheticMuxDurationMs.value_or(0)};
    if (const auto& mic = status->audioTracks->mic) {
        // The plan is stored only at the end, so a microphone lacking a count discards the system
        // half as well. With no microphone entry the plan goes out with the system source alone.
        if (!mic->acceptedSampleFrames || !mic->acceptedDurationMs) return inputs;
        plan.microphone =
            AudioMixdownSourceEvidence{*mic->acceptedSampleFrames, *mic->acceptedDurationMs, 0};
    }
    inputs.plan = plan;
    return inputs;
}

}  // namespace zelvar::audio::recorder
