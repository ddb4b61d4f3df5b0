/*
 * Follows audio from base64 text to a transcript: decoding to bytes and then to float samples,
 * finding speech and cutting it into chunks, and joining the text of the chunks. Each stage is
 * tested alone, with hand-built input in place of the stage before it. The chunks from
 * split_speech are half-open sample ranges, and transcribe_chunks uses such ranges to slice the
 * same sample buffer. Expected cuts follow from frames of 480 samples and a chunk limit of 320000
 * samples, at 16 samples per millisecond.
 */
#include "speech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelvar::asr {
namespace {

struct Base64Case {
    const char* text;
    std::vector<uint8_t> bytes;
    const char* error;  // nullptr when the text decodes
};

TEST(DecodeBase64, AcceptsCanonicalTextAndNamesEachFault) {
    // Offsets count from 0 and symbols are shown as byte values, so B is 66. Unused low bits of
    // the last symbol must be zero: in "AB==" just one byte comes out, four bits of B are left
    // over, and B stands for 1, so it is refused. A single symbol beyond a group of four holds too
    // few bits for a byte and is a length error, while two or three without proper padding are a
    // padding error. Line breaks and the URL-safe symbols - and _ are not accepted.
    const std::vector<Base64Case> cases = {
        {"", {}, nullptr},
        {"AAA=", {0, 0}, nullptr},
        {"QQ==", {'A'}, nullptr},
        {"QUI=", {'A', 'B'}, nullptr},
        {"QUJD", {'A', 'B', 'C'}, nullptr},
        {"+/8=", {0xFB, 0xFF}, nullptr},
        {"AAA", {}, "Invalid padding"},
        {"AA", {}, "Invalid padding"},
        {"AA=", {}, "Invalid padding"},
        {"AAA==", {}, "Invalid padding"},
        {"AA=A", {}, "Invalid padding"},
        {"====", {}, "Invalid padding"},
        {"AB==", {}, "Invalid last symbol 66, offset 1."},
        {"AAB=", {}, "Invalid last symbol 66, offset 2."},
        {"A", {}, "Invalid input length: 1"},
        {"AAAAA", {}, "Invalid input length: 5"},
        {"AA*A", {}, "Invalid symbol 42, offset 2."},
        {"AA A", {}, "Invalid symbol 32, offset 2."},
        {"AAAA\n", {}, "Invalid symbol 10, offset 4."},
        {"AA-_", {}, "Invalid symbol 45, offset 2."},
        {"\xC3\xA9\x41\x41", {}, "Invalid symbol 195, offset 0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = decode_base64(c.text);
        if (c.error == nullptr) {
            // The error is read only if the assertion fails, since a decoded value has none.
            ASSERT_TRUE(decoded.has_value()) << decoded.error();
            EXPECT_EQ(*decoded, c.bytes);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error(), c.error);
        }
    }
}

TEST(DecodePcm16, ScalesLittleEndianValuesBy32768) {
    // 00 00 | FF 7F | 00 80 | 01 00 | FF FF
    const auto samples = decode_pcm16("AAD/fwCAAQD//w==");
    ASSERT_TRUE(samples.has_value());
    ASSERT_EQ(samples->size(), 5u);
    EXPECT_EQ((*samples)[0], 0.0f);
    // Dividing by 32768 maps the lowest value to exactly -1 and keeps the highest just below 1.
    // The divisor is a power of two, so the floats are exact and can be compared with plain
    // equality.
    EXPECT_EQ((*samples)[1], 32767.0f / 32768.0f);
    EXPECT_EQ((*samples)[2], -1.0f);
    EXPECT_EQ((*samples)[3], std::ldexp(1.0f, -15));
    EXPECT_EQ((*samples)[4], -std::ldexp(1.0f, -15));
}

TEST(DecodePcm16, SeparatesBase64FaultsFromOddByteCounts) {
    // Decodes to one byte, and the next input to three. Both are sound base64, so the fault lies
    // in the sample data and has its own kind.
    const auto odd = decode_pcm16("AQ==");
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().kind, Pcm16Error::Kind::odd_byte_count);

    const auto three = decode_pcm16("AAAA");
    ASSERT_FALSE(three.has_value());
    EXPECT_EQ(three.error().kind, Pcm16Error::Kind::odd_byte_count);

