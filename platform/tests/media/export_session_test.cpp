/*
 * Exports compositions to M4A files and checks the result by decoding it again and measuring its
 * loudness. A test writes tone or CAF sources into a temporary directory, inserts their tracks
 * into a composition, runs an export session to its end and compares RMS values over chosen time
 * windows. AAC is lossy, so the sound is checked within tolerances, not sample by sample. Other
 * tests cover cancelling, existing output files and the volume curve by itself.
 */
#include "zelvar/platform/media/export_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <vector>

#include "zelvar/platform/media/caf_file.h"
#include "zelvar/platform/media/composition.h"
#include "zelvar/platform/media/tone_fixture.h"

namespace fs = std::filesystem;
using namespace zelvar::platform::media;

namespace {

class ExportFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal. The directory name is read from it after the call.
        char pattern[] = "/tmp/zelvar-export-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path path(const std::string& name) const { return dir_ / name; }
    fs::path dir_;
};

struct Decoded {
    double rate = 0;
    std::uint32_t channels = 0;
    std::size_t trackCount = 0;
    // Outer index is the channel, inner index the frame. It stays empty if the reader delivers no
    // buffers.
    std::vector<std::vector<float>> samples;  // per channel
};

// Decodes the first track; trackCount lets the caller check that there was just one. If no tracks
// load, the default value comes back with rate 0 and no samples.
Decoded decode(const fs::path& file) {
    Decoded d;
    auto asset = openAudioAsset(file.string());
    auto tracks = asset->loadAudioTracks();
    if (!tracks || tracks->empty()) return d;
    d.trackCount = tracks->size();
    auto reader = asset->makeReader();
    EXPECT_TRUE(reader);
    EXPECT_TRUE((*reader)->addTrackOutput(tracks->front(),
                                          LinearPCMOutputSettings::float32NonInterleaved()));
    EXPECT_TRUE((*reader)->startReading());
    while (auto b = (*reader)->copyNextSampleBuffer()) {
        const auto& asbd = *b->formatDescription->audioStreamDescription;
        d.rate = asbd.sampleRate;
        d.channels = asbd.channelsPerFrame;
        // Resizing to the same channel count on later buffers keeps the samples gathered so far.
        d.samples.resize(d.channels);
        for (std::uint32_t c = 0; c < d.channels; ++c) {
            const float* s = b->floatChannel(c);
            d.samples[c].insert(d.samples[c].end(), s, s + b->frameCount);
        }
    }
    // The loop ends whenever no buffer comes back, so the status is what shows that the whole
    // track was read.
    EXPECT_EQ((*reader)->status(), AssetReaderStatus::completed);
    return d;
}

// Root mean square of channel `c` over [from, to) seconds.
double rms(const Decoded& d, std::uint32_t c, double from, double to) {
    const auto a = static_cast<std::size_t>(from * d.rate);
    // The end is clamped to the decoded length, so a window reaching past the end measures what is
    // there. At 48000 Hz, 0.1 to 0.45 s covers frames 4800 up to 21600.
    const auto b = std::min(d.samples[c].size(), static_cast<std::size_t>(to * d.rate));
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) sum += double(d.samples[c][i]) * d.samples[c][i];
    // An empty window gives 0 and avoids a division by zero.
    return b > a ? std::sqrt(sum / double(b - a)) : 0;
}

// Runs the export to its end and returns the final status.
ExportSessionStatus runToEnd(ExportSession& session) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    session.exportAsynchronously([&] {
        std::lock_guard lock(m);
        done = true;
        // Notifying with the mutex held keeps the waiter from returning, and destroying cv, before
        // this call is done.
        cv.notify_all();
    });
    std::unique_lock lock(m);
    // The predicate covers an export that finishes before the wait begins, as well as spurious
    // wakeups.
    cv.wait(lock, [&] { return done; });
    return session.status();
}

// Holds the asset next to its tracks because insertTimeRange takes both.
struct Source {
    std::shared_ptr<Asset> asset;
    std::vector<std::shared_ptr<AssetTrack>> tracks;
};

Source open(const fs::path& file) {
    Source s{openAudioAsset(file.string()), {}};
    s.tracks = *s.asset->loadAudioTracks();
    return s;
}

MediaTimeRange rangeOf(const std::shared_ptr<AssetTrack>& t) { return *t->loadTimeRange(); }

ToneTrackSpec tone(AACInputSettings settings, double seconds, double frequency, float amplitude) {
    ToneTrackSpec t;
    t.settings = settings;
    // Length is given to the encoder in frames: 1.5 s at 48000 Hz would be 72000. Rounding keeps a
    // product just below a whole number from losing a frame.
    t.frames = std::llround(seconds * settings.sampleRate);
    t.frequency = frequency;
    t.amplitude = amplitude;
    return t;
}

}  // namespace

