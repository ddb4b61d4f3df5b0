// Why a recording failed and how its finalization went, as written into the recorder's status
// file: the start-up failure record, the first failure of a recording, the finalization timing
// and the serializer that owns their top-level keys of the status file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ZelvarAudioSupport/RawValue.h"
#include "zelvar/platform/error.h"
#include "zelvar/platform/json.h"

namespace zelvar::audio {

enum class NativeRecorderTerminalReason {
    noAudioSourceUnavailable,
    startupBlockedBeforeSystemAttempt,
    sourceDurationOutlier,
};

enum class NativeRecordingStartupStage {
    statusJournalPrepare,
    sidecarSpawn,
    avassetwriterCreate,
    avassetwriterStartSession,
    encoderAckWait,
    unknown,
};

enum class NativeRecordingStartupErrorCode {
    osstatusError,
    writerStartFailed,
    spawnFailed,
    statusIOFailed,
    timeout,
    cancelled,
    processExit,
    unknownError,
};

enum class NativeRecordingStartupEncoderState { notCreated, preparing, recording, unknown };

enum class NativeRecordingStartupSourceState { ready, failed, notStarted, unknown };

enum class NativeFinalizationCompositionOutcome { skipped, completed, failed };

std::string_view rawValue(NativeRecorderTerminalReason value);
std::string_view rawValue(NativeRecordingStartupStage value);
std::string_view rawValue(NativeRecordingStartupErrorCode value);
std::string_view rawValue(NativeRecordingStartupEncoderState value);
std::string_view rawValue(NativeRecordingStartupSourceState value);
// The composition outcome is built from its token like the others, but it has no JSON
// decoding of its own: the status file only ever writes it.
std::string_view rawValue(NativeFinalizationCompositionOutcome value);

template <>
std::optional<NativeRecorderTerminalReason> fromRaw(std::string_view raw);
template <>
std::optional<NativeRecordingStartupStage> fromRaw(std::string_view raw);
template <>
std::optional<NativeRecordingStartupErrorCode> fromRaw(std::string_view raw);
template <>
std::optional<NativeRecordingStartupEncoderState> fromRaw(std::string_view raw);
template <>
std::optional<NativeRecordingStartupSourceState> fromRaw(std::string_view raw);
template <>
std::optional<NativeFinalizationCompositionOutcome> fromRaw(std::string_view raw);

template <>
std::span<const NativeRecorderTerminalReason> allCases();
template <>
std::span<const NativeRecordingStartupStage> allCases();
template <>
std::span<const NativeRecordingStartupErrorCode> allCases();
template <>
std::span<const NativeRecordingStartupEncoderState> allCases();
template <>
std::span<const NativeRecordingStartupSourceState> allCases();
template <>
std::span<const NativeFinalizationCompositionOutcome> allCases();

struct NativeRecordingStartupFailure {
    NativeRecordingStartupStage stage;
    NativeRecordingStartupErrorCode errorCode;
    NativeRecordingStartupEncoderState encoderState;
    NativeRecordingStartupSourceState micState;
    NativeRecordingStartupSourceState systemState;

    NativeRecordingStartupFailure(NativeRecordingStartupStage stage,
                                  NativeRecordingStartupErrorCode errorCode,
                                  NativeRecordingStartupEncoderState encoderState,
                                  NativeRecordingStartupSourceState micState,
                                  NativeRecordingStartupSourceState systemState)
        : stage(stage),
          errorCode(errorCode),
          encoderState(encoderState),
          micState(micState),
          systemState(systemState) {}

    // The "startupFailure" object: always the same eight keys.
    platform::json::Value jsonObject() const;

    bool operator==(const NativeRecordingStartupFailure&) const = default;
};

// A start-up error: the error that happened, with the stage at which start-up failed. Its
// description is that of the underlying error.
struct NativeRecordingStartupError {
    platform::PlatformError underlyingError;
    NativeRecordingStartupFailure startupFailure;

    const std::string& description() const { return underlyingError.description; }

    // Both sources are reported as not started. With `allowOSStatusOverride`, an error of the
    // OSStatus domain is classified as `osstatusError` whatever `defaultCode` says.
    static NativeRecordingStartupError classify(const platform::PlatformError& error,
                                                NativeRecordingStartupStage stage,
                                                NativeRecordingStartupErrorCode defaultCode,
                                                NativeRecordingStartupEncoderState encoderState,
                                                bool allowOSStatusOverride);

    bool operator==(const NativeRecordingStartupError&) const = default;
};

struct NativeRecordingFailure {
    std::string message;
    std::optional<NativeRecorderTerminalReason> terminalReason;
    std::optional<NativeRecordingStartupFailure> startupFailure;

    explicit NativeRecordingFailure(
        std::string message,
        std::optional<NativeRecorderTerminalReason> terminalReason = std::nullopt,
        std::optional<NativeRecordingStartupFailure> startupFailure = std::nullopt)
        : message(std::move(message)),
          terminalReason(terminalReason),
          startupFailure(startupFailure) {}

    bool operator==(const NativeRecordingFailure&) const = default;
};

// Holds the first failure of a recording; later failures are dropped.
struct FirstNativeRecordingFailure {
    std::optional<NativeRecordingFailure> value;

    // True when `failure` was stored, false when a failure was already held.
    bool record(NativeRecordingFailure failure);
};

struct NativeFinalizationTiming {
    static constexpr std::string_view clock = "mach-continuous-monotonic-ms";

    std::int64_t sourcesFencedAtMs;
    std::optional<std::int64_t> inputsFinishedAtMs;
    std::optional<std::int64_t> writerFinishedAtMs;
    std::optional<std::int64_t> nativeFinalizedAtMs;
    std::optional<NativeFinalizationCompositionOutcome> compositionOutcome;

    NativeFinalizationTiming(std::int64_t sourcesFencedAtMs,
                             std::optional<std::int64_t> inputsFinishedAtMs,
                             std::optional<std::int64_t> writerFinishedAtMs,
                             std::optional<std::int64_t> nativeFinalizedAtMs,
                             std::optional<NativeFinalizationCompositionOutcome> compositionOutcome)
        : sourcesFencedAtMs(sourcesFencedAtMs),
          inputsFinishedAtMs(inputsFinishedAtMs),
          writerFinishedAtMs(writerFinishedAtMs),
          nativeFinalizedAtMs(nativeFinalizedAtMs),
          compositionOutcome(compositionOutcome) {}

    // The "finalizationTiming" object: always the same seven keys, absent values as null.
    platform::json::Value jsonObject() const;

    bool operator==(const NativeFinalizationTiming&) const = default;
};

struct NativeRecorderStatusSerializer {
    // The bytes of the status file: `payload` (a JSON object, left unchanged) with the keys
    // "errorMessage", "terminalReason", "startupFailure" and "finalizationTiming" replaced by
    // what `failure` and `finalizationTiming` hold; a missing value leaves its key out. Fails
    // when the payload is not an object or holds a non-finite number.
    static std::expected<std::string, platform::PlatformError> data(
        const platform::json::Value& payload, const std::optional<NativeRecordingFailure>& failure,
        const std::optional<NativeFinalizationTiming>& finalizationTiming);
};

}  // namespace zelvar::audio