    // Bad base64 is reported as such, with the decoder's own description passed on.
    const auto bad = decode_pcm16("AAA");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, Pcm16Error::Kind::not_base64);
    EXPECT_EQ(bad.error().description, "Invalid padding");

    // Empty text is a valid recording without samples, not an error.
    const auto empty = decode_pcm16("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// Samples of n frames of 480; frames listed in `loud` carry a full-scale-ish square wave.
std::vector<float> frames_with_speech(size_t total_samples,
                                      const std::vector<std::pair<size_t, size_t>>& loud) {
    std::vector<float> samples(total_samples, 0.0f);
    for (const auto& [first, last] : loud) {
        // Both frame numbers are inclusive, so {100, 109} marks ten frames. The total length cuts
        // off a range that runs past it. Alternating 0.3 and -0.3 gives a whole frame an RMS of
        // about 0.3.
        for (size_t s = first * 480; s < (last + 1) * 480 && s < total_samples; ++s)
            samples[s] = (s % 2) ? 0.3f : -0.3f;
    }
    return samples;
}

struct ChunkCase {
    const char* name;
    std::vector<float> samples;
    std::vector<Chunk> chunks;
};

TEST(SplitSpeech, FindsSpeechAndCutsItIntoChunks) {
    // Ten speech frames are needed in total, not in a row: five and five still count. Speech is
    // padded by 2400 samples on both sides within the recording, so frames 100 to 109, samples
    // 48000 to 52800, give 45600 to 55200. Without a usable pause the cut falls at frame 666,
    // sample 319680, because one more frame would pass 320000. The pause of twelve frames from 388
    // is cut at its middle, 186240 + 2880 = 189120, while nine frames are too few to offer a cut.
    const std::vector<ChunkCase> cases = {
        {"shorter than a frame", std::vector<float>(479, 0.5f), {}},
        {"nine speech frames", std::vector<float>(4320, 0.5f), {}},
        {"all silence", std::vector<float>(48000, 0.0f), {}},
        {"ten speech frames", std::vector<float>(4800, 0.5f), {{0, 4800}}},
        {"ten frames from frame 100", frames_with_speech(100000, {{100, 109}}), {{45600, 55200}}},
        {"padding stops at the last sample",
         frames_with_speech(48000, {{50, 99}}),
         {{21600, 48000}}},
        {"partial last frame is not classified",
         frames_with_speech(48000 + 479, {{50, 99}}),
         {{21600, 48479}}},
        {"speech split by silence stays one chunk",
         frames_with_speech(100000, {{10, 14}, {100, 104}}),
         {{2400, 52800}}},
        {"continuous speech is cut at frame starts",
         std::vector<float>(700000, 0.5f),
         {{0, 319680}, {319680, 639360}, {639360, 700000}}},
        {"a long pause offers its middle as the cut",
         frames_with_speech(384000, {{0, 387}, {400, 799}}),
         {{0, 189120}, {189120, 384000}}},
        {"a nine-frame pause is no cut point",
         frames_with_speech(384000, {{0, 387}, {397, 799}}),
         {{0, 319680}, {319680, 384000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_speech(c.samples, VadConfig{}).chunks, c.chunks);
    }
}

TEST(SplitSpeech, CandidateOnlyServesTheChunkItFollowsAndRunsSurviveCuts) {
    // Pause of 12 frames at 100..111 gives the first cut at its middle; the next chunk has no pause
    // of its own and is cut at a frame start.
    const auto samples = frames_with_speech(1000 * 480, {{0, 99}, {112, 999}});
    const auto chunks = split_speech(samples, VadConfig{}).chunks;
    // The middle of the pause is 48000 + 2880 = 50880. The cut goes back to it once the chunk
    // would grow past the limit, much later in the recording.
    const size_t first_cut = 480 * 100 + 240 * 12;
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], (Chunk{0, first_cut}));
    // 480*i - first_cut > 319520 first holds for i = 772.
    EXPECT_EQ(chunks[1], (Chunk{first_cut, 480 * 772}));
    for (const auto& chunk : chunks) {
        EXPECT_LE(chunk.end - chunk.start, 320000u);
        // The middle of a pause with an odd number of frames falls on half a frame, so starts are
        // multiples of 240 and not always of 480.
        EXPECT_EQ(chunk.start % 240, 0u);
    }
}

TEST(SplitSpeech, LevelMustBeStrictlyAboveThresholdAndNaNIsSilence) {
    // Every sample 0.5 gives an RMS of exactly 0.5.
    EXPECT_TRUE(split_speech(std::vector<float>(4800, 0.5f), VadConfig{480, 0.5f}).chunks.empty());
    EXPECT_EQ(split_speech(std::vector<float>(4800, 0.5f), VadConfig{480, 0.49f}).chunks.size(),
              1u);

    std::vector<float> loud(4800, 0.5f);
    loud[2000] =
        std::numeric_limits<float>::quiet_NaN();  // frame 4 becomes silence: 9 speech frames
    // One NaN makes the level of its whole frame NaN, and no comparison with NaN is true, so the
    // frame is not above the threshold. A check written as "not below" would count it as speech.
    EXPECT_TRUE(split_speech(loud, VadConfig{}).chunks.empty());
}

TEST(TranscribeChunks, JoinsTrimmedTextsUnderEitherRule) {
    const std::vector<float> samples(30, 0.0f);
    // The three lengths differ, so a mixed-up offset or size would show.
    const VadResult vad{{{0, 10}, {10, 15}, {15, 30}}};
    std::vector<std::string> texts = {"  hello\t", " \xE3\x80\x80 ", "world\n\xC2\xA0"};
    std::vector<std::pair<const float*, size_t>> seen;
    size_t call = 0;
    // The transcriber ignores the audio and hands out the prepared texts in turn. The counter is
    // shared with the test and must be set back to 0 before each run, or the index would pass the
    // end of texts.
    const ChunkTranscriber transcriber =
        [&](std::span<const float> chunk) -> std::expected<std::string, std::string> {
        seen.emplace_back(chunk.data(), chunk.size());
        return texts[call++];
    };

    auto dropped = transcribe_chunks(samples, vad, transcriber, JoinRule::drop_empty);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(*dropped, "hello world");
    // Views into the caller's buffer, no copies.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].first, samples.data() + 10);
    EXPECT_EQ(seen[1].second, 5u);

    call = 0;
    auto kept = transcribe_chunks(samples, vad, transcriber, JoinRule::keep_empty);
    ASSERT_TRUE(kept.has_value());
    // The middle text trims to nothing but keeps its place in the join, hence two spaces. Under
    // drop_empty it vanishes together with its separator.
    EXPECT_EQ(*kept, "hello  world");

    texts = {"a", "b", " "};
    call = 0;
    // Trimming applies to each text before the join, not to the result, so an empty last text
    // leaves a trailing space.
    EXPECT_EQ(*transcribe_chunks(samples, vad, transcriber, JoinRule::keep_empty), "a b ");
    call = 0;
    EXPECT_EQ(*transcribe_chunks(samples, vad, transcriber, JoinRule::drop_empty), "a b");
}

TEST(TranscribeChunks, StopsAtTheFirstFailureAndSkipsTheEngineWithoutChunks) {
    const std::vector<float> samples(30, 0.0f);
    size_t calls = 0;
    const ChunkTranscriber transcriber =
        [&](std::span<const float>) -> std::expected<std::string, std::string> {
        ++calls;
        // The second of three chunks fails. The error comes back unchanged, the text of the first
        // chunk is dropped, and the third is never tried.
        if (calls == 2) return std::unexpected(std::string("run failed"));
        return std::string("text");
    };
    const auto failed = transcribe_chunks(samples, VadResult{{{0, 10}, {10, 20}, {20, 30}}},
                                          transcriber, JoinRule::drop_empty);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "run failed");
    EXPECT_EQ(calls, 2u);

    calls = 0;
    // Without chunks the result is an empty text and a success under keep_empty as well, and the
    // transcriber is not called.
    const auto none = transcribe_chunks(samples, VadResult{}, transcriber, JoinRule::keep_empty);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, "");
    EXPECT_EQ(calls, 0u);
}

TEST(AudioMs, CountsWholeMillisecondsAt16kHz) {
    EXPECT_EQ(audio_ms(16000), 1000u);
    EXPECT_EQ(audio_ms(15), 0u);
    EXPECT_EQ(audio_ms(16), 1u);
    // Part milliseconds are cut off, not rounded: 4799 / 16 is 299.9 and gives 299.
    EXPECT_EQ(audio_ms(4799), 299u);
}

}  // namespace
}  // namespace zelvar::asr
