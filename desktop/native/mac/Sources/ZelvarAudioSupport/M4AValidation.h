// M4AValidation: proves that a recording on disk is a readable MPEG-4 audio file whose AAC
// tracks decode completely, and returns a record of exactly what was proven.
//
// Two entry points share one body: `validateFinalArtifact` for the finished, mixed recording
// (exactly one audio track, every track with a positive declared duration) and
// `validateSourceArtifact` for the two-track recording as written (any number of tracks; a track
// declaring an empty duration is skipped). Both read the file twice for its fingerprint (size and
// SHA-256) and fail when it changed in between; both decode every decodable track and require the
// decoded audio to cover the declared duration, with a tolerance and the preserved sparse
// timeline allowance. Every failure is an M4AValidationError; the file is only read.
//
// Cancellation: the caller passes a stop token; it is observed at fixed checkpoints (before each
// step, per track, per decoded buffer and per 1 MiB hashed), and a stopped validation fails with
// `cancelled`. The body keeps no state between calls and takes no locks; it runs on the calling
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "zelvar/platform/error.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/media/asset.h"

namespace zelvar::audio {

struct M4AValidationResult {
    std::string validationVersion = "m4a-aac-decode-v1";
    std::string container = "m4a";
    std::string codec = "aac";
    std::int64_t audioTrackCount = 0;
    std::int64_t decodedSampleCount = 0;
    std::int64_t durationMilliseconds = 0;
    std::int64_t fileSize = 0;
    std::string sha256;

    M4AValidationResult(std::int64_t audioTrackCount, std::int64_t decodedSampleCount,
                        std::int64_t durationMilliseconds, std::int64_t fileSize,
                        std::string sha256);

    bool operator==(const M4AValidationResult&) const = default;

    // All eight fields under their own names.
    platform::json::Value toJSON() const;
    // Requires all eight keys with values of the right types.
    static std::optional<M4AValidationResult> fromJSON(const platform::json::Value& value);
    // One compact line with sorted keys (no newline).
    std::expected<std::string, platform::PlatformError> encodedLine() const;
};

class M4AValidationError {
public:
    enum class Case {
        unexpectedTrackCount,
        nonAACTrack,
        cannotAddReaderOutput,
        cannotStartReader,
        decodeFailed,
        emptyDecodedTrack,
        decodedDurationIncomplete,
        containerUnreadable,
        noAudioTrack,
        invalidDuration,
        artifactChangedDuringValidation,
        cancelled,
    };

    // The number of audio tracks found.
    static M4AValidationError unexpectedTrackCount(std::int64_t count);
    // The zero-based index of the failing track in the file's list of audio tracks.
    static M4AValidationError nonAACTrack(std::int64_t index);
    static M4AValidationError cannotAddReaderOutput(std::int64_t index);
    static M4AValidationError cannotStartReader(std::int64_t index);
    static M4AValidationError decodeFailed(std::int64_t index);
    static M4AValidationError emptyDecodedTrack(std::int64_t index);
    static M4AValidationError decodedDurationIncomplete(std::int64_t index);
    static M4AValidationError containerUnreadable();
    static M4AValidationError noAudioTrack();
    static M4AValidationError invalidDuration();
    static M4AValidationError artifactChangedDuringValidation();
    static M4AValidationError cancelled();

    Case kind() const { return case_; }
    // The integer of the seven cases that carry one.
    std::optional<std::int64_t> payload() const { return payload_; }
    // The error's code, for example "m4a-decode-failed-1"; also its description.
    std::string errorDescription() const;

    bool operator==(const M4AValidationError&) const = default;

private:
    M4AValidationError(Case c, std::optional<std::int64_t> payload) : case_(c), payload_(payload) {}
    Case case_;
    std::optional<std::int64_t> payload_;
};

class M4AValidation {
public:
    // How a file becomes an asset; the default opens it with the platform media layer. Tests
    // hand in fakes for failures a real file cannot show.
    using AssetOpener =
        std::function<std::shared_ptr<platform::media::Asset>(const std::filesystem::path&)>;

    static std::expected<M4AValidationResult, M4AValidationError> validateFinalArtifact(
        const std::filesystem::path& at, double preservedSparseSeconds, std::stop_token stop = {},
        const AssetOpener& openAsset = {});

    static std::expected<M4AValidationResult, M4AValidationError> validateSourceArtifact(
        const std::filesystem::path& at, double preservedSparseSeconds, std::stop_token stop = {},
        const AssetOpener& openAsset = {});

private:
    static std::expected<M4AValidationResult, M4AValidationError> validateReadableArtifact(
        const std::filesystem::path& at, std::optional<std::int64_t> expectedTrackCount,
        bool allowsDeclaredEmptyTracks, double preservedSparseSeconds, std::stop_token stop,
        const AssetOpener& openAsset);
};

// The recorder status file's count of preserved sparse-timeline milliseconds, read back.
namespace ValidationJournalEvidence {

inline constexpr const char* preservedSparseKey = "preservedSparseTimelineMs";

// Seconds of preserved sparse timeline in a status file's bytes: 0 when the data is absent, not
// a JSON object, lacks the key, holds null, a non-integer or an integer below 1; otherwise the
// integer divided by 1000. Never fails.
double preservedSparseSeconds(const std::optional<std::string>& statusJSON);

}  // namespace ValidationJournalEvidence

}  // namespace zelvar::audio
