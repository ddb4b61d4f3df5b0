/*
 * Checks an audio file by decoding its tracks between two fingerprints, and turns the outcome into
 * a record that can be written to JSON and read back. `validateReadableArtifact` does the work;
 * its two public wrappers only choose the expected track count and the handling of empty tracks.
 * It opens the asset, checks counts and durations, picks the decodable tracks, then gives each a
 * fresh reader and weighs decoded seconds against declared ones. The first failure ends the run
 * and comes back as an `M4AValidationError`. `ValidationJournalEvidence` turns status JSON into
 * seconds, the unit the sparse allowance is given in.
 */
#include "ZelvarAudioSupport/M4AValidation.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "zelvar/base/json_integer.h"
#include "zelvar/platform/media/file_fingerprint.h"

namespace zelvar::audio {

namespace media = platform::media;

namespace {

// The validation record's integers may be written with a zero fraction ("1500.0").
constexpr auto kValidationIntegers = base::json::IntegerRule::wholeNumber;

}  // namespace

// --- M4AValidationResult ---------------------------------------------------------------------

M4AValidationResult::M4AValidationResult(std::int64_t audioTrackCount,
                                         std::int64_t decodedSampleCount,
                                         std::int64_t durationMilliseconds, std::int64_t fileSize,
                                         std::string sha256)
    : audioTrackCount(audioTrackCount),
      decodedSampleCount(decodedSampleCount),
      durationMilliseconds(durationMilliseconds),
      fileSize(fileSize),
      sha256(std::move(sha256)) {}

platform::json::Value M4AValidationResult::toJSON() const {
    platform::json::Value v = platform::json::Value::object();
    v["validationVersion"] = validationVersion;
    v["container"] = container;
    v["codec"] = codec;
    v["audioTrackCount"] = audioTrackCount;
    v["decodedSampleCount"] = decodedSampleCount;
    v["durationMilliseconds"] = durationMilliseconds;
    v["fileSize"] = fileSize;
    v["sha256"] = sha256;
    return v;
}

// The eight reads finish before the joint test, so one missing or mistyped key rejects the whole
// record and no partly filled result is returned. Other keys are ignored.
std::optional<M4AValidationResult> M4AValidationResult::fromJSON(
    const platform::json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        auto it = value.find(key);
        if (it == value.end()) return std::nullopt;
        return base::json::int64_by_rule(*it, kValidationIntegers);
    };
    const auto version = text("validationVersion");
    const auto container = text("container");
    const auto codec = text("codec");
    const auto tracks = integer("audioTrackCount");
    const auto samples = integer("decodedSampleCount");
    const auto ms = integer("durationMilliseconds");
    const auto size = integer("fileSize");
    const auto digest = text("sha256");
    if (!version || !container || !codec || !tracks || !samples || !ms || !size || !digest) {
        return std::nullopt;
    }
    M4AValidationResult r(*tracks, *samples, *ms, *size, *digest);
    // The constructor takes no values for these three and leaves the defaults, so the stored
    // strings are put back here; without this, a record holding another version would read back
    // with the default one.
    r.validationVersion = *version;
    r.container = *container;
    r.codec = *codec;
    return r;
}

std::expected<std::string, platform::PlatformError> M4AValidationResult::encodedLine() const {
    // The value type keeps its keys sorted.
    return platform::json::dump(toJSON());
}

// --- M4AValidationError ----------------------------------------------------------------------

M4AValidationError M4AValidationError::unexpectedTrackCount(std::int64_t n) {
    return {Case::unexpectedTrackCount, n};
}
M4AValidationError M4AValidationError::nonAACTrack(std::int64_t i) {
    return {Case::nonAACTrack, i};
}
M4AValidationError M4AValidationError::cannotAddReaderOutput(std::int64_t i) {
    return {Case::cannotAddReaderOutput, i};
}
M4AValidationError M4AValidationError::cannotStartReader(std::int64_t i) {
    return {Case::cannotStartReader, i};
}
M4AValidationError M4AValidationError::decodeFailed(std::int64_t i) {
    return {Case::decodeFailed, i};
}
M4AValidationError M4AValidationError::emptyDecodedTrack(std::int64_t i) {
    return {Case::emptyDecodedTrack, i};
}
M4AValidationError M4AValidationError::decodedDurationIncomplete(std::int64_t i) {
    return {Case::decodedDurationIncomplete, i};
}
M4AValidationError M4AValidationError::containerUnreadable() {
    return {Case::containerUnreadable, std::nullopt};
}
M4AValidationError M4AValidationError::noAudioTrack() { return {Case::noAudioTrack, std::nullopt}; }
M4AValidationError M4AValidationError::invalidDuration() {
    return {Case::invalidDuration, std::nullopt};
}
M4AValidationError M4AValidationError::artifactChangedDuringValidation() {
    return {Case::artifactChangedDuringValidation, std::nullopt};
}
M4AValidationError M4AValidationError::cancelled() { return {Case::cancelled, std::nullopt}; }

