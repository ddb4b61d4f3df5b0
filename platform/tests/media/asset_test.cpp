#include "zelvar/platform/media/asset.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/media/asset_writer.h"
#include "zelvar/platform/media/fake_media.h"
#include "zelvar/platform/media/file_fingerprint.h"
#include "zelvar/platform/media/tone_fixture.h"

namespace fs = std::filesystem;
using namespace zelvar::platform::media;

namespace {

class MediaFiles : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    zelvar::base::testing::TempDir temp_{"zelvar-media"};
    fs::path dir_ = temp_.path();
};

struct DecodedTrack {
    MediaTimeRange range;
    AudioStreamBasicDescription format;
    std::int64_t frames = 0;
    MediaTime firstTime;
    double rms = 0;          // over all decoded samples
    double leadingPeak = 0;  // peak of the first `leading` frames
    AssetReaderStatus status = AssetReaderStatus::unknown;
};

std::vector<DecodedTrack> decodeAll(const std::string& file, std::int64_t leading = 0) {
    std::vector<DecodedTrack> out;
    auto asset = openAudioAsset(file);
    auto tracks = asset->loadAudioTracks();
    if (!tracks) return out;
    for (auto& track : *tracks) {
        DecodedTrack d;
        d.range = *track->loadTimeRange();
        d.format = *(*track->loadFormatDescriptions()).at(0).audioStreamDescription;
        auto reader = *asset->makeReader();
        EXPECT_TRUE(
            reader->addTrackOutput(track, LinearPCMOutputSettings::float32NonInterleaved()));
        EXPECT_TRUE(reader->startReading());
        double sum = 0;
        std::int64_t count = 0;
        bool first = true;
        while (auto b = reader->copyNextSampleBuffer()) {
            if (first) d.firstTime = b->presentationTime;
            first = false;
            for (std::size_t c = 0; c < b->buffers.size(); ++c) {
                const float* s = b->floatChannel(c);
                for (std::int64_t k = 0; k < b->frameCount; ++k) {
                    sum += double(s[k]) * s[k];
                    if (d.frames + k < leading) {
                        d.leadingPeak = std::max(d.leadingPeak, double(std::fabs(s[k])));
                    }
                }
                count += b->frameCount;
            }
            d.frames += b->frameCount;
        }
        d.status = reader->status();
        d.rms = count ? std::sqrt(sum / count) : 0;
        out.push_back(d);
    }
    return out;
}

}  // namespace

TEST_F(MediaFiles, WriterRoundTripKeepsExactDurationsAndFormats) {
    // Lengths that are not multiples of the 1024-frame AAC packet, to catch tail padding that
    // leaks into the decoded audio and durations rounded to milliseconds.
    const std::string file = path("two.m4a");
    ASSERT_TRUE(writeToneM4A(file, {{systemTrackSettings(), 579000, 440, 0.5f},
                                    {microphoneTrackSettings(), 193001, 300, 0.5f}}));
    auto asset = openAudioAsset(file);
    ASSERT_TRUE(asset->loadDuration());
    // The asset lasts as long as its longest track (the microphone's extra frame).
    EXPECT_EQ(*asset->loadDuration(), MediaTime::make(193001, 16000));
    auto tracks = *asset->loadAudioTracks();
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_NE(tracks[0]->trackID(), tracks[1]->trackID());

    const auto decoded = decodeAll(file);
    ASSERT_EQ(decoded.size(), 2u);
    const struct {
        std::int64_t frames;
        std::int32_t rate;
        std::uint32_t channels;
    } expected[] = {{579000, 48000, 2}, {193001, 16000, 1}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& d = decoded[i];
        EXPECT_EQ(d.range.start, MediaTime::zero());
        EXPECT_EQ(d.range.duration, MediaTime::make(expected[i].frames, expected[i].rate));
        EXPECT_EQ(d.frames, expected[i].frames) << "track " << i;
        EXPECT_EQ(d.firstTime, MediaTime::zero());
        EXPECT_EQ(d.status, AssetReaderStatus::completed);
        EXPECT_EQ(d.format.formatID, formats::kMPEG4AAC);
        EXPECT_EQ(d.format.formatFlags, aac_object_types::kLowComplexity);
        EXPECT_EQ(d.format.sampleRate, expected[i].rate);
        EXPECT_EQ(d.format.channelsPerFrame, expected[i].channels);
        // A 0.5-amplitude sine has an RMS of about 0.354; the codec keeps it close.
        EXPECT_NEAR(d.rms, 0.354, 0.03) << "track " << i;
    }
}

