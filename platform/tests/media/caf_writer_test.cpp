// The streaming CAF writer: what it writes reads back through an asset, gaps become silence, and
// it refuses what would corrupt the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "zelvar/platform/media/asset.h"
#include "zelvar/platform/media/caf_file.h"

namespace zelvar::platform::media {
namespace {

namespace fs = std::filesystem;

// The refusal tests copy this value and change one field, so that field alone can be why an input
// is turned down.
const LinearPCMSettings kSettings{formats::kLinearPCM, 16000, 1, 32, true, false, false};

// One packet is one frame of one 32-bit float, so bytes per packet and bytes per frame are both 4.
// If the width or channel count changes, these sizes must change with it.
FormatDescription monoFloat() {
    return FormatDescription{AudioStreamBasicDescription{
        16000, formats::kLinearPCM, pcm_flags::kIsFloat | pcm_flags::kIsPacked, 4, 1, 4, 1, 32}};
}

// The frame argument counts samples at 16 kHz, so buffer(5, ...) starts at 5/16000 s. The buffer
// covers frames from there up to frame plus the sample count, and the writer tests build their
// gaps and overlaps from that.
SampleBuffer buffer(std::int64_t frame, std::vector<float> samples) {
    SampleBuffer b;
    b.presentationTime = MediaTime::make(frame, 16000);
    b.frameCount = static_cast<std::int64_t>(samples.size());
    b.formatDescription = monoFloat();
    b.buffers.resize(1);
    // The plane is sized in bytes, four per sample, and must be resized before the copy below
    // writes into it.
    b.buffers[0].resize(samples.size() * 4);
    std::memcpy(b.buffers[0].data(), samples.data(), samples.size() * 4);
    return b;
}

class CAFWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs out of one another's directory. Removing it first
        // matters because ids get reused and the writer refuses a path that already exists.
        dir_ = fs::temp_directory_path() / ("caf-writer-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Decodes the file's single track to float samples through the same asset and reader path used
    // for other media. A file without exactly one readable track gives an empty vector.
    std::vector<float> readBack(const fs::path& path) {
        auto asset = openAudioAsset(path.string());
        auto tracks = asset->loadAudioTracks();
        if (!tracks || tracks->size() != 1) return {};
        auto reader = *asset->makeReader();
        EXPECT_TRUE(
            reader->addTrackOutput((*tracks)[0], LinearPCMOutputSettings::float32NonInterleaved()));
        EXPECT_TRUE(reader->startReading());
        std::vector<float> samples;
        while (auto b = reader->copyNextSampleBuffer()) {
            const float* s = b->floatChannel(0);
            // Samples are copied out here because the pointer belongs to b, which goes away at the
            // end of this pass.
            samples.insert(samples.end(), s, s + b->frameCount);
        }
        return samples;
    }

    fs::path dir_;
};

TEST_F(CAFWriterTest, BuffersReadBackWithSilenceInTheGaps) {
    const fs::path path = dir_ / "track.caf";
    auto writer = CAFFileWriter::make(path);
    ASSERT_TRUE(writer.has_value());
    auto* input = (*writer)->addInput(kSettings, monoFloat());
    ASSERT_NE(input, nullptr);
    EXPECT_FALSE((*writer)->canAddInput(kSettings, monoFloat()));  // one input only
    ASSERT_TRUE((*writer)->startWriting());
    (*writer)->startSession(MediaTime::zero());
    EXPECT_TRUE(input->isReadyForMoreMediaData());
    ASSERT_TRUE(input->append(buffer(0, {0.5f, -0.5f})));
    // The first buffer filled frames 0 and 1, so starting at frame 5 leaves frames 2, 3 and 4 to
    // be written as zeros.
    ASSERT_TRUE(input->append(buffer(5, {0.25f})));
    input->markAsFinished();
    EXPECT_FALSE(input->isReadyForMoreMediaData());
    (*writer)->finishWriting();
    ASSERT_EQ((*writer)->status(), CAFWriterStatus::completed);
    // Two samples, three of silence and one more make six. Exact equality is fair here because
    // float PCM is stored without loss.
    EXPECT_EQ(readBack(path), (std::vector<float>{0.5f, -0.5f, 0, 0, 0, 0.25f}));

    // An empty track is a valid file too.
    const fs::path empty = dir_ / "empty.caf";
    auto second = CAFFileWriter::make(empty);
    ASSERT_TRUE(second.has_value());
    ASSERT_NE((*second)->addInput(kSettings, monoFloat()), nullptr);
    ASSERT_TRUE((*second)->startWriting());
    (*second)->startSession(MediaTime::zero());
    (*second)->finishWriting();
    ASSERT_EQ((*second)->status(), CAFWriterStatus::completed);
    EXPECT_TRUE(readBack(empty).empty());
}

TEST_F(CAFWriterTest, Refusals) {
    // An existing file is not overwritten.
    std::ofstream(dir_ / "exists.caf") << "x";
    EXPECT_FALSE(CAFFileWriter::make(dir_ / "exists.caf").has_value());

    // Only 32-bit little-endian float mono interleaved input, with a matching hint.
    auto writer = CAFFileWriter::make(dir_ / "a.caf");
    ASSERT_TRUE(writer.has_value());
    auto stereo = kSettings;
    stereo.channels = 2;
    auto bigEndian = kSettings;
    bigEndian.isBigEndian = true;
    // The hint says 48000 Hz while the settings say 16000, so the two disagree even though both
    // describe mono float.
    FormatDescription otherRate = monoFloat();
    otherRate.audioStreamDescription->sampleRate = 48000;
    EXPECT_FALSE((*writer)->canAddInput(stereo, std::nullopt));
    EXPECT_FALSE((*writer)->canAddInput(bigEndian, std::nullopt));
    EXPECT_FALSE((*writer)->canAddInput(kSettings, otherRate));
    EXPECT_FALSE((*writer)->startWriting());  // no input
    // A failed start leaves the writer in the failed state, which is why the cases below make a
    // new writer.
    EXPECT_EQ((*writer)->status(), CAFWriterStatus::failed);

    const struct {
        const char* name;
        // This buffer follows one that covers frames 0 and 1. Starting at frame 1 overlaps it by
        // one frame. The other case starts at frame 10, clear of any overlap, so its 8000 Hz rate
        // is the sole reason for refusal.
        SampleBuffer second;
    } overlapping[] = {
        {"a buffer starting before the previous one ends", buffer(1, {0.1f})},
        {"a buffer of another rate",
         [] {
             auto b = buffer(10, {0.1f});
             b.formatDescription->audioStreamDescription->sampleRate = 8000;
             return b;
         }()},
    };
    for (const auto& c : overlapping) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / "bad.caf";
        // Both cases use the same path, and make refuses an existing file, so the one left by the
        // previous case has to go first.
        fs::remove(path);
        auto w = CAFFileWriter::make(path);
        ASSERT_TRUE(w.has_value());
        auto* input = (*w)->addInput(kSettings, monoFloat());
        ASSERT_TRUE((*w)->startWriting());
        (*w)->startSession(MediaTime::zero());
        ASSERT_TRUE(input->append(buffer(0, {0.1f, 0.2f})));
        EXPECT_FALSE(input->append(c.second));
        // A refused append is not skipped over: it fails the whole writer and records an error.
        EXPECT_EQ((*w)->status(), CAFWriterStatus::failed);
        EXPECT_TRUE((*w)->error().has_value());
    }

    // Cancelling removes the partial file.
    const fs::path partial = dir_ / "partial.caf";
    auto w = CAFFileWriter::make(partial);
    ASSERT_TRUE(w.has_value());
    auto* input = (*w)->addInput(kSettings, monoFloat());
    ASSERT_TRUE((*w)->startWriting());
    (*w)->startSession(MediaTime::zero());
    ASSERT_TRUE(input->append(buffer(0, {0.1f})));
    // Checked before the cancel, so that the file's absence afterwards shows it was removed and
    // not merely unwritten.
    EXPECT_TRUE(fs::exists(partial));
    (*w)->cancelWriting();
    EXPECT_EQ((*w)->status(), CAFWriterStatus::cancelled);
    EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
}  // namespace zelvar::platform::media