std::string M4AValidationError::errorDescription() const {
    // Stays empty for the cases without a payload, whose texts below do not use it.
    // `unexpectedTrackCount(2)` gives "m4a-unexpected-track-count-2".
    const std::string n = payload_ ? std::to_string(*payload_) : std::string();
    switch (case_) {
        case Case::unexpectedTrackCount:
            return "m4a-unexpected-track-count-" + n;
        case Case::nonAACTrack:
            return "m4a-non-aac-track-" + n;
        case Case::cannotAddReaderOutput:
            return "m4a-reader-output-rejected-" + n;
        case Case::cannotStartReader:
            return "m4a-reader-start-failed-" + n;
        case Case::decodeFailed:
            return "m4a-decode-failed-" + n;
        case Case::emptyDecodedTrack:
            return "m4a-empty-decoded-track-" + n;
        case Case::decodedDurationIncomplete:
            return "m4a-decoded-duration-incomplete-" + n;
        case Case::containerUnreadable:
            return "m4a-container-unreadable";
        case Case::noAudioTrack:
            return "m4a-no-audio-track";
        case Case::invalidDuration:
            return "m4a-invalid-duration";
        case Case::artifactChangedDuringValidation:
            return "m4a-artifact-changed-during-validation";
        case Case::cancelled:
            return "m4a-validation-cancelled";
    }
    return "m4a-container-unreadable";
}

// --- The shared body -------------------------------------------------------------------------

namespace {

using Failure = std::unexpected<M4AValidationError>;

bool finitePositive(double x) { return std::isfinite(x) && x > 0; }

// Indices whose declared seconds are positive and finite; others are skipped when allowed,
// otherwise the whole validation fails. An empty result fails too.
std::expected<std::vector<std::size_t>, M4AValidationError> decodableTrackIndices(
    const std::vector<double>& declaredTrackSeconds, bool allowsDeclaredEmptyTracks) {
    // Collects positions in the full track list, because the caller uses them to look up both the
    // track and its declared seconds and to number errors. With {12.0, 0.0} the result is {0} when
    // empty tracks are allowed and `invalidDuration` when they are not.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < declaredTrackSeconds.size(); ++i) {
        if (finitePositive(declaredTrackSeconds[i])) {
            out.push_back(i);
        } else if (!allowsDeclaredEmptyTracks) {
            return Failure(M4AValidationError::invalidDuration());
        }
    }
    if (out.empty()) return Failure(M4AValidationError::invalidDuration());
    return out;
}

// The callback lets a stop request interrupt the hashing. A POSIX ECANCELED error becomes
// `cancelled` and other errors become `containerUnreadable`, so a stopped run is not reported as a
// bad file.
std::expected<media::FileFingerprint, M4AValidationError> fingerprint(
    const std::filesystem::path& at, const std::stop_token& stop) {
    auto fp = media::fingerprintFile(at, [&] { return stop.stop_requested(); });
    if (!fp) {
        if (fp.error().domain == platform::domains::kPOSIX && fp.error().code == ECANCELED) {
            return Failure(M4AValidationError::cancelled());
        }
        return Failure(M4AValidationError::containerUnreadable());
    }
    return *fp;
}