TEST_F(MediaFiles, WriterPlacesBuffersByPresentationTime) {
    const std::string file = path("gaps.m4a");
    auto writer = *makeAssetWriter(file);
    AssetWriterInput* input = writer->addInput({16000, 1, 32000});
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(writer->startWriting());
    const std::int64_t base = 5000 * 16000LL;  // session at 5000 s of the source clock
    writer->startSession(MediaTime::make(base, 16000));
    auto tone = [](std::int64_t at, std::int64_t frames) {
        auto b = SampleBuffer::makeFloat32(MediaTime::make(at, 16000), frames, 16000, 1);
        for (std::int64_t k = 0; k < frames; ++k) b.floatChannel(0)[k] = (k % 2) ? 0.5f : -0.5f;
        return b;
    };
    // Starts 8000 frames after the session, 4000 of them before it are cut: the track starts at
    // zero with silence, then 4000 frames of tone, a 16000-frame gap, and 16000 more frames.
    EXPECT_TRUE(input->append(tone(base - 4000, 8000)));
    EXPECT_TRUE(input->append(tone(base + 20000, 16000)));
    // Wholly before the session: dropped without failing.
    EXPECT_TRUE(input->append(tone(base - 20000, 100)));
    input->markAsFinished();
    EXPECT_FALSE(input->isReadyForMoreMediaData());
    writer->finishWriting();
    ASSERT_EQ(writer->status(), AssetWriterStatus::completed);
    const auto decoded = decodeAll(file);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].frames, 36000);
    EXPECT_EQ(decoded[0].range.duration, MediaTime::make(36000, 16000));
}

TEST_F(MediaFiles, WriterLeadingSilenceBeforeTheFirstBuffer) {
    const std::string file = path("late.m4a");
    ASSERT_TRUE(writeToneM4A(file, {{systemTrackSettings(), 48000, 440, 0.5f, 9600}}));
    const auto decoded = decodeAll(file, 8000);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].range.start, MediaTime::zero());
    EXPECT_EQ(decoded[0].frames, 57600);
    EXPECT_LT(decoded[0].leadingPeak, 0.05);
}

