/*
 * Checks the WAV reader by writing small files to a temporary directory and reading them back.
 * wav_image builds a file from a layout and sample bytes, and the tests spoil it by cutting it,
 * overwriting bytes or declaring a false size. They pin the sample scaling, the order of the
 * format checks and the split between faults on opening, whose message names the path, and faults
 * in the sample data, whose message does not start that way.
 */
#include "audio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "process.h"
#include "wav_writer.h"

namespace zelvar::asr {
namespace {

using testing::pcm16_bytes;
using testing::TempDir;
using testing::wav_image;
using testing::WavLayout;

TEST(ReadWavSamples, ReadsMono16kIntegerSamplesScaledBy32767) {
    TempDir dir;
    std::string list_chunk = "LIST";
    // The chunk declares 5 bytes but takes up 6; a reader that skips only 5 would look for what
    // follows one byte too early.
    testing::put32(list_chunk, 5);
    list_chunk += std::string("abcde") + '\0';  // odd size: one pad byte follows
    const auto path = dir.write(
        "a.wav", wav_image(WavLayout{}, pcm16_bytes({0, 32767, -32768, 16384}), list_chunk));
    const auto samples = read_wav_samples(path);
    ASSERT_TRUE(samples.has_value()) << samples.error().to_string();
    ASSERT_EQ(samples->size(), 4u);
    EXPECT_EQ((*samples)[0], 0.0f);
    // Dividing by 32767 makes the largest sample exactly 1.0 and puts -32768 just below -1.0,
    // whereas decode_pcm16 divides by 32768.
    EXPECT_EQ((*samples)[1], 1.0f);
    EXPECT_EQ((*samples)[2], -32768.0f / 32767.0f);
    EXPECT_EQ((*samples)[3], 16384.0f / 32767.0f);

    // No sample bytes at all is a valid file with an empty result, not an error.
    const auto empty = read_wav_samples(dir.write("empty.wav", wav_image(WavLayout{}, "")));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

struct FormatCase {
    const char* name;
    WavLayout layout;
    std::string message;
};

TEST(ReadWavSamples, ChecksTheFormatInOrder) {
    // Each layout gives format tag, channels, rate and bits; tag 1 is integer PCM, tag 3 is float.
    // Cases with two faults fix the order: stereo at 44.1 kHz must report the channels, and 32-bit
    // float the bits rather than the sample format.
    const std::vector<FormatCase> cases = {
        {"stereo", WavLayout{1, 2, 16000, 16}, "audio error: Expected 1 channels, found 2"},
        {"stereo at 44.1 kHz reports channels first", WavLayout{1, 2, 44100, 16},
         "audio error: Expected 1 channels, found 2"},
        {"44.1 kHz mono", WavLayout{1, 1, 44100, 16},
         "audio error: Expected 16000 Hz sample rate, found 44100 Hz"},
        {"32-bit float", WavLayout{3, 1, 16000, 32},
         "audio error: Expected 16 bits per sample, found 32"},
        {"24-bit integer", WavLayout{1, 1, 16000, 24},
         "audio error: Expected 16 bits per sample, found 24"},
        {"16-bit float", WavLayout{3, 1, 16000, 16},
         "audio error: Expected Int sample format, found Float"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("f.wav", wav_image(c.layout, std::string(64, '\0')));
        const auto result = read_wav_samples(path);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), c.message);
    }
}

TEST(ReadWavSamples, ContainerFaultsNameThePathAndReadFaultsDropSamples) {
    TempDir dir;
    const std::string prefix = "audio error: failed to open ";
    struct Case {
        const char* name;
        std::string content;
    };
    // The RIFF size of 4 counts just the word WAVE, so the header is consistent and the file fails
    // only for its lack of chunks.
    std::string riff_only = "RIFF";
    testing::put32(riff_only, 4);
    riff_only += "WAVE";
    // The explicit length 12 keeps the zero bytes of the AVI case, which would otherwise end the
    // string after \x04. Cutting at 30 leaves 10 of the 16 bytes of the fmt body, which starts at
    // offset 20.
    const std::vector<Case> open_faults = {
        {"empty file", ""},
        {"not RIFF", "hello world, this is text"},
        {"RIFF but not WAVE", std::string("RIFF\x04\0\0\0AVI ", 12)},
        {"no chunks", riff_only},
        {"fmt cut short", wav_image(WavLayout{}, "").substr(0, 30)},
    };
    for (const auto& c : open_faults) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("bad.wav", c.content);
        const auto result = read_wav_samples(path);
        ASSERT_FALSE(result.has_value());
        // Only the start is compared, so the wording of the reason after the path stays free to
        // change.
        EXPECT_TRUE(result.error().to_string().starts_with(prefix + path + ": "))
            << result.error().to_string();
    }

    const auto missing = read_wav_samples(dir.file("missing.wav"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              prefix + dir.file("missing.wav") + ": No such file or directory");

    // A fmt chunk declaring nearly 4 GiB in a 36-byte file is refused before anything is
    // allocated for it.
    std::string huge_fmt = wav_image(WavLayout{}, "").substr(0, 36);
    // Bytes 16 to 19 hold the size of the fmt chunk, low byte first, so they now read 0xFFFFFFF0,
    // or 4294967280.
    huge_fmt[16] = '\xF0';
    huge_fmt[17] = huge_fmt[18] = huge_fmt[19] = '\xFF';
    const auto huge = read_wav_samples(dir.write("huge.wav", huge_fmt));
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().to_string(),
              prefix + dir.file("huge.wav") + ": fmt chunk larger than the file");

    // A FIFO with no writer is refused rather than waited on.
    ASSERT_EQ(::mkfifo(dir.file("fifo.wav").c_str(), 0600), 0);
    // An ordinary blocking open would hang the test here, because nothing opens the FIFO for
    // writing.
    const auto fifo = read_wav_samples(dir.file("fifo.wav"));
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().to_string(), prefix + dir.file("fifo.wav") + ": not a regular file");

    const auto directory = read_wav_samples(dir.path());
    ASSERT_FALSE(directory.has_value());
    EXPECT_TRUE(directory.error().to_string().starts_with(prefix + dir.path() + ": "));

    // Data that ends inside a sample, and data shorter than its declared size.
    for (const auto& image : {wav_image(WavLayout{}, std::string(5, '\x01')),
                              wav_image(WavLayout{}, std::string(8, '\x01'), {}, 1000000)}) {
        // Five bytes are two and a half samples; the second image holds 8 bytes against a declared
        // 1000000.
        const auto result = read_wav_samples(dir.write("short.wav", image));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().to_string().starts_with("audio error: "))
            << result.error().to_string();
        // The file opened properly and failed later, so the message must not carry the prefix for
        // opening faults.
        EXPECT_FALSE(result.error().to_string().starts_with(prefix));
    }
}

}  // namespace
}  // namespace zelvar::asr