TEST_F(ExportFiles, MixesTwoTracksIntoOneStereoAACTrackAtTheHighestRate) {
    // The second tone lasts 1.5 s and is inserted at 0.5 s, so both tracks end at 2.0 s. Their
    // frequencies differ so that their powers add in the mix.
    ASSERT_TRUE(
        writeToneM4A(path("rec.m4a").string(), {tone(systemTrackSettings(), 2.0, 440, 0.25f),
                                                tone(microphoneTrackSettings(), 1.5, 300, 0.25f)}));
    Source src = open(path("rec.m4a"));
    auto composition = std::make_shared<Composition>();
    AudioMix mix;
    // The microphone goes in half a second late and at half volume.
    const MediaTime at[] = {MediaTime::zero(), MediaTime::make(1, 2)};
    for (int i = 0; i < 2; ++i) {
        auto track = composition->addMutableTrack();
        ASSERT_TRUE(track);
        ASSERT_TRUE(
            track->insertTimeRange(rangeOf(src.tracks[i]), src.asset, src.tracks[i], at[i]));
        // Parameters are matched to a composition track by its ID, so the track must exist before
        // they are made.
        auto p = std::make_shared<AudioMixInputParameters>(track->trackID());
        p->setVolume(i == 0 ? 1.0f : 0.5f, MediaTime::zero());
        mix.inputParameters.push_back(p);
    }
    auto session = makeM4AExportSession(composition, mix, path("out.m4a"));
    ASSERT_TRUE(session);
    EXPECT_EQ(runToEnd(**session), ExportSessionStatus::completed);
    EXPECT_FLOAT_EQ((*session)->progress(), 1.0f);
    EXPECT_FALSE(fs::exists(exportPartialPath(path("out.m4a"))));

    const Decoded d = decode(path("out.m4a"));
    EXPECT_EQ(d.trackCount, 1u);
    EXPECT_EQ(d.rate, 48000);
    ASSERT_EQ(d.channels, 2u);
    // The tolerance of 0.001 s is 48 frames at 48000 Hz, less than one 1024-frame AAC packet.
    // Encoder padding left in the output would therefore fail this check.
    EXPECT_NEAR(double(d.samples[0].size()) / d.rate, 2.0, 0.001);
    // A sine of amplitude 0.25 has an RMS of 0.177; with the microphone at 0.125 the sum of two
    // unrelated tones has sqrt(0.177^2 + 0.088^2) = 0.198. The mono microphone is on both sides.
    EXPECT_NEAR(rms(d, 0, 0.1, 0.45), 0.177, 0.01);
    // The windows stay clear of 0.5 s, where the second tone enters, and of both ends of the file,
    // so each one measures a steady mix.
    EXPECT_NEAR(rms(d, 0, 0.6, 1.9), 0.198, 0.01);
    EXPECT_NEAR(rms(d, 1, 0.6, 1.9), 0.198, 0.01);
}