TEST_F(MediaFiles, WriterRefusalsFailTheWriter) {
    struct Case {
        const char* name;
        std::function<SampleBuffer()> second;
    } cases[] = {
        {"overlap",
         [] { return SampleBuffer::makeFloat32(MediaTime::make(500, 16000), 100, 16000, 1); }},
        {"wrong rate",
         [] { return SampleBuffer::makeFloat32(MediaTime::make(1024, 16000), 100, 48000, 1); }},
        {"wrong channels",
         [] { return SampleBuffer::makeFloat32(MediaTime::make(1024, 16000), 100, 16000, 2); }},
        {"short data",
         [] {
             auto b = SampleBuffer::makeFloat32(MediaTime::make(1024, 16000), 100, 16000, 1);
             b.frameCount = 200;
             return b;
         }},
        {"no time", [] { return SampleBuffer::makeFloat32(MediaTime::invalid(), 100, 16000, 1); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string file = path("refused" + std::to_string(n++) + ".m4a");
        auto writer = *makeAssetWriter(file);
        AssetWriterInput* input = writer->addInput({16000, 1, 32000});
        ASSERT_TRUE(writer->startWriting());
        writer->startSession(MediaTime::zero());
        ASSERT_TRUE(input->append(SampleBuffer::makeFloat32(MediaTime::zero(), 1024, 16000, 1)));
        EXPECT_FALSE(input->append(c.second())) << c.name;
        EXPECT_EQ(writer->status(), AssetWriterStatus::failed) << c.name;
        EXPECT_TRUE(writer->error().has_value()) << c.name;
        EXPECT_FALSE(input->isReadyForMoreMediaData());
    }
}

TEST_F(MediaFiles, WriterStatusesAndInputChecks) {
    const std::string existing = path("exists.m4a");
    std::ofstream(existing) << "x";
    EXPECT_FALSE(makeAssetWriter(existing).has_value());

    const std::string file = path("w.m4a");
    auto writer = *makeAssetWriter(file);
    EXPECT_EQ(writer->status(), AssetWriterStatus::unknown);
    EXPECT_FALSE(writer->canAddInput({22000, 1, 32000}));  // not an AAC rate
    EXPECT_FALSE(writer->canAddInput({48000, 0, 96000}));
    EXPECT_FALSE(writer->canAddInput({48000, 2, 0}));
    EXPECT_EQ(writer->addInput({22000, 1, 32000}), nullptr);
    AssetWriterInput* input = writer->addInput({48000, 2, 96000});
    ASSERT_NE(input, nullptr);
    EXPECT_FALSE(input->isReadyForMoreMediaData());
    ASSERT_TRUE(writer->startWriting());
    EXPECT_EQ(writer->status(), AssetWriterStatus::writing);
    EXPECT_EQ(writer->addInput({16000, 1, 32000}), nullptr);  // too late
    EXPECT_TRUE(input->isReadyForMoreMediaData());
    EXPECT_TRUE(fs::exists(file));
    writer->cancelWriting();
    EXPECT_EQ(writer->status(), AssetWriterStatus::cancelled);
    EXPECT_FALSE(fs::exists(file));

    // Finishing without a session fails.
    auto unstarted = *makeAssetWriter(path("nosession.m4a"));
    unstarted->addInput({48000, 2, 96000});
    ASSERT_TRUE(unstarted->startWriting());
    unstarted->finishWriting();
    EXPECT_EQ(unstarted->status(), AssetWriterStatus::failed);
}

TEST_F(MediaFiles, UnreadableFilesReportErrorsFromTheFirstLoad) {
    ASSERT_TRUE(writeToneM4A(path("good.m4a"), {{systemTrackSettings(), 96000}}));
    const auto size = fs::file_size(path("good.m4a"));
    fs::copy_file(path("good.m4a"), path("truncated.m4a"));
    fs::resize_file(path("truncated.m4a"), size / 2);
    std::ofstream(path("text.m4a")) << "not a media file at all";
    for (const char* name : {"missing.m4a", "truncated.m4a", "text.m4a"}) {
        auto asset = openAudioAsset(path(name));
        EXPECT_FALSE(asset->loadAudioTracks().has_value()) << name;
        EXPECT_FALSE(asset->loadDuration().has_value()) << name;
        EXPECT_FALSE(asset->makeReader().has_value()) << name;
    }
}

TEST_F(MediaFiles, ReaderOutputRulesAndCancellation) {
    ASSERT_TRUE(writeToneM4A(path("a.m4a"), {{microphoneTrackSettings(), 16000}}));
    ASSERT_TRUE(writeToneM4A(path("b.m4a"), {{microphoneTrackSettings(), 16000}}));
    auto a = openAudioAsset(path("a.m4a"));
    auto b = openAudioAsset(path("b.m4a"));
    auto trackA = (*a->loadAudioTracks())[0];
    auto trackB = (*b->loadAudioTracks())[0];

    auto reader = *a->makeReader();
    EXPECT_FALSE(reader->addTrackOutput(trackB, LinearPCMOutputSettings::int16Interleaved()));
    EXPECT_FALSE(reader->addTrackOutput(trackA, {false, 16, true}));  // no planar integers
    EXPECT_FALSE(reader->addTrackOutput(trackA, {false, 24, false}));
    EXPECT_TRUE(reader->addTrackOutput(trackA, LinearPCMOutputSettings::int16Interleaved()));
    EXPECT_FALSE(reader->addTrackOutput(trackA, LinearPCMOutputSettings::int16Interleaved()));
    ASSERT_TRUE(reader->startReading());
    auto first = reader->copyNextSampleBuffer();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->formatDescription->audioStreamDescription->isInt16Interleaved());
    EXPECT_EQ(first->buffers.size(), 1u);
    EXPECT_EQ(first->buffers[0].size(), static_cast<std::size_t>(first->frameCount) * 2);
    reader->cancelReading();
    EXPECT_EQ(reader->status(), AssetReaderStatus::cancelled);
    EXPECT_FALSE(reader->copyNextSampleBuffer().has_value());

    auto noOutput = *a->makeReader();
    EXPECT_FALSE(noOutput->startReading());
    EXPECT_EQ(noOutput->status(), AssetReaderStatus::failed);
}

// Every channel of a track as decoded through `range` (the whole track when none), with the
// frame of the first sample and whether the buffers followed each other without a gap.
struct ReadChannels {
    std::vector<std::vector<float>> channels;
    std::optional<MediaTime> firstTime;
    bool contiguous = true;
    AssetReaderStatus status = AssetReaderStatus::unknown;
};

// The buffers of a started reader, at most `limit` of them, channel by channel.
ReadChannels takeChannels(AssetReader& reader, std::size_t limit = SIZE_MAX) {
    ReadChannels out;
    MediaTime next;
    for (std::size_t taken = 0; taken < limit; ++taken) {
        auto b = reader.copyNextSampleBuffer();
        if (!b) break;
        if (!out.firstTime) out.firstTime = b->presentationTime;
        if (next.isValid() && b->presentationTime != next) out.contiguous = false;
        next = b->presentationTime +
               MediaTime::make(b->frameCount,
                               static_cast<std::int32_t>(
                                   b->formatDescription->audioStreamDescription->sampleRate));
        out.channels.resize(b->buffers.size());
        for (std::size_t c = 0; c < b->buffers.size(); ++c) {
            out.channels[c].insert(out.channels[c].end(), b->floatChannel(c),
                                   b->floatChannel(c) + b->frameCount);
        }
    }
    out.status = reader.status();
    return out;
}

ReadChannels readChannels(const std::shared_ptr<Asset>& asset,
                          const std::shared_ptr<AssetTrack>& track,
                          std::optional<MediaTimeRange> range = std::nullopt,
                          std::size_t limit = SIZE_MAX) {
    auto reader = *asset->makeReader();
    EXPECT_TRUE(reader->addTrackOutput(track, LinearPCMOutputSettings::float32NonInterleaved()));
    if (range) {
        EXPECT_TRUE(reader->setTimeRange(*range));
    }
    EXPECT_TRUE(reader->startReading());
    return takeChannels(*reader, limit);
}

struct RangeCase {
    const char* name;
    MediaTime start;
    MediaTime duration;
};

// Reads each track through each range and compares with the whole track's decode: the first
// buffer at the range's first frame, no gap, the frames up to the range's end (or the track's),
// and, when `exact`, the same samples bit for bit.
void expectRangesMatchTheWholeDecode(const std::string& file, std::span<const RangeCase> cases,
                                     bool exact) {
    auto asset = openAudioAsset(file);
    auto tracks = *asset->loadAudioTracks();
    ASSERT_FALSE(tracks.empty());
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const auto whole = readChannels(asset, tracks[t]);
        ASSERT_EQ(whole.status, AssetReaderStatus::completed);
        const auto rate = static_cast<std::int32_t>(
            (*tracks[t]->loadFormatDescriptions())[0].audioStreamDescription->sampleRate);
        const auto total = static_cast<std::int64_t>(whole.channels[0].size());
        // The first frame k with k / rate >= time.
        auto frameAt = [&](const MediaTime& time) {
            const MediaTime scaled = time.convertScale(rate);
            return MediaTime::make(scaled.value, rate) < time ? scaled.value + 1 : scaled.value;
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", track " + std::to_string(t));
            const std::int64_t first = frameAt(c.start);
            const std::int64_t end = c.duration.isPositiveInfinity()
                                         ? total
                                         : std::min(total, frameAt(c.start + c.duration));
            const auto part = readChannels(asset, tracks[t], MediaTimeRange{c.start, c.duration});
            EXPECT_EQ(part.status, AssetReaderStatus::completed);
            EXPECT_TRUE(part.contiguous);
            ASSERT_TRUE(part.firstTime.has_value());
            EXPECT_EQ(*part.firstTime, MediaTime::make(first, rate));
            ASSERT_EQ(part.channels.size(), whole.channels.size());
            for (std::size_t ch = 0; ch < whole.channels.size(); ++ch) {
                ASSERT_EQ(static_cast<std::int64_t>(part.channels[ch].size()), end - first);
                if (!exact) continue;
                const auto mismatch =
                    std::mismatch(part.channels[ch].begin(), part.channels[ch].end(),
                                  whole.channels[ch].begin() + first);
                EXPECT_EQ(mismatch.first, part.channels[ch].end())
                    << "channel " << ch << " differs from frame "
                    << first + (mismatch.first - part.channels[ch].begin());
            }
        }
        // A range after the track's end reads nothing and completes.
        const auto after = readChannels(
            asset, tracks[t], MediaTimeRange{MediaTime::make(20, 1), MediaTime::make(1, 1)});
        EXPECT_FALSE(after.firstTime.has_value());
        EXPECT_EQ(after.status, AssetReaderStatus::completed);
    }
}

