/*
 * Turns the recorder's failure and finalization records into JSON and merges them into the status
 * payload. One table per enum pairs its values with their tokens; encoding, decoding and case
 * listing all read that same table, so the directions cannot drift apart. The record types build
 * their own JSON objects from those tokens, and the serializer places the objects in a copy of the
 * payload after clearing the keys it owns. A failure goes through the first-failure holder only if
 * a caller puts it there; the serializer takes whatever failure it is given.
 */
#include "ZelvarAudioSupport/NativeRecorderStatus.h"

namespace zelvar::audio {

namespace {

using Json = platform::json::Value;

// These tokens are written to the status file, so changing one changes what its readers see.
constexpr detail::RawTable<NativeRecorderTerminalReason, 3> kTerminalReasons{{
    {NativeRecorderTerminalReason::noAudioSourceUnavailable, "no-audio-source-unavailable"},
    {NativeRecorderTerminalReason::startupBlockedBeforeSystemAttempt,
     "startup-blocked-before-system-attempt"},
    {NativeRecorderTerminalReason::sourceDurationOutlier, "source-duration-outlier"},
}};

// Stage tokens join words with underscores while the other tables here use hyphens; decoding needs
// the exact spelling.
constexpr detail::RawTable<NativeRecordingStartupStage, 6> kStages{{
    {NativeRecordingStartupStage::statusJournalPrepare, "status_journal_prepare"},
    {NativeRecordingStartupStage::sidecarSpawn, "sidecar_spawn"},
    {NativeRecordingStartupStage::avassetwriterCreate, "avassetwriter_create"},
    {NativeRecordingStartupStage::avassetwriterStartSession, "avassetwriter_start_session"},
    {NativeRecordingStartupStage::encoderAckWait, "encoder_ack_wait"},
    {NativeRecordingStartupStage::unknown, "unknown"},
}};

constexpr detail::RawTable<NativeRecordingStartupErrorCode, 8> kErrorCodes{{
    {NativeRecordingStartupErrorCode::osstatusError, "osstatus-error"},
    {NativeRecordingStartupErrorCode::writerStartFailed, "writer-start-failed"},
    {NativeRecordingStartupErrorCode::spawnFailed, "spawn-failed"},
    {NativeRecordingStartupErrorCode::statusIOFailed, "status-io-failed"},
    {NativeRecordingStartupErrorCode::timeout, "timeout"},
    {NativeRecordingStartupErrorCode::cancelled, "cancelled"},
    {NativeRecordingStartupErrorCode::processExit, "process-exit"},
    {NativeRecordingStartupErrorCode::unknownError, "unknown-error"},
}};

constexpr detail::RawTable<NativeRecordingStartupEncoderState, 4> kEncoderStates{{
    {NativeRecordingStartupEncoderState::notCreated, "not-created"},
    {NativeRecordingStartupEncoderState::preparing, "preparing"},
    {NativeRecordingStartupEncoderState::recording, "recording"},
    {NativeRecordingStartupEncoderState::unknown, "unknown"},
}};

constexpr detail::RawTable<NativeRecordingStartupSourceState, 4> kSourceStates{{
    {NativeRecordingStartupSourceState::ready, "ready"},
    {NativeRecordingStartupSourceState::failed, "failed"},
    {NativeRecordingStartupSourceState::notStarted, "not-started"},
    {NativeRecordingStartupSourceState::unknown, "unknown"},
}};

constexpr detail::RawTable<NativeFinalizationCompositionOutcome, 3> kOutcomes{{
    {NativeFinalizationCompositionOutcome::skipped, "skipped"},
    {NativeFinalizationCompositionOutcome::completed, "completed"},
    {NativeFinalizationCompositionOutcome::failed, "failed"},
}};

// Copies the enum half of the rows in table order. Deriving the case lists this way means a row
// added to a table shows up in the matching list without a second edit.
template <typename Enum, std::size_t N>
constexpr std::array<Enum, N> casesOf(const detail::RawTable<Enum, N>& table) {
    std::array<Enum, N> cases{};
    for (std::size_t i = 0; i < N; ++i) cases[i] = table[i].first;
    return cases;
}

// The arrays have static storage because allCases returns spans, which do not own their elements;
// a span over a local copy would dangle.
constexpr auto kAllTerminalReasons = casesOf(kTerminalReasons);
constexpr auto kAllStages = casesOf(kStages);
constexpr auto kAllErrorCodes = casesOf(kErrorCodes);
constexpr auto kAllEncoderStates = casesOf(kEncoderStates);
constexpr auto kAllSourceStates = casesOf(kSourceStates);
constexpr auto kAllOutcomes = casesOf(kOutcomes);

// Goes through std::string so that the view's length decides what is copied and no terminating
// null is needed.
Json raw(std::string_view token) { return Json(std::string(token)); }

// An absent value becomes an explicit null instead of a missing key, which keeps the key set of
// the timing object fixed.
template <typename T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// A new enumerator needs its own row in the table, and the row count in the table's type must grow
// with it; the overloads below depend on their tables in the same way.
std::string_view rawValue(NativeRecorderTerminalReason value) {
    return detail::rawOf(kTerminalReasons, value);
}
std::string_view rawValue(NativeRecordingStartupStage value) {
    return detail::rawOf(kStages, value);
}
std::string_view rawValue(NativeRecordingStartupErrorCode value) {
    return detail::rawOf(kErrorCodes, value);
}
std::string_view rawValue(NativeRecordingStartupEncoderState value) {
    return detail::rawOf(kEncoderStates, value);
}
std::string_view rawValue(NativeRecordingStartupSourceState value) {
    return detail::rawOf(kSourceStates, value);
}
std::string_view rawValue(NativeFinalizationCompositionOutcome value) {
    return detail::rawOf(kOutcomes, value);
}

// The fromRaw specializations differ only in their return type, so a caller has to name the enum
// it wants. The token "unknown" shows why: it stands in the stage, encoder and source tables and
// decodes to a different enum for each.
template <>
std::optional<NativeRecorderTerminalReason> fromRaw(std::string_view raw) {
    return detail::valueOf(kTerminalReasons, raw);
}
template <>
std::optional<NativeRecordingStartupStage> fromRaw(std::string_view raw) {
    return detail::valueOf(kStages, raw);
}
template <>
std::optional<NativeRecordingStartupErrorCode> fromRaw(std::string_view raw) {
    return detail::valueOf(kErrorCodes, raw);
}
template <>
std::optional<NativeRecordingStartupEncoderState> fromRaw(std::string_view raw) {
    return detail::valueOf(kEncoderStates, raw);
}
template <>
std::optional<NativeRecordingStartupSourceState> fromRaw(std::string_view raw) {
    return detail::valueOf(kSourceStates, raw);
}
template <>
std::optional<NativeFinalizationCompositionOutcome> fromRaw(std::string_view raw) {
    return detail::valueOf(kOutcomes, raw);
}

// Lists the values in table order; the span stays valid for the life of the program.
template <>
std::span<const NativeRecorderTerminalReason> allCases() {
    return kAllTerminalReasons;
}
template <>
std::span<const NativeRecordingStartupStage> allCases() {
    return kAllStages;
}
template <>
std::span<const NativeRecordingStartupErrorCode> allCases() {
    return kAllErrorCodes;
}
template <>
std::span<const NativeRecordingStartupEncoderState> allCases() {
    return kAllEncoderStates;
}
template <>
std::span<const NativeRecordingStartupSourceState> allCases() {
    return kAllSourceStates;
}
template <>
std::span<const NativeFinalizationCompositionOutcome> allCases() {
    return kAllOutcomes;
}

// Five of the keys come from the fields; version, platform and encoderAccepted are constants, so
// two failures with equal fields give the same object.
Json NativeRecordingStartupFailure::jsonObject() const {
    Json object = Json::object();
    object["version"] = 1;
    object["platform"] = "macos";
    object["stage"] = raw(rawValue(stage));
    object["errorCode"] = raw(rawValue(errorCode));
    object["encoderState"] = raw(rawValue(encoderState));
    object["micState"] = raw(rawValue(micState));
    object["systemState"] = raw(rawValue(systemState));
    // The encoder never accepted audio when start-up failed, whatever state it had reached.
    object["encoderAccepted"] = false;
    return object;
}

// Stage and encoder state pass through unchanged; only the error code can be replaced. For
// example, an OSStatus error with default writerStartFailed becomes osstatusError when the
// override is allowed and stays writerStartFailed when it is not.
NativeRecordingStartupError NativeRecordingStartupError::classify(
    const platform::PlatformError& error, NativeRecordingStartupStage stage,
    NativeRecordingStartupErrorCode defaultCode, NativeRecordingStartupEncoderState encoderState,
    bool allowOSStatusOverride) {
    auto code = defaultCode;
    if (allowOSStatusOverride && error.domain == platform::domains::kOSStatus) {
        code = NativeRecordingStartupErrorCode::osstatusError;
    }
    // The complete error is kept beside the classification, so its description remains available
    // even though the code names only a broad class.
    return NativeRecordingStartupError{
        error, NativeRecordingStartupFailure(stage, code, encoderState,
                                             NativeRecordingStartupSourceState::notStarted,
                                             NativeRecordingStartupSourceState::notStarted)};
}

// Nothing here resets the held value, so the first failure stays for the life of the object unless
// a caller changes the field. The check and the store are separate steps without a lock, so calls
// from several threads must be ordered by the caller.
bool FirstNativeRecordingFailure::record(NativeRecordingFailure failure) {
    if (value) return false;
    value = std::move(failure);
    return true;
}

Json NativeFinalizationTiming::jsonObject() const {
    Json object = Json::object();
    object["contractVersion"] = 1;
    object["clock"] = raw(clock);
    // The fencing time is the one time that must exist; the later steps may not have been reached
    // and are then null.
    object["sourcesFencedAtMs"] = sourcesFencedAtMs;
    object["inputsFinishedAtMs"] = orNull(inputsFinishedAtMs);
    object["writerFinishedAtMs"] = orNull(writerFinishedAtMs);
    object["nativeFinalizedAtMs"] = orNull(nativeFinalizedAtMs);
    // Cannot use orNull, which would hand the enum itself to Json instead of its token.
    object["compositionOutcome"] =
        compositionOutcome ? raw(rawValue(*compositionOutcome)) : Json(nullptr);
    return object;
}

std::expected<std::string, platform::PlatformError> NativeRecorderStatusSerializer::data(
    const Json& payload, const std::optional<NativeRecordingFailure>& failure,
    const std::optional<NativeFinalizationTiming>& finalizationTiming) {
    // Erasing and assigning by key below need an object, so other JSON kinds are turned away
    // first.
    if (!payload.is_object()) {
        return std::unexpected(platform::PlatformError(platform::json::kDomain, 2,
                                                       "status payload is not a JSON object"));
    }
    Json status = payload;
    // The owned keys are erased even when nothing replaces them. A payload that still carries an
    // old "errorMessage" and comes with no failure therefore loses that key instead of reporting a
    // stale error.
    for (const char* key :
         {"errorMessage", "terminalReason", "startupFailure", "finalizationTiming"}) {
        status.erase(key);
    }
    // The message is written for any failure, even an empty one; the reason and the start-up
    // record appear only when set.
    if (failure) {
        status["errorMessage"] = failure->message;
        if (failure->terminalReason) {
            status["terminalReason"] = raw(rawValue(*failure->terminalReason));
        }
        if (failure->startupFailure) {
            status["startupFailure"] = failure->startupFailure->jsonObject();
        }
    }
    if (finalizationTiming) status["finalizationTiming"] = finalizationTiming->jsonObject();
    // The second way to fail: the dump's own error, as for a non-finite number in the payload, is
    // passed on to the caller.
    return platform::json::dump(status);
}

}  // namespace zelvar::audio