TEST_F(ExportFiles, RampsScaleATrackAndTheLimiterKeepsLoudSumsWithinFullScale) {
    // Same frequency and same start make the two tones add peak on peak, the loudest sum they can
    // give.
    ASSERT_TRUE(
        writeToneM4A(path("loud.m4a").string(), {tone(systemTrackSettings(), 2.0, 440, 0.8f),
                                                 tone(systemTrackSettings(), 2.0, 440, 0.8f)}));
    Source src = open(path("loud.m4a"));
    auto composition = std::make_shared<Composition>();
    AudioMix mix;
    for (int i = 0; i < 2; ++i) {
        auto track = composition->addMutableTrack();
        ASSERT_TRUE(track->insertTimeRange(rangeOf(src.tracks[i]), src.asset, src.tracks[i],
                                           MediaTime::zero()));
        auto p = std::make_shared<AudioMixInputParameters>(track->trackID());
        if (i == 1) {
            // Silent for the first second, then fades in over half a second.
            p->setVolume(0.0f, MediaTime::zero());
            // The ramp runs from 1.0 to 1.5 s, and its end value holds afterwards. The last
            // loudness window, 1.6 to 1.9 s, relies on that.
            p->setVolumeRamp(0.0f, 1.0f,
                             MediaTimeRange{MediaTime::make(1, 1), MediaTime::make(1, 2)});
        }
        mix.inputParameters.push_back(p);
    }
    auto session = makeM4AExportSession(composition, mix, path("out.m4a"));
    ASSERT_TRUE(session);
    ASSERT_EQ(runToEnd(**session), ExportSessionStatus::completed);
    const Decoded d = decode(path("out.m4a"));
    ASSERT_EQ(d.channels, 2u);
    // With the second track silent, the peak is 0.8. The limiter must leave that level alone,
    // giving an RMS of about 0.566.
    EXPECT_NEAR(rms(d, 0, 0.1, 0.9), 0.8 / std::sqrt(2.0), 0.02);
    // Two in-phase tones of 0.8 would peak at 1.6; the limiter holds them under full scale.
    float peak = 0;
    for (float s : d.samples[0]) peak = std::max(peak, std::fabs(s));
    EXPECT_LE(peak, 1.02f);  // AAC coding noise only
    // A pure sine with its peak at 1 has an RMS of only 0.707. Exceeding 0.8 means the loud sum is
    // held near full scale for much of each cycle and not just turned down.
    EXPECT_GT(rms(d, 0, 1.6, 1.9), 0.8);
    // Half way up the ramp the sum is 1.2 at its peak: louder than alone, still limited.
    const double midRamp = rms(d, 0, 1.2, 1.3);
    // At 1.25 s the ramp stands at 0.5, so the sum peaks at 0.8 + 0.4 = 1.2. One tone alone would
    // measure 0.566 and an unlimited sum 0.849, so the two bounds show that the second track is
    // heard and that the limiter acts.
    EXPECT_GT(midRamp, 0.6);
    EXPECT_LT(midRamp, 0.8);
}

TEST_F(ExportFiles, PiecesOfAFloatCAFTrackLandWhereTheyAreInserted) {
    std::vector<float> samples(16000 * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // At 16000 Hz a 1000 Hz tone takes 16 samples per cycle. The measuring window therefore
        // holds hundreds of cycles, and where it cuts the wave hardly matters.
        samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * i / 16000));
    }
    ASSERT_TRUE(writeFloat32MonoCAF(path("c.caf"), 16000, samples));
    // A silent track of 3 s stretches the composition past the inserted piece, so there is output
    // to measure both before and after it.
    ASSERT_TRUE(
        writeToneM4A(path("base.m4a").string(), {tone(systemTrackSettings(), 3.0, 440, 0.0f)}));
    Source base = open(path("base.m4a"));
    Source caf = open(path("c.caf"));
    ASSERT_EQ(caf.tracks.size(), 1u);
    EXPECT_EQ(rangeOf(caf.tracks[0]).duration, MediaTime::make(32000, 16000));

    auto composition = std::make_shared<Composition>();
    auto silent = composition->addMutableTrack();
    ASSERT_TRUE(silent->insertTimeRange(rangeOf(base.tracks[0]), base.asset, base.tracks[0],
                                        MediaTime::zero()));
    // This track receives one piece covering 2.0 to 2.5 s. The later attempt at 9/4 s, which is
    // 2.25 s, falls inside it and is refused.
    auto piece = composition->addMutableTrack();
    // Half a second of the CAF from 1.0 s, placed at 2.0 s.
    ASSERT_TRUE(piece->insertTimeRange(MediaTimeRange{MediaTime::make(1, 1), MediaTime::make(1, 2)},
                                       caf.asset, caf.tracks[0], MediaTime::make(2, 1)));
    // Overlapping and out-of-range insertions are refused.
    EXPECT_FALSE(piece->insertTimeRange(MediaTimeRange{MediaTime::zero(), MediaTime::make(1, 1)},
                                        caf.asset, caf.tracks[0], MediaTime::make(9, 4)));
    // The source range 1.5 to 2.5 s runs past the CAF's end at 2.0 s. Its target, 0 to 1 s, is
    // free, so the source range is the reason for the refusal.
    EXPECT_FALSE(
        piece->insertTimeRange(MediaTimeRange{MediaTime::make(3, 2), MediaTime::make(1, 1)},
                               caf.asset, caf.tracks[0], MediaTime::zero()));
    // The mix is empty, so neither track has volume parameters. The level measured below shows
    // that such a track plays at full volume.
    auto session = makeM4AExportSession(composition, AudioMix{}, path("out.m4a"));
    ASSERT_TRUE(session);
    ASSERT_EQ(runToEnd(**session), ExportSessionStatus::completed);
    const Decoded d = decode(path("out.m4a"));
    ASSERT_EQ(d.channels, 2u);
    // The windows keep 0.05 s away from the edges of the piece, since lossy coding can spread a
    // sudden start or stop over neighbouring samples.
    EXPECT_LT(rms(d, 0, 0.1, 1.95), 0.005);
    EXPECT_NEAR(rms(d, 0, 2.05, 2.45), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_LT(rms(d, 1, 2.55, 2.95), 0.005);
}