// A gliding tone under noise.
std::vector<float> toneUnderNoise(std::int64_t frames, double rate) {
    std::vector<float> samples(static_cast<std::size_t>(frames));
    std::uint32_t state = 12345;
    for (std::int64_t i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.2;
        const double t = static_cast<double>(i) / rate;
        samples[static_cast<std::size_t>(i)] =
            static_cast<float>(noise + 0.3 * std::sin(2 * M_PI * (300 + 40 * t) * t));
    }
    return samples;
}

// Ranges of a 9.5 s recording (not a whole number of 1024-frame packets at 16 or 48 kHz).
std::vector<RangeCase> rangeCases() {
    return {
        {"from zero", MediaTime::zero(), MediaTime::make(1, 1)},
        {"inside the first packets", MediaTime::make(700, 16000), MediaTime::make(3000, 16000)},
        {"not on a packet boundary", MediaTime::make(48017, 16000), MediaTime::make(5, 2)},
        {"a start between two frames", MediaTime::make(100001, 192000), MediaTime::make(1, 2)},
        {"the last block, past the end", MediaTime::make(8, 1), MediaTime::make(10, 1)},
        {"to the end", MediaTime::make(11, 2), MediaTime::positiveInfinity()},
    };
}

TEST_F(MediaFiles, TimeRangeReadsTheWholeDecodesSamplesAtThoseTimes) {
    // A gliding tone under noise on the recorder's two kinds of track, encoded without noise
    // substitution: the one coding tool whose decoded samples depend on every packet before
    // them (its noise generator runs from the start of the stream), so that a read from a seek
    // must give exactly the samples of the whole decode.
    const std::string exactFile = path("no-noise-substitution.m4a");
    const std::string tone = "0.3*sin(2*PI*(300+40*t)*t)+0.2*(random(0)-0.5)";
    const std::string cmd = "ffmpeg -v error -f lavfi -i 'aevalsrc=" + tone + "|" + tone +
                            ":s=48000:d=9.5' -f lavfi -i 'aevalsrc=" + tone +
                            ":s=16000:d=9.5' -map 0 -map 1 -c:a aac -aac_pns 0 -b:a:0 96k "
                            "-b:a:1 32k '" +
                            exactFile + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    expectRangesMatchTheWholeDecode(exactFile, rangeCases(), true);

    // The writer's own recording (which may substitute noise): the same frames at the same
    // times, noise-substituted bands aside.
    const std::string written = path("written.m4a");
    ASSERT_TRUE(
        writeSamplesM4A(written, {{systemTrackSettings(), toneUnderNoise(456000, 48000)},
                                  {microphoneTrackSettings(), toneUnderNoise(152000, 16000)}}));
    expectRangesMatchTheWholeDecode(written, rangeCases(), false);

    auto asset = openAudioAsset(written);
    auto track = (*asset->loadAudioTracks())[1];
    auto reader = *asset->makeReader();
    ASSERT_TRUE(reader->addTrackOutput(track, LinearPCMOutputSettings::float32NonInterleaved()));
    EXPECT_FALSE(reader->setTimeRange(MediaTimeRange::invalid()));
    EXPECT_FALSE(
        reader->setTimeRange(MediaTimeRange{MediaTime::make(1, 1), MediaTime::make(-1, 1)}));
    ASSERT_TRUE(reader->startReading());
    EXPECT_FALSE(reader->setTimeRange(MediaTimeRange{MediaTime::zero(), MediaTime::make(1, 1)}));
}