// Seconds to whole milliseconds, halves away from zero, saturating.
std::int64_t roundedMilliseconds(double seconds) {
    const double ms = std::round(seconds * 1000.0);
    // The bound lies just below the int64 limit of about 9.223e18, because casting a double
    // outside the integer's range is undefined. For normal input, 2.0625 s gives 2062.5 and rounds
    // to 2063.
    if (ms >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

}  // namespace

// Returns from the function that uses it and needs a `stop` token in scope there. The do-while
// form makes it a single statement, so it can stand wherever one is expected.
#define ZELVAR_CHECK_CANCELLED()                                                    \
    do {                                                                            \
        if (stop.stop_requested()) return Failure(M4AValidationError::cancelled()); \
    } while (0)

std::expected<M4AValidationResult, M4AValidationError> M4AValidation::validateReadableArtifact(
    const std::filesystem::path& at, std::optional<std::int64_t> expectedTrackCount,
    bool allowsDeclaredEmptyTracks, double preservedSparseSeconds, std::stop_token stop,
    const AssetOpener& openAsset) {
    ZELVAR_CHECK_CANCELLED();
    // Taken before the file is opened, so that the comparison at the end spans the opening and all
    // the decoding.
    const auto before = fingerprint(at, stop);
    if (!before) return Failure(before.error());

    std::shared_ptr<media::Asset> asset =
        openAsset ? openAsset(at) : media::openAudioAsset(at.string());
    if (!asset) return Failure(M4AValidationError::containerUnreadable());
    const auto tracks = asset->loadAudioTracks();
    if (!tracks) return Failure(M4AValidationError::containerUnreadable());

    ZELVAR_CHECK_CANCELLED();
    const auto trackCount = static_cast<std::int64_t>(tracks->size());
    // Tested before the expected count, so a file without audio reports `noAudioTrack` even when
    // exactly one track was asked for.
    if (trackCount == 0) return Failure(M4AValidationError::noAudioTrack());
    if (expectedTrackCount && trackCount != *expectedTrackCount) {
        return Failure(M4AValidationError::unexpectedTrackCount(trackCount));
    }

    const auto duration = asset->loadDuration();
    if (!duration) return Failure(M4AValidationError::containerUnreadable());
    ZELVAR_CHECK_CANCELLED();
    const double assetSeconds = duration->seconds();
    if (!finitePositive(assetSeconds)) return Failure(M4AValidationError::invalidDuration());

    std::vector<double> declared;
    for (const auto& track : *tracks) {
        ZELVAR_CHECK_CANCELLED();
        const auto range = track->loadTimeRange();
        if (!range) return Failure(M4AValidationError::containerUnreadable());
        declared.push_back(range->duration.seconds());
    }

    ZELVAR_CHECK_CANCELLED();
    const auto indices = decodableTrackIndices(declared, allowsDeclaredEmptyTracks);
    if (!indices) return Failure(indices.error());

    // A negative, NaN or infinite allowance counts as 0. An infinite one would otherwise let the
    // coverage test below pass for any decoded length.
    const double sparse = std::isfinite(preservedSparseSeconds) && preservedSparseSeconds >= 0
                              ? preservedSparseSeconds
                              : 0.0;
    std::int64_t totalFrames = 0;
    for (const std::size_t index : *indices) {
        const auto i = static_cast<std::int64_t>(index);
        const auto& track = (*tracks)[index];
        ZELVAR_CHECK_CANCELLED();
        const auto descriptions = track->loadFormatDescriptions();
        if (!descriptions) return Failure(M4AValidationError::containerUnreadable());
        // `std::all_of` is true on an empty range, so the emptiness test is what rejects a track
        // without descriptions. One description of another format, or one with no stream
        // description, is enough to fail the track.
        const bool allAAC =
            !descriptions->empty() &&
            std::all_of(descriptions->begin(), descriptions->end(), [](const auto& d) {
                return d.audioStreamDescription &&
                       d.audioStreamDescription->formatID == media::formats::kMPEG4AAC;
            });
        if (!allAAC) return Failure(M4AValidationError::nonAACTrack(i));

        // Each track gets its own reader with a single output, so the frames, status and
        // cancellation belong to that track alone and an error can name its index.
        auto made = asset->makeReader();
        if (!made) return Failure(M4AValidationError::containerUnreadable());
        std::unique_ptr<media::AssetReader> reader = std::move(*made);
        if (!reader->addTrackOutput(track, media::LinearPCMOutputSettings::int16Interleaved())) {
            return Failure(M4AValidationError::cannotAddReaderOutput(i));
        }
        if (!reader->startReading()) return Failure(M4AValidationError::cannotStartReader(i));

        // Any early exit below abandons the reader.
        struct Abandon {
            media::AssetReader& reader;
            // Runs at the normal end of the iteration too, after the reader has completed.
            // `abandon` is declared after `reader`, so it is destroyed first and the reference is
            // still valid here.
            ~Abandon() { reader.cancelReading(); }
        } abandon{*reader};

        ZELVAR_CHECK_CANCELLED();
        std::int64_t frames = 0;
        double decodedSeconds = 0;
        while (auto buffer = reader->copyNextSampleBuffer()) {
            frames += buffer->frameCount;
            const auto& fd = buffer->formatDescription;
            // The rate is a divisor below, so a buffer without a usable one fails the track
            // instead of yielding an infinite or NaN length.
            if (!fd || !fd->audioStreamDescription ||
                !finitePositive(fd->audioStreamDescription->sampleRate)) {
                return Failure(M4AValidationError::decodeFailed(i));
            }
            decodedSeconds +=
                static_cast<double>(buffer->frameCount) / fd->audioStreamDescription->sampleRate;
            ZELVAR_CHECK_CANCELLED();
        }
        // The loop ends on a null buffer, which does not say why reading stopped. Only the
        // `completed` status shows that the reader got to its end, so a partial decode fails here.
        if (reader->status() != media::AssetReaderStatus::completed) {
            return Failure(M4AValidationError::decodeFailed(i));
        }
        if (frames < 1) return Failure(M4AValidationError::emptyDecodedTrack(i));

        const double declaredSeconds = declared[index];
        // The tolerance is 0.2 percent of the declared length, held between 5 and 15 s: 1000 s
        // gives 2, raised to 5; 3600 s gives 7.2; 10000 s gives 20, cut to 15. With 3600 s
        // declared and 10 s sparse, at least 3582.8 s must be decoded. Decoding more than was
        // declared passes.
        const double tolerance = std::clamp(0.002 * declaredSeconds, 5.0, 15.0);
        const bool covered = std::isfinite(decodedSeconds) && decodedSeconds >= 0 &&
                             finitePositive(declaredSeconds) &&
                             declaredSeconds <= decodedSeconds + tolerance + sparse;
        if (!covered) return Failure(M4AValidationError::decodedDurationIncomplete(i));
        totalFrames += frames;
    }

    const auto after = fingerprint(at, stop);
    if (!after) return Failure(after.error());
    if (after->size != before->size || after->sha256 != before->sha256) {
        return Failure(M4AValidationError::artifactChangedDuringValidation());
    }
    // The two fingerprints agree by now, so size from one and digest from the other describe the
    // same content. The track count includes skipped empty tracks, the frame total covers only
    // decoded ones, and the duration is the asset's own, not a sum over tracks.
    return M4AValidationResult(trackCount, totalFrames, roundedMilliseconds(assetSeconds),
                               before->size, after->sha256);
}

#undef ZELVAR_CHECK_CANCELLED

std::expected<M4AValidationResult, M4AValidationError> M4AValidation::validateFinalArtifact(
    const std::filesystem::path& at, double preservedSparseSeconds, std::stop_token stop,
    const AssetOpener& openAsset) {
    return validateReadableArtifact(at, 1, false, preservedSparseSeconds, std::move(stop),
                                    openAsset);
}

std::expected<M4AValidationResult, M4AValidationError> M4AValidation::validateSourceArtifact(
    const std::filesystem::path& at, double preservedSparseSeconds, std::stop_token stop,
    const AssetOpener& openAsset) {
    // `nullopt` turns off the count comparison, but a file with no audio track still fails, and so
    // does one whose tracks are all empty.
    return validateReadableArtifact(at, std::nullopt, true, preservedSparseSeconds, std::move(stop),
                                    openAsset);
}

// --- ValidationJournalEvidence ---------------------------------------------------------------

double ValidationJournalEvidence::preservedSparseSeconds(
    const std::optional<std::string>& statusJSON) {
    if (!statusJSON) return 0;
    // With exceptions turned off, malformed text yields a discarded value instead of a throw, and
    // the next line turns that into 0.
    const auto parsed = platform::json::Value::parse(*statusJSON, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return 0;
    const auto it = parsed.find(preservedSparseKey);
    if (it == parsed.end() || it->is_null()) return 0;
    const std::optional<std::int64_t> ms = base::json::int64_by_rule(*it, kValidationIntegers);
    if (!ms) return 0;
    if (*ms < 1) return 0;
    // Both 1500 and 1500.0 give 1.5; 0 and -20 have already returned 0, so the allowance is never
    // negative.
    return static_cast<double>(*ms) / 1000.0;
}

}  // namespace zelvar::audio