TEST_F(ExportFiles, CancelledOrRefusedExportsLeaveNothingAtTheOutputPath) {
    // Thirty seconds of audio gives the export enough work that a cancel right after the start can
    // land while it is running.
    ASSERT_TRUE(
        writeToneM4A(path("rec.m4a").string(), {tone(systemTrackSettings(), 30.0, 440, 0.25f)}));
    Source src = open(path("rec.m4a"));
    auto composition = std::make_shared<Composition>();
    ASSERT_TRUE(composition->addMutableTrack()->insertTimeRange(rangeOf(src.tracks[0]), src.asset,
                                                                src.tracks[0], MediaTime::zero()));

    {  // Cancelled before it starts: ends cancelled as it starts, idempotent, never writes.
        auto session = makeM4AExportSession(composition, AudioMix{}, path("a.m4a"));
        ASSERT_TRUE(session);
        (*session)->cancelExport();
        (*session)->cancelExport();
        // The completion handler is called even for an export cancelled in advance; otherwise this
        // would wait forever.
        EXPECT_EQ(runToEnd(**session), ExportSessionStatus::cancelled);
        EXPECT_FALSE(fs::exists(path("a.m4a")));
    }
    {  // Cancelled from its own completion path while running: no output, no partial file.
        // The cancel comes from the test thread just after the export starts, so it races with the
        // work. Both outcomes are accepted, but the partial file must be gone either way.
        auto session = makeM4AExportSession(composition, AudioMix{}, path("b.m4a"));
        ASSERT_TRUE(session);
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        (*session)->exportAsynchronously([&] {
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        });
        (*session)->cancelExport();
        std::unique_lock lock(m);
        // The status is read after the handler has run, when the outcome is settled.
        cv.wait(lock, [&] { return done; });
        // The cancel may land after the file was already moved into place.
        if ((*session)->status() == ExportSessionStatus::cancelled) {
            EXPECT_FALSE(fs::exists(path("b.m4a")));
        } else {
            EXPECT_EQ((*session)->status(), ExportSessionStatus::completed);
        }
        EXPECT_FALSE(fs::exists(exportPartialPath(path("b.m4a"))));
        (*session)->cancelExport();  // after the end: changes nothing
    }
    {  // An existing file at the output is never replaced; a stale partial is replaced.
        std::ofstream(path("c.m4a")) << "keep me";
        std::ofstream(exportPartialPath(path("c.m4a"))) << "stale";
        auto session = makeM4AExportSession(composition, AudioMix{}, path("c.m4a"));
        // Making the session succeeds although the output exists; the refusal comes when the
        // export runs.
        ASSERT_TRUE(session);
        EXPECT_EQ(runToEnd(**session), ExportSessionStatus::failed);
        ASSERT_TRUE((*session)->error());
        std::ifstream in(path("c.m4a"));
        std::string text;
        std::getline(in, text);
        // Comparing the content, not just the file's presence, shows that the old file was left
        // untouched.
        EXPECT_EQ(text, "keep me");
        EXPECT_FALSE(fs::exists(exportPartialPath(path("c.m4a"))));
    }
    // An empty composition cannot be exported at all.
    EXPECT_FALSE(makeM4AExportSession(std::make_shared<Composition>(), AudioMix{}, path("d.m4a")));
}

TEST(AudioMixInputParameters, VolumeStepsAndRampsApplyInTimeOrder) {
    AudioMixInputParameters p(1);
    EXPECT_EQ(p.volumeAt(0.0), 1.0f);
    // The ramp is set before the step that precedes it in time, so the result must depend on the
    // times given and not on the order of the calls.
    p.setVolumeRamp(1.0f, 0.0f, MediaTimeRange{MediaTime::make(3, 1), MediaTime::make(1, 1)});
    p.setVolume(0.5f, MediaTime::make(1, 1));
    // The volume is 1 until the step at 1 s, then 0.5 until the ramp begins. At 3 s it jumps to
    // the ramp's start value of 1. At 3.25 s a quarter of the ramp has passed, giving 0.75, and
    // from 4 s the end value 0 stays in force.
    const struct {
        double at;
        float volume;
    } cases[] = {{0.5, 1.0f},   {1.0, 0.5f}, {2.9, 0.5f}, {3.0, 1.0f},
                 {3.25, 0.75f}, {4.0, 0.0f}, {9.0, 0.0f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(p.volumeAt(c.at), c.volume) << c.at;
}