TEST_F(MediaFiles, ResetReaderReadsEachRangeAsANewReaderWould) {
    // The writer's own recording of noise under a tone: its encoder may substitute noise, whose
    // decoded samples depend on the decoder's history, so a reader that carried its decoder from
    // one range into the next would give other samples than a new reader.
    const std::string file = path("kept.m4a");
    ASSERT_TRUE(
        writeSamplesM4A(file, {{systemTrackSettings(), toneUnderNoise(576000, 48000)},
                               {microphoneTrackSettings(), toneUnderNoise(192000, 16000)}}));
    auto asset = openAudioAsset(file);
    auto tracks = *asset->loadAudioTracks();
    ASSERT_EQ(tracks.size(), 2u);
    const auto at = [](std::int64_t value, std::int32_t scale) {
        return MediaTime::make(value, scale);
    };
    const struct {
        const char* name;
        MediaTimeRange range;
        std::size_t buffers;  // taken before the next reset
    } steps[] = {
        {"from zero", {MediaTime::zero(), at(3, 2)}, SIZE_MAX},
        {"between two packets, left unfinished", {at(48017, 16000), at(2, 1)}, 3},
        {"a block", {at(5, 1), at(3, 1)}, SIZE_MAX},
        {"the next block", {at(8, 1), at(3, 1)}, SIZE_MAX},
        {"back near the start", {at(160, 16000), at(1, 2)}, SIZE_MAX},
        {"to the end", {at(11, 1), MediaTime::positiveInfinity()}, SIZE_MAX},
        {"after the end", {at(20, 1), at(1, 1)}, SIZE_MAX},
        {"after a completed range", {at(3, 1), at(1, 1)}, SIZE_MAX},
    };
    for (const auto& track : tracks) {
        auto kept = *asset->makeReader();
        ASSERT_TRUE(kept->addTrackOutput(track, LinearPCMOutputSettings::float32NonInterleaved()));
        EXPECT_FALSE(kept->resetForReadingTimeRange(steps[0].range)) << "before reading";
        ASSERT_TRUE(kept->setSupportsRandomAccess(true));
        ASSERT_TRUE(kept->setTimeRange(MediaTimeRange{at(1, 1), at(1, 1)}));
        ASSERT_TRUE(kept->startReading());
        EXPECT_FALSE(kept->setSupportsRandomAccess(false));
        EXPECT_FALSE(kept->resetForReadingTimeRange(MediaTimeRange::invalid()));
        takeChannels(*kept, 2);
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(step.name) + ", track " + std::to_string(track->trackID()));
            ASSERT_TRUE(kept->resetForReadingTimeRange(step.range));
            const auto got = takeChannels(*kept, step.buffers);
            const auto want = readChannels(asset, track, step.range, step.buffers);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.firstTime, want.firstTime);
            EXPECT_TRUE(got.contiguous);
            ASSERT_EQ(got.channels.size(), want.channels.size());
            for (std::size_t c = 0; c < want.channels.size(); ++c) {
                EXPECT_EQ(got.channels[c], want.channels[c]) << "channel " << c;
            }
        }
        // A reader without random access is never reset.
        auto plain = *asset->makeReader();
        ASSERT_TRUE(plain->addTrackOutput(track, LinearPCMOutputSettings::float32NonInterleaved()));
        ASSERT_TRUE(plain->startReading());
        EXPECT_FALSE(plain->resetForReadingTimeRange(steps[0].range));
        plain->cancelReading();
        EXPECT_FALSE(plain->resetForReadingTimeRange(steps[0].range));
    }
}

TEST_F(MediaFiles, NonAACFormatsKeepTheirIdentifiers) {
    // ALAC in MPEG-4 through the ffmpeg tool (a format our writer never produces).
    const std::string alac = path("alac.m4a");
    const std::string cmd =
        "ffmpeg -v error -f lavfi -i sine=sample_rate=16000:duration=1 "
        "-c:a alac '" +
        alac + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto asset = openAudioAsset(alac);
    auto tracks = *asset->loadAudioTracks();
    ASSERT_EQ(tracks.size(), 1u);
    auto formats = *tracks[0]->loadFormatDescriptions();
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].audioStreamDescription->formatID, formats::kALAC);
    EXPECT_EQ(decodeAll(alac)[0].frames, 16000);
}

