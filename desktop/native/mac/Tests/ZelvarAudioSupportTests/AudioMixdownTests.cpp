/*
 * Runs whole mixdowns on generated recordings in a temporary directory, then looks at the returned
 * result, the log lines and the files left behind. A mixdown reads the recording's tracks,
 * optionally renders a cancellation track, exports a candidate, validates it and publishes it over
 * the recording, keeping the original as a backup. The fixture's services_ lets a test replace the
 * exporter, the asset opener, the renderer, the dispatcher or the publication's file operations,
 * and so fail one chosen stage. Files and services_ persist between mixdowns of one test, so table
 * rows clear the paths and set their services again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "ZelvarAudioSupport/AudioMixdown.h"
#include "zelvar/platform/file_ops.h"
#include "zelvar/platform/media/caf_file.h"
#include "zelvar/platform/media/export_session.h"
#include "zelvar/platform/media/fake_media.h"
#include "zelvar/platform/media/tone_fixture.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace fs = std::filesystem;
using namespace zelvar::audio;
using namespace zelvar::platform;
using namespace zelvar::platform::media;

namespace {

ToneTrackSpec tone(AACInputSettings settings, double seconds, float amplitude = 0.25f,
                   double frequency = 440) {
    // Frames follow from the track's own rate, so 4 s is 192000 frames at 48 kHz and 64000 at 16
    // kHz. An amplitude of 0 still writes a track of full length, which is how the tests get
    // silent sources.
    ToneTrackSpec t;
    t.settings = settings;
    t.frames = std::llround(seconds * settings.sampleRate);
    t.amplitude = amplitude;
    t.frequency = frequency;
    return t;
}

std::string sha(const fs::path& p) {
    // A file that cannot be hashed gives a fixed word, so comparing it with the hash of an
    // existing file fails the test instead of reading a value that is not there.
    auto h = file_ops::sha256File(p);
    return h ? *h : std::string("missing");
}

std::size_t audioTrackCount(const fs::path& p) {
    // A file whose tracks cannot be loaded counts as having none. Checks for exactly one track
    // therefore also show that the file can be read.
    auto tracks = openAudioAsset(p.string())->loadAudioTracks();
    return tracks ? tracks->size() : 0;
}

// Mono mix of the first track of `file`, at its own rate.
std::vector<float> decodeLeft(const fs::path& file, double* rate) {
    std::vector<float> out;
    auto asset = openAudioAsset(file.string());
    auto tracks = asset->loadAudioTracks();
    if (!tracks || tracks->empty()) return out;
    auto reader = asset->makeReader();
    (*reader)->addTrackOutput(tracks->front(), LinearPCMOutputSettings::float32NonInterleaved());
    (*reader)->startReading();
    // The rate comes from the decoded buffers. If nothing is decoded it keeps the caller's value,
    // which is why the callers start it at 0.
    while (auto b = (*reader)->copyNextSampleBuffer()) {
        *rate = b->formatDescription->audioStreamDescription->sampleRate;
        // Channel 0 alone is taken, so a stereo mix yields its left channel at unchanged
        // amplitude. That lets the tests compare levels directly with the amplitude of the tone
        // that was written.
        out.insert(out.end(), b->floatChannel(0), b->floatChannel(0) + b->frameCount);
    }
    return out;
}

// The window is given in seconds and its end is cut to the samples available; an empty window
// gives 0 and avoids a division by zero. A steady sine of amplitude 0.5 measures 0.5 / sqrt(2),
// about 0.354, the level expected wherever the cancellation tone sounds.
double rms(const std::vector<float>& s, double rate, double from, double to) {
    const auto a = static_cast<std::size_t>(from * rate);
    const auto b = std::min(s.size(), static_cast<std::size_t>(to * rate));
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) sum += double(s[i]) * s[i];
    return b > a ? std::sqrt(sum / double(b - a)) : 0;
}

// A renderer that writes a known cancellation track: a 1 kHz tone of amplitude 0.5 over the
// whole recording, and hands back the models it was given.
class KnownCancellationRenderer final : public AcousticEchoCancellationRenderer {
public:
    std::vector<AcousticEchoCancellationEpochModel> models;
    // These two switches are independent: a result can be returned without a track having been
    // written, and a track can be written while the renderer reports that it found nothing.
    bool writeTrack = true;
    bool returnResult = true;
    double seconds = 10;
    // The tone sounds only within [toneFrom, toneTo) seconds of the track (all of it by default).
    double toneFrom = 0;
    double toneTo = 1e9;
    // What it was called with.
    int calls = 0;
    // The -1 marks a renderer that was not called, since the tests expect a start of 0.0 from one
    // that was.
    double systemStart = -1;
    double microphoneStart = -1;
    std::vector<EchoCancellationEpoch> epochs;

    std::optional<AcousticEchoCancellationRenderResult> render(
        const std::shared_ptr<Asset>&, const std::shared_ptr<AssetTrack>&,
        const std::shared_ptr<AssetTrack>&, double systemDestinationStartSeconds,
        double microphoneDestinationStartSeconds,
        const std::vector<EchoCancellationEpoch>& eligibleEpochs, const fs::path& cancellationURL,
        const Logger& logger, std::stop_token) override {
        // The arguments are recorded before anything is written or returned, so a test can check
        // the request even when the renderer gives no result.
        ++calls;
        systemStart = systemDestinationStartSeconds;
        microphoneStart = microphoneDestinationStartSeconds;
        epochs = eligibleEpochs;
        logger("echo-cancel: attempt eligibleEpochs=" + std::to_string(eligibleEpochs.size()));
        if (writeTrack) {
            std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
            for (std::size_t i = 0; i < samples.size(); ++i) {
                const double t = double(i) / 16000;
                // Samples outside the tone's window stay zero, and the track keeps its full
                // length. A delay can then be read from where the tone sounds in the mix.
                if (t < toneFrom || t >= toneTo) continue;
                samples[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 1000 * t));
            }
            EXPECT_TRUE(writeFloat32MonoCAF(cancellationURL, 16000, samples));
        }
        // No result means nothing to cancel; the mixdown goes on without a cancellation track.
        if (!returnResult) return std::nullopt;
        return AcousticEchoCancellationRenderResult{cancellationURL, models};
    }
};

// The number of taps matters as well as the delay, because an epoch becomes usable only after the
// delay and the filter's length less one. Tests that check exact edges use a delay of 0 and a
// single tap, which leaves the start of the epoch where it is.
AcousticEchoCancellationEpochModel linearModel(std::int64_t startMs, std::int64_t endMs,
                                               std::int64_t baseDelay, std::size_t taps) {
    AcousticEchoCancellationEpochModel m;
    m.epoch = m.routeEpoch = {startMs, endMs};
    m.estimate.baseDelaySamples = baseDelay;
    m.estimate.coefficients.assign(taps, 0.1f);
    m.processingMode = AcousticEchoCancellationEpochModel::ProcessingMode::linearFIR;
    return m;
}

class AudioMixdownFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name into its argument, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zelvar-mixdown-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The side files share the recording's name without its extension. They must match what
        // the mixdown derives itself, because the tests both plant files there and check that they
        // are gone.
        recording_ = dir_ / "meeting.m4a";
        backup_ = dir_ / "meeting.premix.m4a";
        candidate_ = dir_ / "meeting.mixed.m4a";
        cancellation_ = dir_ / "meeting.echo-cancel.caf";
    }
    void TearDown() override { fs::remove_all(dir_); }

    void writeRecording(const std::vector<ToneTrackSpec>& tracks, const fs::path& at = {}) {
        ASSERT_TRUE(writeToneM4A((at.empty() ? recording_ : at).string(), tracks));
    }
    void writeTwoTrack(double seconds = 4.0) {
        writeRecording({tone(systemTrackSettings(), seconds),
                        tone(microphoneTrackSettings(), seconds, 0.25f, 300)});
    }

    AudioMixdownResult mix(std::optional<double> expected = std::nullopt,
                           std::vector<EchoCancellationEpoch> epochs = {},
                           std::optional<AudioMixdownSourcePlan> plan = std::nullopt,
                           FinalizationCommitFence* fence = nullptr, std::stop_token stop = {}) {
        // Clearing first lets a test run a second mixdown and examine that log alone. A test that
        // needs lines from the first run has to check them before calling again.
        lines_.clear();
        return AudioMixdown::mixDownMultiTrackOutputIfNeeded(
            recording_, epochs, expected, 0, plan, fence,
            [this](const std::string& line) { lines_.push_back(line); }, stop, services_);
    }

    bool logged(const std::string& line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // For lines whose end differs from run to run, such as a timing bucket, or to show that no
    // line of a kind was logged whatever its details.
    bool loggedPrefix(const std::string& prefix) const {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const auto& l) { return l.starts_with(prefix); });
    }
    std::string allLines() const {
        std::string s;
        for (const auto& l : lines_) s += l + "\n";
        return s;
    }

    fs::path dir_, recording_, backup_, candidate_, cancellation_;
    std::vector<std::string> lines_;
    AudioMixdownServices services_;
};

}  // namespace

TEST(AudioMixdownSideFiles, AreNamedAfterTheRecordingWithoutItsExtension) {
    EXPECT_EQ(AudioMixdown::sideFile("/recordings/meeting.m4a", AudioMixdown::backupSuffix),
              fs::path("/recordings/meeting.premix.m4a"));
    EXPECT_EQ(AudioMixdown::sideFile("/recordings/meeting.m4a", AudioMixdown::candidateSuffix),
              fs::path("/recordings/meeting.mixed.m4a"));
    // Only the last extension is removed: a.b.m4a keeps its inner dot and becomes
    // a.b.echo-cancel.caf.
    EXPECT_EQ(AudioMixdown::sideFile("/r/a.b.m4a", AudioMixdown::cancellationSuffix),
              fs::path("/r/a.b.echo-cancel.caf"));
}

TEST_F(AudioMixdownFiles, PublishesTheMixAndKeepsTheRecordingAsBackup) {
    writeTwoTrack();
    const std::string original = sha(recording_);
    const AudioMixdownResult r = mix();
    EXPECT_TRUE(r.didMix) << allLines();
    EXPECT_EQ(r.trackCount, 2);
    ASSERT_EQ(r.sourceTracks.size(), 2u);
    EXPECT_EQ(r.sourceTracks[1].sampleRate, 16000);
    EXPECT_EQ(r.preservedOriginalURL, backup_);
    EXPECT_EQ(r.failureCode, std::nullopt);
    ASSERT_TRUE(r.outputDurationSeconds);
    EXPECT_NEAR(*r.outputDurationSeconds, 4.0, 0.01);
    EXPECT_EQ(audioTrackCount(recording_), 1u);
    // The equal hash shows that the backup holds the original bytes and is not another encoding of
    // the same audio.
    EXPECT_EQ(sha(backup_), original);
    EXPECT_FALSE(fs::exists(candidate_));
    EXPECT_FALSE(fs::exists(cancellation_));
    // The whole log is compared, in order, so a line added to the plain path of the mixdown has to
    // be added here too.
    const std::vector<std::string> expected = {
        "mixdown: source track 0 id=1 start=0.000s duration=4.000s sr=48000 ch=2",
        "mixdown: source track 1 id=2 start=0.000s duration=4.000s sr=16000 ch=1",
        "mixdown: timeline decision=keep",
        "mixdown: inserted track 0 at normalized=0.000s",
        "mixdown: inserted track 1 at normalized=0.000s",
        "mixdown: replaced multi-track m4a with single mixed stream duration=4.000s",
    };
    EXPECT_EQ(lines_, expected);

    // A second mixdown finds one track that needs nothing and changes nothing.
    const std::string mixed = sha(recording_);
    // This is what makes a repeated mixdown harmless. The single track is recognised as finished,
    // so the mix is not encoded again and the backup is not overwritten with the mix.
    const AudioMixdownResult again = mix();
    EXPECT_FALSE(again.didMix);
    EXPECT_EQ(again.trackCount, 1);
    EXPECT_EQ(again.failureCode, std::nullopt);
    ASSERT_TRUE(again.outputDurationSeconds);
    EXPECT_NEAR(*again.outputDurationSeconds, 4.0, 0.01);
    EXPECT_EQ(sha(recording_), mixed);
    EXPECT_EQ(sha(backup_), original);
    EXPECT_FALSE(fs::exists(candidate_));
}

// A writer killed while it rewrote the recording left its copy beside it: the mixdown of the
// recording removes that copy, and mixes what the recording holds.
TEST_F(AudioMixdownFiles, RemovesTheCopyAKilledRewriteLeftBehind) {
    writeTwoTrack();
    const fs::path leftover = dir_ / ".meeting.m4a.rewrite-k9Qw2E";
    fs::copy_file(recording_, leftover);
    // The same directory and the same ending, but another recording's name. The cleanup has to
    // match the recording's full file name, or it would take away a copy that belongs to a
    // different recording.
    const fs::path otherRecordings = dir_ / ".earlier.m4a.rewrite-k9Qw2E";
    fs::copy_file(recording_, otherRecordings);
    const AudioMixdownResult r = mix();
    EXPECT_TRUE(r.didMix) << allLines();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(otherRecordings));
    EXPECT_EQ(audioTrackCount(recording_), 1u);
}

TEST_F(AudioMixdownFiles, FilesAfterEachOutcome) {
    // What lies at the recording, candidate and backup paths after each outcome: "original"
    // (the two-track recording as written), "mixed" (a one-track file), "other" (a file that
    // was there before), "absent".
    enum class Setup {
        none,
        identicalBackup,
        differentBackup,
        shortCandidate,
        twoTrackCandidate,
        garbageCandidate,
        fenceCancelled
    };
    const struct {
        const char* name;
        Setup setup;
        bool didMix;
        const char* code;
        const char* atRecording;
        const char* atCandidate;
        const char* atBackup;
    } cases[] = {
        {"no backup", Setup::none, true, "", "mixed", "absent", "original"},
        {"identical backup", Setup::identicalBackup, true, "", "mixed", "absent", "original"},
        {"different backup", Setup::differentBackup, false, "mixdown-backup-conflict", "original",
         "mixed", "other"},
        {"candidate too short", Setup::shortCandidate, false, "mixdown-duration-mismatch",
         "original", "other", "absent"},
        {"candidate with two tracks", Setup::twoTrackCandidate, false,
         "m4a-unexpected-track-count-2", "original", "other", "absent"},
        {"unreadable candidate", Setup::garbageCandidate, false, "m4a-container-unreadable",
         "original", "other", "absent"},
        {"commit fence cancelled", Setup::fenceCancelled, false, "mixdown-publication-cancelled",
         "original", "mixed", "absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row may have left a mix, a backup or a candidate. A candidate left here
        // would be validated in place of a new export, and a backup could cause a conflict.
        for (const auto& p : {recording_, backup_, candidate_}) fs::remove(p);
        writeTwoTrack();
        const std::string original = sha(recording_);
        std::string other;
        // A new fence for this row, since a cancelled one would block the publications of the rows
        // after it.
        FinalizationCommitFence fence;
        switch (c.setup) {
            case Setup::none:
                break;
            case Setup::identicalBackup:
                // A backup with the same bytes as the recording is no conflict, so publication
                // goes ahead and that content stays at the backup path.
                fs::copy_file(recording_, backup_);
                break;
            case Setup::differentBackup:
                // The lower amplitude and the single track make this file differ from the
                // recording. The mixdown must refuse to replace it, and the finished mix stays at
                // the candidate path.
                writeRecording({tone(systemTrackSettings(), 4.0, 0.1f)}, backup_);
                other = sha(backup_);
                break;
            case Setup::shortCandidate:
                // 2 s against the 4 s of the sources is far beyond the allowed difference. Because
                // a candidate already exists it is validated as it stands, so this exact file is
                // the one refused.
                writeRecording({tone(systemTrackSettings(), 2.0)}, candidate_);
                other = sha(candidate_);
                break;
            case Setup::twoTrackCandidate:
                // The length is right here, so it is the track count alone that fails the
                // validation.
                writeRecording({tone(systemTrackSettings(), 4.0, 0.1f),
                                tone(microphoneTrackSettings(), 4.0, 0.1f)},
                               candidate_);
                other = sha(candidate_);
                break;
            case Setup::garbageCandidate:
                std::ofstream(candidate_) << "not a movie";
                other = sha(candidate_);
                break;
            case Setup::fenceCancelled:
                // The fence is cancelled before the mixdown gets to its commit. The export still
                // runs and leaves a good candidate, but the recording is not replaced.
                ASSERT_TRUE(fence.cancelBeforeCommit());
                break;
        }
        const AudioMixdownResult r = mix(std::nullopt, {}, std::nullopt, &fence);
        EXPECT_EQ(r.didMix, c.didMix) << allLines();
        EXPECT_EQ(r.failureCode.value_or(""), c.code);
        // The order of the checks matters. The planted file is recognised first, then the
        // original, and what is left counts as a mix if it has one track. In the identical backup
        // row no other hash is set, so that file is reported as the original it equals.
        auto state = [&](const fs::path& p) -> std::string {
            if (!fs::exists(p)) return "absent";
            if (!other.empty() && sha(p) == other) return "other";
            if (sha(p) == original) return "original";
            return audioTrackCount(p) == 1 ? "mixed" : "unexpected";
        };
        EXPECT_EQ(state(recording_), c.atRecording);
        EXPECT_EQ(state(candidate_), c.atCandidate);
        EXPECT_EQ(state(backup_), c.atBackup);
        EXPECT_FALSE(fs::exists(cancellation_));
        // The result names a preserved original exactly when a file lies at the backup path. That
        // includes the conflict row, where the file is the one that was there before.
        EXPECT_EQ(r.preservedOriginalURL.has_value(), fs::exists(backup_));
        if (!c.didMix) {
            EXPECT_TRUE(logged(std::string("mixdown: publication failed code=") + c.code));
            // The candidate stays: the next mixdown validates it again instead of exporting,
            // and fails the same way (the fence belongs to one finalization only).
            if (c.setup != Setup::fenceCancelled) {
                const AudioMixdownResult again = mix();
                EXPECT_EQ(again.failureCode.value_or(""), c.code);
                EXPECT_TRUE(
                    logged("mixdown: validating preserved candidate for native "
                           "republication"));
                EXPECT_EQ(state(recording_), c.atRecording);
            }
        }
    }
}

TEST_F(AudioMixdownFiles, ARecordingThatCannotBeReadFailsWithACode) {
    std::ofstream(recording_) << "not a movie at all";
    const AudioMixdownResult r = mix();
    EXPECT_FALSE(r.didMix);
    EXPECT_EQ(r.trackCount, 0);
    EXPECT_EQ(r.failureCode, "m4a-container-unreadable");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("mixdown: cannot load audio tracks: ")) << lines_[0];
    EXPECT_EQ(fs::directory_iterator(dir_) == fs::directory_iterator(), false);
    // The recording is the one file left: a mixdown that fails on loading the tracks creates no
    // side file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AudioMixdownFiles, SourcePlanAndTimelineDecisions) {
    // 384000 frames are 8 s at 48 kHz, the length of the tracks written below. The silent evidence
    // declares 8000 ms of fill, which accounts for the whole length of its track, so the track can
    // be left out without a mismatch.
    const AudioMixdownSourceEvidence proven{384000, 8000, 0};
    const AudioMixdownSourceEvidence silent{0, 0, 8000};
    // The tracks end at 8 s. A stop at 6.5 s leaves a tail of 1.5 s, which is kept, so the
    // published file is the full 8 s long and not 6.5. A stop at 5.0 s leaves 3 s and cuts the mix
    // to 5 s. A stop at 2.0 s leaves 6 s, above the maximum of 5, and nothing is published.
    const struct {
        const char* name;
        std::optional<double> expected;
        std::optional<AudioMixdownSourcePlan> plan;
        const char* code;
        double duration;  // of the published file; 0 when nothing was published
        std::vector<std::string> lines;
    } cases[] = {
        {"microphone without accepted frames is left out",
         std::nullopt,
         AudioMixdownSourcePlan{proven, silent},
         "",
         8.0,
         {"mixdown: source omitted index=1 role=microphone reason=no-accepted-frames"}},
        {"no proven source",
         std::nullopt,
         AudioMixdownSourcePlan{silent, silent},
         "no-usable-audio-source",
         0,
         {"mixdown: source plan rejected code=no-usable-audio-source tracks=2 declared=2 "
          "proven=0"}},
        {"tracks run 1.5 s past the stop: kept",
         6.5,
         std::nullopt,
         "",
         8.0,
         {"mixdown: timeline decision=keep"}},
        {"tracks run 3 s past the stop: trimmed",
         5.0,
         std::nullopt,
         "",
         5.0,
         {"mixdown: timeline decision=trim-to-stop expected=5.000s tail=3.000s"}},
        {"tracks run 6 s past the stop: rejected",
         2.0,
         std::nullopt,
         "source-duration-outlier",
         0,
         {"mixdown: timeline rejected code=source-duration-outlier expected=2.000s "
          "longest=8.000s tail=6.000s maximumTail=5.000s tracks=2 included=2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : {recording_, backup_, candidate_}) fs::remove(p);
        writeTwoTrack(8.0);
        const std::string original = sha(recording_);
        const AudioMixdownResult r = mix(c.expected, {}, c.plan);
        EXPECT_EQ(r.failureCode.value_or(""), c.code) << allLines();
        for (const auto& line : c.lines) EXPECT_TRUE(logged(line)) << line << "\n" << allLines();
        if (c.duration > 0) {
            EXPECT_TRUE(r.didMix);
            EXPECT_NEAR(r.outputDurationSeconds.value_or(0), c.duration, 0.05);
            EXPECT_EQ(sha(backup_), original);
        } else {
            EXPECT_FALSE(r.didMix);
            EXPECT_EQ(sha(recording_), original);
            // A rejection comes before the export, so unlike a failed publication it leaves no
            // candidate for a later mixdown to pick up.
            EXPECT_FALSE(fs::exists(candidate_));
        }
    }
}

TEST_F(AudioMixdownFiles, CancellationBeforeAndAfterLoading) {
    writeTwoTrack();
    const std::string original = sha(recording_);
    std::stop_source stop;
    stop.request_stop();
    const AudioMixdownResult r = mix(std::nullopt, {}, std::nullopt, nullptr, stop.get_token());
    EXPECT_EQ(r.failureCode, "mixdown-cancelled");
    // The file holds two tracks, but the count is 0 and nothing is logged, because a stop
    // requested beforehand ends the mixdown before it looks at the recording.
    EXPECT_EQ(r.trackCount, 0);
    EXPECT_TRUE(lines_.empty());
    EXPECT_EQ(sha(recording_), original);
    EXPECT_FALSE(fs::exists(candidate_));
}

TEST_F(AudioMixdownFiles, ExportEndingsLeaveTheRecordingAndNoCandidate) {
    // An exporter that never moves, watched on virtual time; and one that cannot be made.
    class FrozenExport final : public ExportSession {
    public:
        void exportAsynchronously(std::function<void()>) override {
            status_ = ExportSessionStatus::exporting;
        }
        float progress() const override { return 0.3f; }
        ExportSessionStatus status() const override { return status_; }
        std::optional<PlatformError> error() const override { return std::nullopt; }
        void cancelExport() override { status_ = ExportSessionStatus::cancelled; }

    private:
        ExportSessionStatus status_ = ExportSessionStatus::unknown;
    };
    VirtualDispatcher dispatcher;
    // The watchdog has to wait on this dispatcher, or the 60 s without progress would pass in real
    // time.
    services_.dispatcher = &dispatcher;
    writeTwoTrack();
    const std::string original = sha(recording_);

    services_.makeExporter = [](auto, const auto&, const auto&) {
        return std::make_unique<FrozenExport>();
    };
    AudioMixdownResult r = mix();
    // Progress stands at 0.3 from the first reading, so the idle time runs from the start. The
    // watchdog's reason becomes the failure code of the result.
    EXPECT_EQ(r.failureCode, "mixdown-export-stalled");
    EXPECT_TRUE(logged("mixdown: export stalled idle=60.000s lastProgress=0.300"));
    EXPECT_TRUE(logged("mixdown: publication failed code=mixdown-export-stalled"));

    // An exporter that cannot be made is reported differently: didMix is false and there is a log
    // line, but no failure code. A caller cannot take a missing code as a sign that a mix was
    // published.
    services_.makeExporter = [](auto, const auto&, const auto&) {
        return std::unique_ptr<ExportSession>();
    };
    r = mix();
    EXPECT_FALSE(r.didMix);
    EXPECT_EQ(r.failureCode, std::nullopt);
    EXPECT_EQ(lines_.back(), "mixdown: cannot create AVAssetExportSession");

    EXPECT_EQ(sha(recording_), original);
    EXPECT_FALSE(fs::exists(candidate_));
    EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(AudioMixdownFiles, AKnownCancellationTrackIsMixedInsideItsEpochOnly) {
    // Silent sources: whatever sounds in the mix comes from the cancellation track.
    writeRecording(
        {tone(systemTrackSettings(), 6.0, 0.0f), tone(microphoneTrackSettings(), 6.0, 0.0f)});
    KnownCancellationRenderer renderer;
    renderer.seconds = 6;
    // One tap and no delay, so the usable interval is the whole epoch from 2 s to 4 s. The
    // renderer's tone covers all 6 s, and what keeps it out of the rest of the mix is the
    // mixdown's own cutting.
    renderer.models = {linearModel(2000, 4000, 0, 1)};
    services_.renderer = &renderer;
    const std::vector<EchoCancellationEpoch> epochs = {{2000, 4000}};
    const AudioMixdownResult r = mix(std::nullopt, epochs);
    EXPECT_TRUE(r.didMix) << allLines();
    EXPECT_EQ(renderer.calls, 1);
    EXPECT_EQ(renderer.epochs, epochs);
    EXPECT_EQ(renderer.systemStart, 0.0);
    EXPECT_EQ(renderer.microphoneStart, 0.0);
    EXPECT_FALSE(fs::exists(cancellation_));
    EXPECT_TRUE(loggedPrefix("echo-cancel: timing exportMsBucket="));
    // The applied line comes after the publication, right before the replacement line.
    ASSERT_GE(lines_.size(), 2u);
    EXPECT_EQ(lines_[lines_.size() - 2],
              "echo-cancel: applied mode=offline-linear-fir baseDelayMs=0.000 models=1 "
              "intervals=1 boundaryFadeMs=10 maxBoundaryFadeMs=10");

    double rate = 0;
    const std::vector<float> mixed = decodeLeft(recording_, &rate);
    // The windows stay 50 ms or more away from the epoch's edges, clear of the 10 ms fades and of
    // the slight spread that lossy coding adds around a sudden sound. Inside the epoch the level
    // is that of the full tone.
    EXPECT_LT(rms(mixed, rate, 0.2, 1.95), 0.005);
    EXPECT_NEAR(rms(mixed, rate, 2.1, 3.9), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_LT(rms(mixed, rate, 4.05, 5.8), 0.005);
}

TEST_F(AudioMixdownFiles, BoundaryFadesAreHalfTheSpanUpToTenMilliseconds) {
    // Silent sources and a tone of amplitude 0.5 as the cancellation track: the mix holds the
    // tone inside the span only, under the fades. The volume changes handed to the export are
    // checked exactly; the published mix's energy in the span tells a capped fade (a flat top
    // between two 10 ms ramps) from an uncapped one (one triangle) or none.
    writeRecording(
        {tone(systemTrackSettings(), 1.0, 0.0f), tone(microphoneTrackSettings(), 1.0, 0.0f)});
    // The fade is half the span, but at most 10 ms: a 12 ms span gets 6, a 20 ms span reaches the
    // cap exactly and a 40 ms span is held at it.
    const struct {
        std::int64_t spanMs;
        std::int64_t fadeMs;
    } cases[] = {{20, 10}, {40, 10}, {12, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.spanMs) + " ms span");
        fs::remove(backup_);
        // The row before replaced the recording with its one-track mix, which would need no
        // mixdown. The first row still finds the two tracks written above.
        if (audioTrackCount(recording_) != 2u) {
            fs::remove(recording_);
            writeRecording({tone(systemTrackSettings(), 1.0, 0.0f),
                            tone(microphoneTrackSettings(), 1.0, 0.0f)});
        }
        KnownCancellationRenderer renderer;
        renderer.seconds = 1;
        renderer.models = {linearModel(500, 500 + c.spanMs, 0, 1)};
        services_.renderer = &renderer;
        std::optional<AudioMix> exported;
        // This wraps the real exporter: it keeps a copy of the volume settings and then exports as
        // usual, so one run gives both the exact ramps and audible output to check.
        services_.makeExporter = [&](std::shared_ptr<const Composition> composition,
                                     const AudioMix& audioMix,
                                     const fs::path& at) -> std::unique_ptr<ExportSession> {
            exported = audioMix;
            auto made = makeM4AExportSession(std::move(composition), audioMix, at);
            return made ? std::move(*made) : nullptr;
        };
        const AudioMixdownResult r = mix(std::nullopt, {{500, 500 + c.spanMs}});
        ASSERT_TRUE(r.didMix) << allLines();
        ASSERT_TRUE(exported.has_value());

        // The sources' steps at full volume, then the cancellation piece's two ramps.
        ASSERT_EQ(exported->inputParameters.size(), 3u);
        const auto& changes = exported->inputParameters[2]->changes();
        ASSERT_EQ(changes.size(), 2u);
        const MediaTime start = MediaTime::make(500, 1000);
        const MediaTime end = MediaTime::make(500 + c.spanMs, 1000);
        const MediaTime fade = MediaTime::make(c.fadeMs, 1000);
        EXPECT_EQ(changes[0].start, start);
        EXPECT_EQ(changes[0].end, start + fade);
        EXPECT_EQ(std::pair(changes[0].startVolume, changes[0].endVolume), std::pair(0.0f, 1.0f));
        // For the 20 ms span the ramps are 500 to 510 ms and 510 to 520 ms: they meet with nothing
        // flat between and do not overlap.
        EXPECT_EQ(changes[1].start, end - fade);
        EXPECT_EQ(changes[1].end, end);
        EXPECT_EQ(std::pair(changes[1].startVolume, changes[1].endVolume), std::pair(1.0f, 0.0f));

        // Energy of the tone (mean square 0.125) under the envelope: the flat part counts whole,
        // each ramp a third of its length.
        double rate = 0;
        const std::vector<float> mixed = decodeLeft(recording_, &rate);
        const double span = static_cast<double>(c.spanMs) / 1000.0;
        const double f = static_cast<double>(c.fadeMs) / 1000.0;
        // A linear ramp from 0 to 1 has a mean square of one third. For the 40 ms span this gives
        // 0.125 * (0.040 - 0.020 + 0.00667), about 0.0033.
        const double expected = 0.125 * (span - 2 * f + 2 * f / 3);
        // The squared rms times the window's length gives the energy back. The window reaches 10
        // ms past both ends of the span, hence the extra 0.02 s.
        const double measured = std::pow(rms(mixed, rate, 0.49, 0.51 + span), 2) * (0.02 + span);
        EXPECT_NEAR(measured, expected, 0.15 * expected);
    }
}

TEST_F(AudioMixdownFiles, EchoCancellationRequestsAndSkips) {
    using Mode = AcousticEchoCancellationEpochModel::ProcessingMode;
    auto adaptive = [](std::int64_t s, std::int64_t e) {
        AcousticEchoCancellationEpochModel m;
        m.epoch = m.routeEpoch = {s, e};
        m.processingMode = Mode::adaptiveNeural;
        return m;
    };
    const AudioMixdownSourceEvidence proven{192000, 4000, 0};
    const AudioMixdownSourceEvidence silent{0, 0, 4000};
    // The mode in the applied line depends on all models: all linear, all adaptive or mixed. The
    // delay shown is that of the linear model, -160 samples at 16 kHz = -10 ms, and 0 when all
    // models are adaptive. In the last two rows the renderer must not run at all: with one source
    // left out or the timeline cut, the reason for skipping is known beforehand.
    const struct {
        const char* name;
        std::vector<AcousticEchoCancellationEpochModel> models;
        bool returnResult;
        bool garbageTrack;
        std::optional<AudioMixdownSourcePlan> plan;
        std::optional<double> expected;
        int renderCalls;
        const char* line;  // the mixdown's echo-cancel line
    } cases[] = {
        {"renderer finds nothing", {}, false, false, std::nullopt, std::nullopt, 1, ""},
        {"empty model list",
         {},
         true,
         false,
         std::nullopt,
         std::nullopt,
         1,
         "echo-cancel: skipped reason=no-eligible-window"},
        {"all adaptive",
         {adaptive(500, 1500), adaptive(2000, 3000)},
         true,
         false,
         std::nullopt,
         std::nullopt,
         1,
         "echo-cancel: applied mode=offline-adaptive baseDelayMs=0.000 models=2 intervals=2 "
         "boundaryFadeMs=10 maxBoundaryFadeMs=10"},
        {"mixed backends, negative delay first",
         {linearModel(500, 1500, -160, 4), adaptive(2000, 3000)},
         true,
         false,
         std::nullopt,
         std::nullopt,
         1,
         "echo-cancel: applied mode=offline-mixed baseDelayMs=-10.000 models=2 intervals=2 "
         "boundaryFadeMs=10 maxBoundaryFadeMs=10"},
        {"unreadable cancellation track",
         {linearModel(500, 1500, 0, 1)},
         true,
         true,
         std::nullopt,
         std::nullopt,
         1,
         "echo-cancel: skipped reason=cancellation-track-invalid"},
        {"microphone left out",
         {},
         true,
         false,
         AudioMixdownSourcePlan{proven, silent},
         std::nullopt,
         0,
         "echo-cancel: skipped reason=partial-source"},
        {"trimmed timeline",
         {},
         true,
         false,
         std::nullopt,
         1.5,
         0,
         "echo-cancel: skipped reason=timeline-trim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : {recording_, backup_, candidate_}) fs::remove(p);
        writeTwoTrack();
        KnownCancellationRenderer renderer;
        renderer.seconds = 4;
        renderer.models = c.models;
        renderer.returnResult = c.returnResult;
        renderer.writeTrack = !c.garbageTrack;
        services_.renderer = &renderer;
        // The renderer is told not to write in this row, yet still returns a result naming this
        // path. The mixdown has to find out for itself that no readable track lies there.
        if (c.garbageTrack) std::ofstream(cancellation_) << "garbage";
        const AudioMixdownResult r = mix(c.expected, {{500, 1500}, {2000, 3000}}, c.plan);
        // Whatever happens to the echo cancellation, the mix is published. A renderer without a
        // result or a bad cancellation track costs the cancellation and not the mixdown.
        EXPECT_TRUE(r.didMix) << allLines();
        EXPECT_EQ(renderer.calls, c.renderCalls);
        // The timing line is expected exactly when the renderer ran, including the runs in which
        // it produced nothing usable.
        EXPECT_EQ(loggedPrefix("echo-cancel: timing exportMsBucket="), c.renderCalls > 0);
        if (*c.line) {
            EXPECT_TRUE(logged(c.line)) << allLines();
        }
        EXPECT_FALSE(fs::exists(cancellation_));
    }

    // A candidate already beside the recording: no render, republication instead of export.
    for (const auto& p : {recording_, backup_, candidate_}) fs::remove(p);
    writeTwoTrack();
    writeRecording({tone(systemTrackSettings(), 4.0)}, candidate_);
    KnownCancellationRenderer renderer;
    // The service still points at the last row's renderer, which no longer exists, so it must be
    // replaced before the next mixdown.
    services_.renderer = &renderer;
    const AudioMixdownResult r = mix(std::nullopt, {{500, 1500}});
    EXPECT_TRUE(r.didMix) << allLines();
    // The candidate was finished by an earlier run and cannot take a new cancellation track, so
    // rendering one would be wasted work.
    EXPECT_EQ(renderer.calls, 0);
    EXPECT_TRUE(logged("echo-cancel: preserved reason=existing-atomic-candidate"));
    EXPECT_TRUE(logged("mixdown: validating preserved candidate for native republication"));

    // Applied intervals whose candidate then fails validation are reported as skipped.
    for (const auto& p : {recording_, backup_, candidate_}) fs::remove(p);
    writeTwoTrack();
    // This one-track file differs from the recording, so publication is certain to end in a backup
    // conflict after the export has already succeeded.
    writeRecording({tone(systemTrackSettings(), 4.0, 0.1f)}, backup_);
    KnownCancellationRenderer applying;
    applying.seconds = 4;
    applying.models = {linearModel(500, 1500, 0, 1)};
    services_.renderer = &applying;
    const AudioMixdownResult conflict = mix(std::nullopt, {{500, 1500}});
    EXPECT_EQ(conflict.failureCode, "mixdown-backup-conflict");
    EXPECT_TRUE(logged("echo-cancel: skipped reason=publication-failed"));
    // The applied line is held back until the publication has succeeded. Logged at export time it
    // would claim a change to a recording that was never replaced.
    EXPECT_FALSE(loggedPrefix("echo-cancel: applied"));
    EXPECT_FALSE(fs::exists(cancellation_));
}

TEST_F(AudioMixdownFiles, CancellationAtEachStageKeepsTheRecording) {
    // The task is cancelled as the named step begins: through the logger (synchronous, from the
    // mixdown's own thread) or as a file is opened.
    const struct {
        const char* name;
        const char* onLine;     // cancel when this line is logged
        const char* onOpening;  // or when this side file is opened
        const char* code;
        bool candidateLeft;
    } cases[] = {
        {"after the tracks are described",
         "mixdown: source track 1 id=2 start=0.000s "
         "duration=4.000s sr=16000 ch=1",
         nullptr, "mixdown-cancelled", false},
        {"before the export", "mixdown: inserted track 1 at normalized=0.000s", nullptr,
         "mixdown-export-cancelled", false},
        {"while the candidate is validated", nullptr, "meeting.mixed.m4a",
         "m4a-validation-cancelled", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : {recording_, backup_, candidate_}) fs::remove(p);
        writeTwoTrack();
        const std::string original = sha(recording_);
        std::stop_source stop;
        // The stop is requested just before the named file is opened, which puts the cancellation
        // at the start of the candidate's validation. Opening the recording earlier passes through
        // untouched.
        services_.openAsset = [&](const fs::path& p) {
            if (c.onOpening && p.filename() == c.onOpening) stop.request_stop();
            return openAudioAsset(p.string());
        };
        lines_.clear();
        // Called directly and not through mix(), because the logger itself has to request the stop
        // on the chosen line.
        const AudioMixdownResult r = AudioMixdown::mixDownMultiTrackOutputIfNeeded(
            recording_, {}, std::nullopt, 0, std::nullopt, nullptr,
            [&](const std::string& line) {
                lines_.push_back(line);
                if (c.onLine && line == c.onLine) stop.request_stop();
            },
            stop.get_token(), services_);
        EXPECT_FALSE(r.didMix);
        EXPECT_EQ(r.failureCode, c.code) << allLines();
        EXPECT_EQ(sha(recording_), original);
        // A candidate that was fully exported survives a cancellation during its validation, so a
        // later mixdown can validate it. Cancelled earlier, there is none to keep, and the partial
        // export must not be left behind in any of these rows.
        EXPECT_EQ(fs::exists(candidate_), c.candidateLeft);
        EXPECT_FALSE(fs::exists(exportPartialPath(candidate_)));
        EXPECT_FALSE(fs::exists(backup_));
    }
}

TEST_F(AudioMixdownFiles, ABackupThatCannotBePromotedStillPublishes) {
    writeTwoTrack();
    const std::string original = sha(recording_);
    AtomicMixdownPublication::Operations operations = AtomicMixdownPublication::Operations::live();
    // Just the move is replaced; the other operations are the live ones. The publication therefore
    // succeeds up to the step that gives the original its backup name.
    operations.moveItem = [](const fs::path&,
                             const fs::path&) -> std::expected<void, PlatformError> {
        return std::unexpected(PlatformError(domains::kPOSIX, EIO, "move refused"));
    };
    services_.publicationOperations = operations;
    KnownCancellationRenderer renderer;
    renderer.seconds = 4;
    renderer.models = {linearModel(500, 1500, 0, 1)};
    services_.renderer = &renderer;
    const AudioMixdownResult r = mix(std::nullopt, {{500, 1500}});
    EXPECT_TRUE(r.didMix) << allLines();
    // By then the mix already lies at the recording path and the original at the candidate path.
    // The result has to point there, or the caller would look for the original in a backup that
    // does not exist.
    EXPECT_EQ(r.preservedOriginalURL, candidate_);
    EXPECT_EQ(sha(candidate_), original);
    EXPECT_FALSE(fs::exists(backup_));
    EXPECT_EQ(audioTrackCount(recording_), 1u);
    ASSERT_GE(lines_.size(), 4u);
    // The order counts: the warning about the unfinished cleanup comes after the commit and before
    // the lines that report success. A failed promotion is a warning and not a failure code.
    const std::vector<std::string> tail(lines_.end() - 4, lines_.end());
    const std::vector<std::string> expected = {
        "mixdown: post-commit cleanup pending",
        "mixdown: post-commit warning code=mixdown-backup-promotion-failed",
        "echo-cancel: applied mode=offline-linear-fir baseDelayMs=0.000 models=1 intervals=1 "
        "boundaryFadeMs=10 maxBoundaryFadeMs=10",
        "mixdown: replaced multi-track m4a with single mixed stream duration=4.000s",
    };
    EXPECT_EQ(tail, expected);
}

TEST_F(AudioMixdownFiles, TheEchoPathDelayShiftsWhereTheCancellationTrackLands) {
    // The cancellation track sounds from 1.0 s to 1.5 s. A delay of d places the track d later
    // (cut at the mixed end); a negative delay skips the track's first |d| instead.
    const struct {
        std::int64_t baseDelaySamples;
        double soundsFrom;
        const char* appliedDelay;
    } cases[] = {
        {0, 1.0, "0.000"},
        {8000, 1.5, "500.000"},
        {-8000, 0.5, "-500.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baseDelaySamples);
        for (const auto& p : {recording_, backup_, candidate_}) fs::remove(p);
        writeRecording(
            {tone(systemTrackSettings(), 4.0, 0.0f), tone(microphoneTrackSettings(), 4.0, 0.0f)});
        KnownCancellationRenderer renderer;
        renderer.seconds = 4;
        renderer.toneFrom = 1.0;
        renderer.toneTo = 1.5;
        // The model spans the whole recording, so the position of the tone depends on the delay
        // and not on where an epoch begins.
        renderer.models = {linearModel(0, 4000, c.baseDelaySamples, 1)};
        services_.renderer = &renderer;
        const AudioMixdownResult r = mix(std::nullopt, {{0, 4000}});
        ASSERT_TRUE(r.didMix) << allLines();
        EXPECT_TRUE(
            logged(std::string("echo-cancel: applied mode=offline-linear-fir baseDelayMs=") +
                   c.appliedDelay + " models=1 intervals=1 boundaryFadeMs=10 maxBoundaryFadeMs=10"))
            << allLines();
        double rate = 0;
        const std::vector<float> mixed = decodeLeft(recording_, &rate);
        EXPECT_NEAR(rms(mixed, rate, c.soundsFrom + 0.05, c.soundsFrom + 0.45),
                    0.5 / std::sqrt(2.0), 0.02);
        // The silent windows before and after matter as much as the level: they show that the tone
        // was moved, and neither stretched nor repeated at its old place.
        EXPECT_LT(rms(mixed, rate, 0.0, c.soundsFrom - 0.05), 0.005);
        EXPECT_LT(rms(mixed, rate, c.soundsFrom + 0.55, 4.0), 0.005);
    }
}

TEST_F(AudioMixdownFiles, SourceLoadingOfTracksAFileCannotShow) {
    // Fake recordings: what each track declares, and what the mixdown then logs and returns. No
    // exporter can be made, so a mixdown that goes on ends at the export.
    auto track = [](std::int32_t id, std::expected<MediaTimeRange, PlatformError> range,
                    bool format = true) {
        FakeTrackSpec t;
        t.trackID = id;
        t.timeRange = std::move(range);
        // Without this the track declares no format, and the log shows its rate and channels as
        // unknown.
        if (format) t.formatDescriptions = std::vector<FormatDescription>{fakeAACFormat(48000, 2)};
        return t;
    };
    const MediaTimeRange twoSeconds{MediaTime::zero(), MediaTime::make(2, 1)};
    // The track count and the number of described tracks can differ. In the last row two tracks
    // are found, but the second one's time range fails to load after the first was described, so
    // the result has one description. The infinite duration is printed as "unknown" with the unit
    // still attached.
    const struct {
        const char* name;
        std::vector<FakeTrackSpec> tracks;
        std::int64_t trackCount;
        std::size_t infos;
        std::optional<std::string> code;
        std::vector<std::string> lines;
    } cases[] = {
        {"no audio track",
         {},
         0,
         0,
         "no-usable-audio-source",
         {"mixdown: source plan rejected code=no-usable-audio-source tracks=0 declared=unknown "
          "proven=unknown"}},
        {"an infinite duration",
         {track(1, MediaTimeRange{MediaTime::zero(), MediaTime::positiveInfinity()})},
         1,
         1,
         "source-duration-outlier",
         {"mixdown: source track 0 id=1 start=0.000s duration=unknowns sr=48000 ch=2",
          "mixdown: source plan rejected code=source-duration-outlier tracks=1 declared=unknown "
          "proven=unknown"}},
        {"an empty second track goes unmixed",
         {track(1, twoSeconds), track(2, MediaTimeRange::zero(), false)},
         2,
         2,
         std::nullopt,
         {"mixdown: source track 1 id=2 start=0.000s duration=0.000s sr=unknown ch=unknown",
          "mixdown: source omitted index=1 role=unknown reason=no-accepted-frames",
          "mixdown: inserted track 0 at normalized=0.000s",
          "mixdown: cannot create AVAssetExportSession"}},
        {"a time range that cannot be loaded",
         {track(1, twoSeconds),
          track(2, std::unexpected(PlatformError(domains::kAVFoundation, -11800, "range gone")))},
         2,
         1,
         "m4a-container-unreadable",
         {"mixdown: cannot load track timeRange: range gone"}},
    };
    services_.makeExporter = [](auto, const auto&, const auto&) {
        return std::unique_ptr<ExportSession>();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAssetSpec spec;
        spec.tracks = c.tracks;
        spec.duration = MediaTime::make(2, 1);
        auto asset = makeFakeAsset(spec);
        // The path is ignored, so no recording has to be written: whatever the mixdown opens is
        // this row's fake asset.
        services_.openAsset = [asset](const fs::path&) { return asset; };
        const AudioMixdownResult r = mix();
        EXPECT_FALSE(r.didMix);
        EXPECT_EQ(r.trackCount, c.trackCount);
        EXPECT_EQ(r.sourceTracks.size(), c.infos);
        // The empty second track is left out and the mixdown goes on to the export, which cannot
        // be made. That ending carries no code, so an absent code here shows that the sources were
        // accepted.
        EXPECT_EQ(r.failureCode, c.code);
        for (const auto& line : c.lines) EXPECT_TRUE(logged(line)) << line << "\n" << allLines();
    }
}
