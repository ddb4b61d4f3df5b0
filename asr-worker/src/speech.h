// Audio side of a transcription: pcm16 decoding, the energy-based speech chunker and the
// chunk-by-chunk transcription that joins the chunk texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar::asr {

inline constexpr uint32_t kSampleRate = 16000;

// Why a pcm16 text could not be turned into samples.
struct Pcm16Error {
    enum class Kind { not_base64, odd_byte_count };
    Kind kind;
    std::string description;  // the base64 decoder's description (not_base64 only)
};

// Decodes canonical padded base64 of 16-bit little-endian samples; each value v becomes v/32768.
std::expected<std::vector<float>, Pcm16Error> decode_pcm16(std::string_view text);

// Decodes canonical padded standard base64 without white space. The failure is the decoder's
// description of the fault.
std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text);

struct VadConfig {
    uint32_t frame_length = 480;
    float threshold = 0.008f;
};

// A half-open range [start, end) of sample indices.
struct Chunk {
    size_t start = 0;
    size_t end = 0;
    bool operator==(const Chunk&) const = default;
};

struct VadResult {
    std::vector<Chunk> chunks;
};

// Finds the speech in the samples and cuts it into chunks of at most 20 s.
VadResult split_speech(std::span<const float> samples, const VadConfig& config);

// One engine run on a chunk: the text, or the failure text.
using ChunkTranscriber =
    std::function<std::expected<std::string, std::string>(std::span<const float>)>;

enum class JoinRule {
    drop_empty,  // the request loop: empty chunk texts are left out
    keep_empty,  // the transcribe-file command: every chunk text is kept
};

// Runs the transcriber on every chunk in order, trims each text of Unicode white space and joins
// the texts with one space. The first failure stops the run and is returned unchanged.
std::expected<std::string, std::string> transcribe_chunks(std::span<const float> samples,
                                                          const VadResult& vad,
                                                          const ChunkTranscriber& transcribe,
                                                          JoinRule rule);

// Whole milliseconds of audio in a sample count at 16 kHz, rounded down.
inline uint64_t audio_ms(size_t sample_count) { return static_cast<uint64_t>(sample_count) / 16; }

}  // namespace zelvar::asr