TEST(AudioFormat, AACObjectTypesMapToFormatIdentifiers) {
    const struct {
        std::uint32_t objectType;
        const char* id;
    } cases[] = {{1, "aac "}, {2, "aac "},  {3, "aac "},  {4, "aac "},
                 {5, "aach"}, {29, "aacp"}, {23, "aacl"}, {39, "aace"}};
    for (const auto& c : cases) {
        EXPECT_EQ(fourCharString(formatForAACObjectType(c.objectType).formatID), c.id)
            << c.objectType;
    }
    EXPECT_EQ(formatForAACObjectType(2).formatFlags, 2u);
    EXPECT_EQ(formatForAACObjectType(42).formatID, 0u);
}

TEST(FakeMedia, ReaderFailsMidStreamAndWriterRefusesInputs) {
    FakeTrackSpec track;
    track.timeRange = MediaTimeRange{MediaTime::zero(), MediaTime::make(4096, 48000)};
    track.formatDescriptions = std::vector<FormatDescription>{fakeAACFormat(48000, 2)};
    track.buffers = fakeDecodedBuffers(4096, 48000, 2);
    track.failAfterBuffers = 2;
    FakeAssetSpec spec;
    spec.tracks = std::vector<FakeTrackSpec>{track};
    auto asset = makeFakeAsset(spec);
    auto reader = *asset->makeReader();
    auto t = (*asset->loadAudioTracks())[0];
    ASSERT_TRUE(reader->addTrackOutput(t, LinearPCMOutputSettings::int16Interleaved()));
    ASSERT_TRUE(reader->startReading());
    EXPECT_TRUE(reader->copyNextSampleBuffer());
    EXPECT_TRUE(reader->copyNextSampleBuffer());
    EXPECT_FALSE(reader->copyNextSampleBuffer());
    EXPECT_EQ(reader->status(), AssetReaderStatus::failed);

    FakeAssetWriter writer;
    writer.refuseInputsAt = {1};
    EXPECT_NE(writer.addInput(systemTrackSettings()), nullptr);
    EXPECT_EQ(writer.addInput(microphoneTrackSettings()), nullptr);
    ASSERT_TRUE(writer.startWriting());
    writer.startSession(MediaTime::zero());
    auto b = SampleBuffer::makeFloat32(MediaTime::zero(), 10, 48000, 2);
    EXPECT_TRUE(writer.inputs()[0]->append(b));
    b.floatChannel(0)[0] = 1.0f;  // the writer kept its own copy
    EXPECT_EQ(writer.inputs()[0]->appended[0].floatChannel(0)[0], 0.0f);
}

TEST_F(MediaFiles, FingerprintCountsBytesHashesAndStops) {
    const std::string file = path("bytes.bin");
    std::ofstream(file) << "abc";
    auto fp = fingerprintFile(file);
    ASSERT_TRUE(fp.has_value());
    EXPECT_EQ(fp->size, 3);
    EXPECT_EQ(fp->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    {
        std::ofstream big(path("big.bin"), std::ios::binary);
        big << std::string(3 * 1024, 'x');
    }
    int asked = 0;
    auto stopped = fingerprintFile(
        path("big.bin"), [&] { return ++asked == 2; }, 1024);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code, ECANCELED);
    EXPECT_EQ(asked, 2);
    auto whole = fingerprintFile(
        path("big.bin"), [] { return false; }, 1024);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size, 3 * 1024);
    EXPECT_FALSE(fingerprintFile(path("missing.bin")).has_value());
    // Things without an end are refused instead of read for ever.
    // A FIFO with no writer would block the open itself.
    const std::string fifo = path("fifo.m4a");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string endless : {"/dev/zero", "/dev/urandom", fifo.c_str()}) {
        auto refused = fingerprintFile(endless);
        ASSERT_FALSE(refused.has_value()) << endless;
        EXPECT_EQ(refused.error().code, EINVAL);
    }
    EXPECT_FALSE(fingerprintFile(dir_).has_value());
}

