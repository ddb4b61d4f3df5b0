/*
 * Decodes base64 audio into float samples, finds the part that holds speech, cuts it into chunks
 * and joins the texts a callback returns for them. The chunks from split_speech are index ranges,
 * not copies, so transcribe_chunks must get the same samples that were split. Nothing is kept
 * between calls; the decode table and the limits are compile-time constants.
 */
#include "speech.h"

#include <array>
#include <cmath>

#include "text.h"

namespace zelvar::asr {
namespace {

// Counted in frames: with the default frame of 480 samples, 10 frames are 0.3 s at 16 kHz.
constexpr size_t kMinimumSpeechFrames = 10;
// In samples: 150 ms at 16 kHz, kept before the first and after the last speech frame where the
// audio allows.
constexpr size_t kPadding = 2400;
constexpr size_t kChunkCap = 320000;
constexpr size_t kLongSilenceFrames = 10;

constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text) {
    const size_t length = text.size();
    // Padding may only stand at the very end.
    size_t symbols = length;
    while (symbols > 0 && text[symbols - 1] == '=') --symbols;
    // Symbols are scanned before the length is judged, so a bad byte is reported first. An '='
    // found here has a symbol somewhere after it, as the trailing ones were taken off.
    for (size_t i = 0; i < symbols; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (kDecode[byte] < 0) {
            if (byte == '=') return std::unexpected(std::string("Invalid padding"));
            return std::unexpected("Invalid symbol " + std::to_string(byte) + ", offset " +
                                   std::to_string(i) + ".");
        }
    }
    // A single left-over symbol carries 6 bits, too few for a byte, so no padding could complete
    // it.
    if (symbols % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(length));
    const size_t needed_padding = (4 - symbols % 4) % 4;
    // "QQ==" has 2 symbols and the 2 '=' it needs. "QQ" fails on its length, "QUJD====" on 4 '='
    // where none is needed.
    if (length % 4 != 0 || length - symbols != needed_padding) {
        return std::unexpected(std::string("Invalid padding"));
    }

    std::vector<uint8_t> out;
    out.reserve((length + 3) / 4 * 3);
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < symbols; ++i) {
        accumulator = (accumulator << 6) |
                      static_cast<uint32_t>(kDecode[static_cast<unsigned char>(text[i])]);
        bits += 6;
        // For "QQ==", 16 and 16 make 1040 in 12 bits: 1040 >> 4 pushes 65 and leaves four zero
        // bits.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(accumulator >> bits));
            accumulator &= (1u << bits) - 1;
        }
    }
    // The bits that the last symbol carries beyond the final byte must be zero.
    if (bits > 0 && accumulator != 0) {
        // "QR==" ends here: 16 and 17 leave a 1 in the spare bits, so byte 82 is reported at
        // offset 1.
        const size_t offset = symbols - 1;
        return std::unexpected("Invalid last symbol " +
                               std::to_string(static_cast<unsigned char>(text[offset])) +
                               ", offset " + std::to_string(offset) + ".");
    }
    return out;
}

std::expected<std::vector<float>, Pcm16Error> decode_pcm16(std::string_view text) {
    auto bytes = decode_base64(text);
    if (!bytes)
        return std::unexpected(Pcm16Error{Pcm16Error::Kind::not_base64, std::move(bytes.error())});
    if (bytes->size() % 2 != 0)
        return std::unexpected(Pcm16Error{Pcm16Error::Kind::odd_byte_count, {}});
    std::vector<float> samples(bytes->size() / 2);
    const uint8_t* data = bytes->data();
    for (size_t i = 0; i < samples.size(); ++i) {
        // Bytes 0x00 0x80 form 0x8000, which is -32768 as int16_t and becomes -1.0.
        const auto value = static_cast<int16_t>(static_cast<uint16_t>(data[2 * i]) |
                                                static_cast<uint16_t>(data[2 * i + 1] << 8));
        samples[i] = static_cast<float>(value) / 32768.0f;
    }
    return samples;
}

VadResult split_speech(std::span<const float> samples, const VadConfig& config) {
    VadResult result;
    const size_t frame = config.frame_length;
    if (frame == 0) return result;
    // Samples after the last full frame are not tested for speech, though the end padding may
    // still take them in.
    const size_t frame_count = samples.size() / frame;

    std::vector<uint8_t> speech(frame_count, 0);
    size_t speech_frames = 0;
    for (size_t f = 0; f < frame_count; ++f) {
        float energy = 0.0f;
        for (size_t k = 0; k < frame; ++k) {
            const float s = samples[f * frame + k];
            energy += s * s;
        }
        const float rms = std::sqrt(energy / static_cast<float>(frame));
        if (rms > config.threshold) {  // NaN compares false: silence
            speech[f] = 1;
            ++speech_frames;
        }
    }
    // Counts speech frames over the whole audio; they need not be adjacent.
    if (speech_frames == 0 || speech_frames < kMinimumSpeechFrames) return result;

    size_t first = 0;
    while (!speech[first]) ++first;
    size_t last = frame_count - 1;
    while (!speech[last]) --last;

    const size_t cap_test = kChunkCap - frame;
    size_t start = frame * first >= kPadding ? frame * first - kPadding : 0;
    bool has_candidate = false;
    size_t candidate = 0;
    size_t silence_run = 0;
    for (size_t i = first; i <= last; ++i) {
        // True when frame i would end beyond the cap. With start 0 and 480-sample frames, 480 *
        // 666 = 319680 is the first value above 319520, so the chunk ends there.
        if (frame * i - start > cap_test) {
            // Without a long silence the cut falls on the frame edge, even within speech. Such a
            // cut can land inside a silence whose middle, worked out later, lies before it;
            // candidate > start rejects that one.
            const size_t cut = has_candidate && candidate > start ? candidate : frame * i;
            result.chunks.push_back({start, cut});
            start = cut;
            has_candidate = false;
        }
        if (!speech[i]) {
            ++silence_run;
        } else {
            // A silence counts only once speech resumes. Twelve silent frames before frame 100
            // give 480 * 88 + 240 * 12 = 45120, their middle.
            if (silence_run >= kLongSilenceFrames) {
                candidate = frame * (i - silence_run) + (frame / 2) * silence_run;
                has_candidate = true;
            }
            silence_run = 0;
        }
    }
    const size_t end = std::min({samples.size(), frame * (last + 1) + kPadding, start + kChunkCap});
    result.chunks.push_back({start, end});
    return result;
}

std::expected<std::string, std::string> transcribe_chunks(std::span<const float> samples,
                                                          const VadResult& vad,
                                                          const ChunkTranscriber& transcribe,
                                                          JoinRule rule) {
    std::string joined;
    bool first = true;
    for (const Chunk& chunk : vad.chunks) {
        auto text = transcribe(samples.subspan(chunk.start, chunk.end - chunk.start));
        if (!text) return std::unexpected(std::move(text.error()));
        const std::string_view trimmed = trim_unicode_space(*text);
        if (rule == JoinRule::drop_empty && trimmed.empty()) continue;
        // For the texts "a", "" and "b", keep_empty yields two spaces between a and b, drop_empty
        // one.
        if (!first) joined.push_back(' ');
        joined.append(trimmed);
        first = false;
    }
    return joined;
}

}  // namespace zelvar::asr
