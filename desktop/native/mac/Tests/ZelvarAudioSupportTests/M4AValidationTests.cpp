/*
 * Exercises the validator that decodes an M4A file's audio tracks and compares the outcome with
 * what the container declares, and pins the code string for each kind of rejection. Some tests
 * write real files with the tone writer or ffmpeg and use the default opener. Others pass an
 * opener that returns a scripted fake asset, yet still name a real file, because the validator
 * fingerprints the path it is given. Outcomes are flattened to one string, so a table row can
 * state either success or an exact failure. The result's JSON form and the journal reader that
 * yields a sparse allowance in seconds are tested without files.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "ZelvarAudioSupport/M4AValidation.h"
#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/media/fake_media.h"
#include "zelvar/platform/media/file_fingerprint.h"
#include "zelvar/platform/media/tone_fixture.h"

namespace fs = std::filesystem;
using namespace zelvar::audio;
using namespace zelvar::platform::media;

namespace {

class M4AValidationFiles : public ::testing::Test {
protected:
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before a
    // test can fingerprint the file.
    void SetUp() override {
        // Fakes still fingerprint a real file.
        std::ofstream(path("stand-in.m4a")) << "stand-in bytes";
    }
    fs::path path(const std::string& name) const { return dir_ / name; }
    // Keep `temp_` above `dir_`: members are initialised in declaration order, and `dir_` reads
    // the path from `temp_`.
    zelvar::base::testing::TempDir temp_{"zelvar-validation"};
    fs::path dir_ = temp_.path();
};

// Folds both outcomes into one comparable string. The integer of a failure is part of its
// description, so comparing codes also checks which track or count was reported.
std::string code(const std::expected<M4AValidationResult, M4AValidationError>& r) {
    return r ? std::string("ok") : r.error().errorDescription();
}

// A fake AAC track at 48 kHz that declares `declaredSeconds` and decodes `decodedFrames`.
FakeTrackSpec aacTrack(double declaredSeconds, std::int64_t decodedFrames, std::int32_t id = 1) {
    // The declared range and the decoded frames are set independently, which lets a test make them
    // disagree. At 48 kHz, 480000 frames are 10 s, so aacTrack(10, 480000) is a track that decodes
    // in full.
    FakeTrackSpec t;
    t.trackID = id;
    t.timeRange = MediaTimeRange{MediaTime::zero(), MediaTime::fromSeconds(declaredSeconds, 48000)};
    t.formatDescriptions = std::vector<FormatDescription>{fakeAACFormat(48000, 2)};
    t.buffers = fakeDecodedBuffers(decodedFrames, 48000, 2, 480000);
    return t;
}

// Builds the asset once. The returned opener ignores its path argument and hands out that same
// asset on each call, so the path given to the validator matters only for the fingerprint.
M4AValidation::AssetOpener fakeOpener(std::vector<FakeTrackSpec> tracks, double durationSeconds) {
    FakeAssetSpec spec;
    spec.tracks = std::move(tracks);
    spec.duration = MediaTime::fromSeconds(durationSeconds, 48000);
    auto asset = makeFakeAsset(spec);
    return [asset](const fs::path&) { return asset; };
}

// Reads a big-endian 32-bit value; the caller must make sure four bytes exist at `at`. Each char
// goes through uint8_t first because char may be signed: a byte of 0xFF would otherwise widen to
// 0xFFFFFFFF and spoil the other bytes.
std::uint32_t be32(const std::string& b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) |
           (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
// Writes the value big-endian in place, with shifts of 24, 16, 8 and 0, so the string keeps its
// length and no box size has to change.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// Rewrites, in the version-0 boxes our writer makes, the movie header's duration, each track
// header's and each edit's segment to `seconds` of the movie's time scale. The samples stay.
void declareSeconds(std::string& file, std::uint32_t seconds) {
    // Filled in when `mvhd` is met and used for the boxes after it. The movie header must
    // therefore come before the tracks; in the other order the track durations would be written as
    // 0.
    std::uint32_t timescale = 0;
    // A lambda cannot name itself, so it receives itself as `self` in order to recurse into nested
    // boxes.
    auto walk = [&](auto& self, std::size_t at, std::size_t end) -> void {
        while (at + 8 <= end) {
            const std::uint32_t size = be32(file, at);
            // A box counts its own 8-byte header in its size, so a smaller value cannot be stepped
            // over. Without this return, a size of 0 would leave `at` where it is and loop
            // forever.
            if (size < 8) return;
            const std::string type = file.substr(at + 4, 4);
            const std::size_t body = at + 8;
            // Only the containers on the way to the three patched boxes are entered. Other boxes
            // are stepped over whole by their size, including the track's media box, whose own
            // duration stays as written.
            if (type == "moov" || type == "trak" || type == "edts") self(self, body, at + size);
            if (type == "mvhd") {
                // In a version-0 `mvhd`, the version and flags and two 4-byte times fill the first
                // 12 bytes, then come the time scale and the duration.
                timescale = be32(file, body + 12);
                put32(file, body + 16, seconds * timescale);
            } else if (type == "tkhd") {
                // In a version-0 `tkhd`, the track ID and a reserved word follow the two times,
                // which puts the duration at 20. It counts in the movie's time scale, not the
                // track's sample rate.
                put32(file, body + 20, seconds * timescale);
            } else if (type == "elst") {
                // The entry count is at offset 4 and the entries start at 8. A version-0 entry
                // takes 12 bytes and begins with its segment duration, so entry 1 is patched at
                // body + 20.
                for (std::uint32_t i = 0; i < be32(file, body + 4); ++i) {
                    put32(file, body + 8 + 12 * i, seconds * timescale);
                }
            }
            at += size;
        }
    };
    walk(walk, 0, file.size());
}

}  // namespace

// The demuxer's estimates follow the samples present; the header's claims are what a decoded
// track must cover.
TEST_F(M4AValidationFiles, DurationsComeFromTheHeaderNotFromTheSamplesPresent) {
    ASSERT_TRUE(writeToneM4A(path("twelve.m4a"), {{systemTrackSettings(), 12 * 48000}}));
    std::ifstream in(path("twelve.m4a"), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    declareSeconds(bytes, 20);
    std::ofstream(path("claims-twenty.m4a"), std::ios::binary) << bytes;

    auto asset = openAudioAsset(path("claims-twenty.m4a").string());
    ASSERT_TRUE(asset->loadDuration().has_value());
    EXPECT_EQ(*asset->loadDuration(), MediaTime::make(20, 1));
    const auto tracks = asset->loadAudioTracks();
    ASSERT_TRUE(tracks.has_value());
    ASSERT_EQ(tracks->size(), 1u);
    EXPECT_EQ(*(*tracks)[0]->loadTimeRange(),
              (MediaTimeRange{MediaTime::zero(), MediaTime::make(20, 1)}));

    // The file still holds 12 s of samples while claiming 20 s. That is 8 s short, more than the 5
    // s allowed at this length, so the edited header alone turns a passing file into a failing
    // one.
    EXPECT_EQ(code(M4AValidation::validateFinalArtifact(path("claims-twenty.m4a"), 0)),
              "m4a-decoded-duration-incomplete-0");
    const auto honest = M4AValidation::validateFinalArtifact(path("twelve.m4a"), 0);
    ASSERT_TRUE(honest.has_value()) << code(honest);
    EXPECT_EQ(honest->durationMilliseconds, 12000);
}

// Failures about a track or a count end in their integer, while those about the whole file have no
// suffix. Equality looks at both the kind and the integer, as the two inequality checks at the end
// show.
TEST(M4AValidationError, CodesCarryTheirIntegers) {
    const struct {
        M4AValidationError error;
        const char* code;
    } cases[] = {
        {M4AValidationError::unexpectedTrackCount(2), "m4a-unexpected-track-count-2"},
        {M4AValidationError::nonAACTrack(1), "m4a-non-aac-track-1"},
        {M4AValidationError::cannotAddReaderOutput(0), "m4a-reader-output-rejected-0"},
        {M4AValidationError::cannotStartReader(3), "m4a-reader-start-failed-3"},
        {M4AValidationError::decodeFailed(0), "m4a-decode-failed-0"},
        {M4AValidationError::emptyDecodedTrack(1), "m4a-empty-decoded-track-1"},
        {M4AValidationError::decodedDurationIncomplete(0), "m4a-decoded-duration-incomplete-0"},
        {M4AValidationError::containerUnreadable(), "m4a-container-unreadable"},
        {M4AValidationError::noAudioTrack(), "m4a-no-audio-track"},
        {M4AValidationError::invalidDuration(), "m4a-invalid-duration"},
        {M4AValidationError::artifactChangedDuringValidation(),
         "m4a-artifact-changed-during-validation"},
        {M4AValidationError::cancelled(), "m4a-validation-cancelled"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.errorDescription(), c.code);
    EXPECT_NE(M4AValidationError::decodeFailed(0), M4AValidationError::decodeFailed(1));
    EXPECT_NE(M4AValidationError::decodeFailed(0), M4AValidationError::nonAACTrack(0));
}

TEST(M4AValidationResult, EncodesOneSortedLineAndDecodesOnlyWhenComplete) {
    // The duration is 579000 / 48000 = 12.0625 s, or 12062.5 ms, which rounds to 12063.
    const M4AValidationResult r(1, 579000, 12063, 98765, std::string(64, 'a'));
    EXPECT_EQ(r.validationVersion, "m4a-aac-decode-v1");
    // Keys are in alphabetical order with no whitespace, and the text has no line break of its
    // own. The exact string is compared, so a renamed or reordered key fails here.
    EXPECT_EQ(*r.encodedLine(),
              "{\"audioTrackCount\":1,\"codec\":\"aac\",\"container\":\"m4a\","
              "\"decodedSampleCount\":579000,\"durationMilliseconds\":12063,\"fileSize\":98765,"
              "\"sha256\":\"" +
                  std::string(64, 'a') + "\",\"validationVersion\":\"m4a-aac-decode-v1\"}");
    EXPECT_EQ(M4AValidationResult::fromJSON(r.toJSON()), r);
    for (const char* key : {"validationVersion", "container", "codec", "audioTrackCount",
                            "decodedSampleCount", "durationMilliseconds", "fileSize", "sha256"}) {
        // Starts from a full copy each time, so exactly one key is absent and the failure can be
        // pinned on it.
        auto partial = r.toJSON();
        partial.erase(key);
        EXPECT_FALSE(M4AValidationResult::fromJSON(partial).has_value()) << key;
    }
    auto wrongType = r.toJSON();
    // A number written as a string is refused rather than converted, even though its digits are
    // valid.
    wrongType["fileSize"] = "98765";
    EXPECT_FALSE(M4AValidationResult::fromJSON(wrongType).has_value());
}

TEST_F(M4AValidationFiles, RealFiles) {
    ASSERT_TRUE(writeToneM4A(path("one.m4a"), {{systemTrackSettings(), 579000}}));
    ASSERT_TRUE(writeToneM4A(path("two.m4a"),
                             {{systemTrackSettings(), 96000}, {microphoneTrackSettings(), 32000}}));
    fs::copy_file(path("one.m4a"), path("truncated.m4a"));
    fs::resize_file(path("truncated.m4a"), fs::file_size(path("one.m4a")) - 4000);
    // This test needs ffmpeg on the PATH. It produces an M4A file with a codec other than AAC, so
    // the rejection comes from the format check and not from the container. The single quotes keep
    // a path with spaces as one shell argument.
    const std::string alac =
        "ffmpeg -v error -f lavfi -i sine=sample_rate=48000:duration=1 "
        "-c:a alac '" +
        path("alac.m4a").string() + "'";
    ASSERT_EQ(std::system(alac.c_str()), 0);

    const auto one = M4AValidation::validateFinalArtifact(path("one.m4a"), 0);
    ASSERT_TRUE(one.has_value()) << code(one);
    const auto fp = *fingerprintFile(path("one.m4a"));
    EXPECT_EQ(*one, M4AValidationResult(1, 579000, 12063, fp.size, fp.sha256));

    const auto source = M4AValidation::validateSourceArtifact(path("two.m4a"), 0);
    ASSERT_TRUE(source.has_value()) << code(source);
    EXPECT_EQ(source->audioTrackCount, 2);
    // The count is a plain sum of frames over the tracks, here 128000, whereas the duration is
    // that of the file: 96000 frames at 48 kHz give 2000 ms.
    EXPECT_EQ(source->decodedSampleCount, 96000 + 32000);
    EXPECT_EQ(source->durationMilliseconds, 2000);

    const struct {
        const char* file;
        const char* code;
    } failures[] = {
        {"two.m4a", "m4a-unexpected-track-count-2"},   {"alac.m4a", "m4a-non-aac-track-0"},
        {"truncated.m4a", "m4a-container-unreadable"}, {"missing.m4a", "m4a-container-unreadable"},
        {"stand-in.m4a", "m4a-container-unreadable"},
    };
    // The same two-track file that passed as a source is refused as a final artifact. The file
    // that was never created gets the same code as the damaged and the non-media ones.
    for (const auto& f : failures) {
        EXPECT_EQ(code(M4AValidation::validateFinalArtifact(path(f.file), 0)), f.code) << f.file;
    }
}

TEST_F(M4AValidationFiles, TrackAndDurationRules) {
    // Each spec starts as a valid 10 s track and has one thing altered, so the expected code can
    // be traced to that change. The number in a code is the track's zero-based position, not its
    // ID: this track has ID 2 and is reported as 1 when it comes second.
    auto heAAC = aacTrack(10, 480000, 2);
    heAAC.formatDescriptions = std::vector<FormatDescription>{FormatDescription{
        AudioStreamBasicDescription{48000, formats::kMPEG4AAC_HE, 0, 0, 2048, 0, 2, 0}}};
    auto noDescriptions = aacTrack(10, 480000);
    noDescriptions.formatDescriptions = std::vector<FormatDescription>{};
    auto mixedDescriptions = aacTrack(10, 480000);
    mixedDescriptions.formatDescriptions =
        std::vector<FormatDescription>{fakeAACFormat(48000, 2), FormatDescription{}};
    auto refused = aacTrack(10, 480000);
    refused.refuseOutput = true;
    auto noStart = aacTrack(10, 480000);
    noStart.failStart = true;
    auto midStream = aacTrack(10, 480000);
    // Small buffers are needed here: 480000 frames in pieces of 1024 make well over 100 buffers,
    // so the failure comes after part of the audio has already been read.
    midStream.buffers = fakeDecodedBuffers(480000, 48000, 2, 1024);
    midStream.failAfterBuffers = 100;
    // Declares 10 s but yields no frames. This has its own code, rather than being reported as an
    // incomplete duration.
    auto empty = aacTrack(10, 0);
    auto undescribedBuffer = aacTrack(10, 480000);
    undescribedBuffer.buffers[0].formatDescription.reset();
    auto zeroRateBuffer = aacTrack(10, 480000);
    // Without a sample rate, a frame count cannot be turned into seconds, so this is reported as a
    // decode failure just like a buffer with no format at all.
    zeroRateBuffer.buffers[0].formatDescription->audioStreamDescription->sampleRate = 0;
    auto unloadableRange = aacTrack(10, 480000);
    unloadableRange.timeRange = std::unexpected(zelvar::platform::PlatformError("x", 1));
    auto unloadableFormats = aacTrack(10, 480000);
    unloadableFormats.formatDescriptions = std::unexpected(zelvar::platform::PlatformError("x", 1));

    const struct {
        const char* name;
        bool final;
        std::vector<FakeTrackSpec> tracks;
        double duration;
        const char* code;
        // Compared only when validation succeeds, so rows that expect a failure leave it out.
        std::int64_t decodedSamples = 0;
    } cases[] = {
        {"no track, final", true, {}, 10, "m4a-no-audio-track"},
        {"no track, source", false, {}, 10, "m4a-no-audio-track"},
        {"source skips an empty second track",
         false,
         {aacTrack(10, 480000), aacTrack(0, 0, 2)},
         10,
         "ok",
         480000},
        {"final rejects an empty track", true, {aacTrack(0, 0)}, 10, "m4a-invalid-duration"},
        {"source with every track empty",
         false,
         {aacTrack(0, 0), aacTrack(0, 0, 2)},
         10,
         "m4a-invalid-duration"},
        {"zero asset duration", true, {aacTrack(10, 480000)}, 0, "m4a-invalid-duration"},
        {"HE-AAC second track", false, {aacTrack(10, 480000), heAAC}, 10, "m4a-non-aac-track-1"},
        {"no format descriptions", true, {noDescriptions}, 10, "m4a-non-aac-track-0"},
        {"one non-audio description", true, {mixedDescriptions}, 10, "m4a-non-aac-track-0"},
        {"output refused", true, {refused}, 10, "m4a-reader-output-rejected-0"},
        {"reader does not start", true, {noStart}, 10, "m4a-reader-start-failed-0"},
        {"reader fails mid-stream", true, {midStream}, 10, "m4a-decode-failed-0"},
        {"nothing decoded", true, {empty}, 10, "m4a-empty-decoded-track-0"},
        {"buffer without format", true, {undescribedBuffer}, 10, "m4a-decode-failed-0"},
        {"buffer without a rate", true, {zeroRateBuffer}, 10, "m4a-decode-failed-0"},
        {"range cannot be loaded", true, {unloadableRange}, 10, "m4a-container-unreadable"},
        {"formats cannot be loaded", true, {unloadableFormats}, 10, "m4a-container-unreadable"},
    };
    for (const auto& c : cases) {
        const auto open = fakeOpener(c.tracks, c.duration);
        const auto r =
            c.final ? M4AValidation::validateFinalArtifact(path("stand-in.m4a"), 0, {}, open)
                    : M4AValidation::validateSourceArtifact(path("stand-in.m4a"), 0, {}, open);
        EXPECT_EQ(code(r), c.code) << c.name;
        if (r) {
            // A skipped empty track still counts: the source row with two tracks reports 2,
            // although its 480000 samples all come from the first.
            EXPECT_EQ(r->audioTrackCount, static_cast<std::int64_t>(c.tracks.size())) << c.name;
            EXPECT_EQ(r->decodedSampleCount, c.decodedSamples) << c.name;
        }
    }

    FakeAssetSpec unloadable;
    // Here the track list itself fails to load, one level above the per-track load failures in the
    // table, and the code is the same.
    unloadable.tracks = std::unexpected(zelvar::platform::PlatformError("x", 1));
    auto asset = makeFakeAsset(unloadable);
    EXPECT_EQ(code(M4AValidation::validateFinalArtifact(path("stand-in.m4a"), 0, {},
                                                        [&](const fs::path&) { return asset; })),
              "m4a-container-unreadable");
}

// The permitted shortfall is 0.2% of the declared length, held between 5 s and 15 s. For 3600 s it
// is 7.2 s, so 7.15 s short passes and 7.25 s fails; for 10000 s, 0.2% would be 20 s and the
// ceiling applies. A sparse allowance makes up for missing audio: 594 + 1.5 = 595.5 s clears the
// 595 s needed for 600 s. Negative, NaN and infinite allowances add nothing.
TEST_F(M4AValidationFiles, DecodedDurationToleranceAndSparseAllowance) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double declared;
        double decoded;
        double sparse;
        bool passes;
    } cases[] = {
        {600, 595.0, 0, true},      // 5 s floor
        {600, 594.0, 0, false},     // 6 s short
        {600, 594.0, 1.5, true},    // the sparse timeline covers it
        {600, 594.0, -1.5, false},  // a negative allowance counts as 0
        {600, 594.0, nan, false},   {600, 594.0, INFINITY, false},
        {3600, 3592.85, 0, true},                               // 7.2 s
        {3600, 3592.75, 0, false},  {10000, 9985.05, 0, true},  // 15 s ceiling
        {10000, 9984.95, 0, false}, {600, 700, 0, true},  // decoding more than declared is fine
    };
    for (const auto& c : cases) {
        // Rounding is needed because values such as 3592.85 are not exact in binary, and plain
        // truncation could lose a frame.
        const auto frames = static_cast<std::int64_t>(std::llround(c.decoded * 48000));
        const auto r = M4AValidation::validateFinalArtifact(
            path("stand-in.m4a"), c.sparse, {},
            fakeOpener({aacTrack(c.declared, frames)}, c.declared));
        EXPECT_EQ(code(r), c.passes ? "ok" : "m4a-decoded-duration-incomplete-0")
            << c.declared << " " << c.decoded << " " << c.sparse;
    }
}

// The track stays at 10 s while the asset's duration varies, which shows that the reported
// milliseconds come from the asset. 12.0625 s is 12062.5 ms and 0.0005 s is 0.5 ms; rounding
// halves to even would give 12062 and 0 instead of 12063 and 1.
TEST_F(M4AValidationFiles, DurationMillisecondsRoundHalvesAwayFromZero) {
    for (const auto& [seconds, ms] : std::vector<std::pair<double, std::int64_t>>{
             {12.0625, 12063}, {12.0624, 12062}, {0.0005, 1}}) {
        const auto r = M4AValidation::validateFinalArtifact(
            path("stand-in.m4a"), 0, {}, fakeOpener({aacTrack(10, 480000)}, seconds));
        ASSERT_TRUE(r.has_value()) << code(r);
        EXPECT_EQ(r->durationMilliseconds, ms) << seconds;
    }
}

TEST_F(M4AValidationFiles, ChangedFileAndCancellation) {
    auto growing = aacTrack(10, 480000);
    const fs::path file = path("stand-in.m4a");
    // Appends one byte while the first buffer is being delivered, between the validator's look at
    // the file before decoding and the one after it. Decoding itself succeeds, so only the
    // fingerprint can reveal the change.
    growing.onBuffer = [file](std::size_t i) {
        if (i == 0) std::ofstream(file, std::ios::app) << 'x';
    };
    EXPECT_EQ(code(M4AValidation::validateFinalArtifact(file, 0, {}, fakeOpener({growing}, 10))),
              "m4a-artifact-changed-during-validation");

    std::stop_source stopDuringDecode;
    auto cancelling = aacTrack(10, 480000);
    // The callback holds the stop source by reference, so the source has to outlive the validation
    // call.
    cancelling.onBuffer = [&](std::size_t) { stopDuringDecode.request_stop(); };
    EXPECT_EQ(code(M4AValidation::validateFinalArtifact(file, 0, stopDuringDecode.get_token(),
                                                        fakeOpener({cancelling}, 10))),
              "m4a-validation-cancelled");

    std::stop_source stopped;
    // The stop is requested before validation begins, so cancellation must win even though the
    // asset is valid.
    stopped.request_stop();
    EXPECT_EQ(code(M4AValidation::validateSourceArtifact(file, 0, stopped.get_token(),
                                                         fakeOpener({aacTrack(10, 480000)}, 10))),
              "m4a-validation-cancelled");
}

// Only a positive whole number of milliseconds counts, and it is divided by 1000: 90500 becomes
// 90.5. The value 1500.0 is accepted because it is whole, while 1.5 is not. Numbers beyond the
// signed 64-bit range, such as 18446744073709551615 and 1e300, give 0 like missing or malformed
// input, so bad evidence never widens the tolerance.
TEST(ValidationJournalEvidence, PreservedSparseSeconds) {
    const struct {
        std::optional<std::string> json;
        double seconds;
    } cases[] = {
        {std::nullopt, 0},
        {"not json", 0},
        {"[1500]", 0},
        {"{}", 0},
        {R"({"preservedSparseTimelineMs":null})", 0},
        {R"({"preservedSparseTimelineMs":0})", 0},
        {R"({"preservedSparseTimelineMs":-5})", 0},
        {R"({"preservedSparseTimelineMs":"1500"})", 0},
        {R"({"preservedSparseTimelineMs":1.5})", 0},
        {R"({"preservedSparseTimelineMs":18446744073709551615})", 0},
        {R"({"preservedSparseTimelineMs":1500})", 1.5},
        {R"({"preservedSparseTimelineMs":1500.0})", 1.5},
        {R"({"preservedSparseTimelineMs":1e300})", 0},
        {R"({"preservedSparseTimelineMs":1})", 0.001},
        {R"({"other":2,"preservedSparseTimelineMs":90500})", 90.5},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(ValidationJournalEvidence::preservedSparseSeconds(c.json), c.seconds)
            << c.json.value_or("(absent)");
    }
}