namespace {

// Appends `seconds` of a 0.5-amplitude tone to each input in 100 ms buffers, both tracks in
// step as a recording feeds them (in real time when `paced`, else as fast as the writer takes
// them); stops at the first refused append and says whether all went.
bool appendTones(const std::vector<AssetWriterInput*>& inputs, double seconds, bool paced = false) {
    const auto began = std::chrono::steady_clock::now();
    for (std::int64_t tenth = 0; tenth < std::llround(seconds * 10); ++tenth) {
        if (paced) std::this_thread::sleep_until(began + tenth * std::chrono::milliseconds(100));
        for (AssetWriterInput* input : inputs) {
            const auto rate = static_cast<std::int32_t>(input->settings().sampleRate);
            const std::int64_t n = rate / 10;
            auto b = SampleBuffer::makeFloat32(MediaTime::make(tenth * n, rate), n, rate,
                                               input->settings().channels);
            for (std::uint32_t c = 0; c < input->settings().channels; ++c) {
                for (std::int64_t k = 0; k < n; ++k) {
                    b.floatChannel(c)[k] =
                        0.5f * static_cast<float>(std::sin(0.05 * double(tenth * n + k)));
                }
            }
            if (!input->append(b)) return false;
        }
    }
    return true;
}

// In a child process: writes both tracks in the recoverable layout and never finishes, either
// after 5 s of audio fed in real time (then the process dies as if killed: what the writer had
// not yet encoded is lost with it, as in a recording) or, under a file size limit, until the
// file can grow no more. The exit code is 0 when the writer behaved so.
int writeUntilKilledOrFull(const std::string& file, std::int64_t fileSizeLimit) {
    if (fileSizeLimit > 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = static_cast<rlim_t>(fileSizeLimit);
        limit.rlim_max = RLIM_INFINITY;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    }
    auto writer = *makeAssetWriter(file, AssetWriterLayout::recoverable);
    const std::vector<AssetWriterInput*> inputs = {writer->addInput(systemTrackSettings()),
                                                   writer->addInput(microphoneTrackSettings())};
    if (!writer->startWriting()) return 11;
    writer->startSession(MediaTime::zero());
    const bool all = fileSizeLimit > 0 ? appendTones(inputs, 60.0) : appendTones(inputs, 5.0, true);
    // The full disk fails the writer; the kill leaves it writing.
    const bool asExpected = fileSizeLimit > 0
                                ? !all && writer->status() == AssetWriterStatus::failed
                                : all && writer->status() == AssetWriterStatus::writing;
    return asExpected ? 0 : 12;
}

}  // namespace

TEST_F(MediaFiles, RecoverableLayoutFinishesAsTheClassicFile) {
    // Odd lengths, so that the tracks' exact ends and the encoder's priming are both at stake.
    const std::vector<ToneTrackSpec> tracks = {{systemTrackSettings(), 579000, 440, 0.5f},
                                               {microphoneTrackSettings(), 193001, 300, 0.5f}};
    ASSERT_TRUE(writeToneM4A(path("classic.m4a"), tracks));
    ASSERT_TRUE(writeToneM4A(path("recoverable.m4a"), tracks, AssetWriterLayout::recoverable));
    const auto classic = *fingerprintFile(path("classic.m4a"));
    const auto recoverable = *fingerprintFile(path("recoverable.m4a"));
    EXPECT_EQ(recoverable.size, classic.size);
    EXPECT_EQ(recoverable.sha256, classic.sha256);
    struct stat st {};
    ASSERT_EQ(::stat(path("recoverable.m4a").c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0644u & ~[] {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            return mask;
        }());
    // Nothing of the rewrite is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"classic.m4a", "recoverable.m4a"}));
}

// A writer that never finishes (its process killed) or whose file can grow no more (a full disk)
// leaves a file that reads, with its tone, up to about the last second before.
TEST_F(MediaFiles, RecoverableLayoutReadsUpToTheLastFragmentAfterAKillOrAFullDisk) {
    const struct {
        const char* name;
        std::int64_t fileSizeLimit;  // 0: none; the writer is abandoned after 5 s of audio
        double minimumSeconds;
        double maximumSeconds;
    } cases[] = {
        {"killed.m4a", 0, 3.9, 5.0},
        {"full.m4a", 48000, 1.0, 4.0},  // about 3 s of both tracks fill 48 kB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(c.name);
        const pid_t child = ::fork();
        if (child == 0) ::_exit(writeUntilKilledOrFull(file, c.fileSizeLimit));
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const auto decoded = decodeAll(file);
        ASSERT_EQ(decoded.size(), 2u);
        for (const auto& d : decoded) {
            EXPECT_EQ(d.status, AssetReaderStatus::completed);
            const double seconds = static_cast<double>(d.frames) / d.format.sampleRate;
            EXPECT_GE(seconds, c.minimumSeconds);
            EXPECT_LE(seconds, c.maximumSeconds);
            EXPECT_NEAR(d.rms, 0.354, 0.03);
        }
    }
}

namespace {

double threadCpuSeconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// How an onset recording was written.
struct OnsetWrite {
    bool appended = false;  // every append was taken
    AssetWriterStatus status = AssetWriterStatus::unknown;
    bool hasError = false;
    double appendCpuSeconds = 0;  // the appending thread's CPU time inside append
};

// A recording's two tracks in 20 ms buffers: 0.5 s of silence, then loud sound (the onset
// whose first frames the AAC encoder is slowest on), a 100 ms hole in the microphone track that
// the writer fills with silence, the microphone marked finished at 2.5 s and the system track
// going on to 3 s. `betweenAppends` runs after every system append.
OnsetWrite writeOnsetRecording(const std::string& file, AssetWriterLayout layout,
                               const std::function<void()>& betweenAppends = {}) {
    OnsetWrite out;
    auto writer = *makeAssetWriter(file, layout);
    AssetWriterInput* system = writer->addInput(systemTrackSettings());
    AssetWriterInput* mic = writer->addInput(microphoneTrackSettings());
    if (!writer->startWriting()) return out;
    writer->startSession(MediaTime::zero());
    std::uint32_t noise = 12345;
    auto sound = [&](std::int64_t frame, std::int32_t rate, double hz) {
        if (frame < rate / 2) return 0.f;
        noise = noise * 1664525u + 1013904223u;
        const double n = static_cast<double>(noise >> 8) / double(1 << 24) - 0.5;
        return static_cast<float>(0.6 * std::sin(2 * M_PI * hz * double(frame) / rate) + 0.3 * n);
    };
    auto append = [&](AssetWriterInput* input, std::int64_t step, double hz) {
        const auto rate = static_cast<std::int32_t>(input->settings().sampleRate);
        const std::int64_t n = rate / 50;
        auto b = SampleBuffer::makeFloat32(MediaTime::make(step * n, rate), n, rate,
                                           input->settings().channels);
        for (std::int64_t k = 0; k < n; ++k) {
            const float v = sound(step * n + k, rate, hz);
            for (std::uint32_t c = 0; c < input->settings().channels; ++c) {
                b.floatChannel(c)[k] = v;
            }
        }
        const double before = threadCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const bool taken = input->append(b);
        out.appendCpuSeconds += threadCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before;
        return taken;
    };
    out.appended = true;
    for (std::int64_t step = 0; step < 150 && out.appended; ++step) {
        out.appended = append(system, step, 440);
        if (betweenAppends) betweenAppends();
        if (step < 125 && (step < 100 || step >= 105))
            out.appended = out.appended && append(mic, step, 300);
        if (step == 125) mic->markAsFinished();
    }
    writer->finishWriting();
    out.status = writer->status();
    out.hasError = writer->error().has_value();
    return out;
}

}  // namespace

// The file does not depend on how the appends and the encoding interleave in time: a burst, a
// caller that pauses between appends and one that waits on readiness all give the same bytes,
// holding what was played.
TEST_F(MediaFiles, WriterFileBytesDoNotDependOnAppendTiming) {
    for (const auto layout : {AssetWriterLayout::classic, AssetWriterLayout::recoverable}) {
        const char* name = layout == AssetWriterLayout::classic ? "classic" : "recoverable";
        SCOPED_TRACE(name);
        const std::function<void()> pacings[] = {
            {},
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); },
            [] { std::this_thread::yield(); },
        };
        std::optional<FileFingerprint> first;
        for (std::size_t i = 0; i < std::size(pacings); ++i) {
            const std::string file = path(std::string(name) + std::to_string(i) + ".m4a");
            const OnsetWrite written = writeOnsetRecording(file, layout, pacings[i]);
            ASSERT_TRUE(written.appended) << i;
            ASSERT_EQ(written.status, AssetWriterStatus::completed) << i;
            const auto fingerprint = *fingerprintFile(file);
            if (!first) {
                first = fingerprint;
                const auto decoded = decodeAll(file, 8000);
                ASSERT_EQ(decoded.size(), 2u);
                EXPECT_EQ(decoded[0].frames, 144000);
                EXPECT_EQ(decoded[1].frames, 40000);
                for (const auto& d : decoded) {
                    EXPECT_LT(d.leadingPeak, 0.05);  // the silence stays silent
                    EXPECT_GT(d.rms, 0.3);
                }
            }
            EXPECT_EQ(fingerprint, *first) << "pacing " << i;
        }
    }
}

// The encoding runs on the writer's own thread: the appending thread spends a small part of the
// CPU time the writer takes, even across the onset whose frames are slow to encode.
TEST_F(MediaFiles, WriterEncodesOffTheAppendingThread) {
    const double processBefore = threadCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const OnsetWrite written = writeOnsetRecording(path("onset.m4a"), AssetWriterLayout::classic);
    const double writerCpu = threadCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
    ASSERT_TRUE(written.appended);
    ASSERT_EQ(written.status, AssetWriterStatus::completed);
    EXPECT_LT(written.appendCpuSeconds, 0.1 * writerCpu)
        << "append " << written.appendCpuSeconds << " s of " << writerCpu << " s";
}

// A failure on the encoding side (here a full disk: the file may grow no further) reaches the
// caller: an append is refused or finishWriting fails, and the writer ends failed with an error.
// Cancelling a writer that still has audio queued stops it and removes the file.
TEST_F(MediaFiles, WriterFailuresOnTheEncodingSideReachTheCaller) {
    for (const auto layout : {AssetWriterLayout::classic, AssetWriterLayout::recoverable}) {
        SCOPED_TRACE(layout == AssetWriterLayout::classic ? "classic" : "recoverable");
        const std::string file = path("full.m4a");
        const pid_t child = ::fork();
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{20000, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
            const OnsetWrite written = writeOnsetRecording(file, layout);
            ::_exit(written.status == AssetWriterStatus::failed && written.hasError ? 0 : 12);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        fs::remove(file);
    }
    const std::string file = path("cancelled.m4a");
    auto writer = *makeAssetWriter(file);
    const std::vector<AssetWriterInput*> inputs = {writer->addInput(systemTrackSettings()),
                                                   writer->addInput(microphoneTrackSettings())};
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(MediaTime::zero());
    ASSERT_TRUE(appendTones(inputs, 2.0));
    writer->cancelWriting();
    EXPECT_EQ(writer->status(), AssetWriterStatus::cancelled);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(inputs[0]->isReadyForMoreMediaData());
}
