/*
 * Turns a WAV file into float samples, or into an error text that says why it was refused.
 * read_wav_samples opens the file and takes its size, and the parser then walks the chunks up to
 * the first data byte. The format is checked only after that, and the sample data is read in
 * blocks through the same parser. The parser's offset has to follow the descriptor's position, so
 * nothing else may read or seek on that descriptor in between.
 */
#include "audio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "zelvar/base/input_file.h"

namespace zelvar::asr {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// The low byte comes first: 0x80 0x3E gives 0x3E80, which is 16000.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
    // Each byte is widened to unsigned before the shift, because a top byte of 0x80 or more would
    // otherwise be shifted into the sign bit of an int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct WavFormat {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t bits_per_sample = 0;
    bool is_float = false;
};

// Minimal RIFF/WAVE container parser: finds "fmt " and "data" and leaves the descriptor at the
// first data byte. Every declared size is weighed against what the file holds before anything
// is allocated or skipped for it.
class WavParser {
public:
    WavParser(int fd, uint64_t file_size) : fd_(fd), file_size_(file_size) {}

    // Returns the parser's description of a fault, or nothing on success.
    std::optional<std::string> read_header(WavFormat& format, uint32_t& data_bytes) {
        // The 12 bytes are the RIFF tag, a size and the WAVE tag. The size in bytes 4 to 7 is not
        // used; the limits come from the real file size instead.
        unsigned char riff[12];
        if (!read_exact(riff, sizeof riff)) return "file too short for a RIFF header";
        if (std::memcmp(riff, "RIFF", 4) != 0) return "no RIFF tag found";
        if (std::memcmp(riff + 8, "WAVE", 4) != 0) return "no WAVE tag found";
        bool have_format = false;
        for (;;) {
            unsigned char header[8];
            // Running out of chunk headers is how a missing chunk shows up, and have_format tells
            // which of the two was not found.
            if (!read_exact(header, sizeof header)) {
                return have_format ? "no data chunk found" : "no fmt chunk found";
            }
            const uint32_t size = le32(header + 4);
            if (std::memcmp(header, "fmt ", 4) == 0) {
                if (have_format) return "duplicate fmt chunk";
                // The fields read below end at byte 15, so 16 bytes are the least that keeps these
                // reads inside the body.
                if (size < 16) return "fmt chunk too short";
                // Checked before the body is allocated, so a tiny file that declares a chunk of 4
                // GB cannot cause an allocation of that size.
                if (size > remaining()) return "fmt chunk larger than the file";
                std::string body(size, '\0');
                if (!read_exact(reinterpret_cast<unsigned char*>(body.data()), size)) {
                    return "unexpected end of file inside the fmt chunk";
                }
                const auto* p = reinterpret_cast<const unsigned char*>(body.data());
                uint16_t tag = le16(p);
                format.channels = le16(p + 2);
                format.sample_rate = le32(p + 4);
                const uint16_t block_align = le16(p + 12);
                format.bits_per_sample = le16(p + 14);
                if (tag == kFormatExtensible) {
                    // The sub-format GUID fills bytes 24 to 39, which is why this form needs 40
                    // bytes.
                    if (size < 40) return "extensible fmt chunk too short";
                    tag = le16(p + 24);  // first two bytes of the sub-format GUID
                }
                if (tag != kFormatPcm && tag != kFormatFloat) {
                    return "unsupported format tag " + std::to_string(tag);
                }
                format.is_float = tag == kFormatFloat;
                if (format.channels == 0) return "fmt chunk declares no channels";
                if (format.bits_per_sample == 0 || format.bits_per_sample % 8 != 0) {
                    return "unsupported bits per sample " + std::to_string(format.bits_per_sample);
                }
                // One frame holds one sample for each channel: mono with 16 bits must declare 1 *
                // 2 = 2. The check above has already made the division by 8 exact.
                if (block_align != format.channels * (format.bits_per_sample / 8)) {
                    return "inconsistent block alignment " + std::to_string(block_align);
                }
                have_format = true;
                // RIFF pads chunks to an even length without counting the pad byte, so an 17-byte
                // body is followed by one byte to skip.
                if (size % 2 == 1 && !skip(1)) return "unexpected end of file after the fmt chunk";
            } else if (std::memcmp(header, "data", 4) == 0) {
                if (!have_format) return "data chunk before fmt chunk";
                // The declared size is passed on without a comparison with the file, so the caller
                // must expect the data to end early.
                data_bytes = size;
                return std::nullopt;
            } else {
                // Widening before the addition matters for a size of 0xFFFFFFFF: with its pad byte
                // it becomes 4294967296 instead of wrapping to 0.
                if (!skip(static_cast<uint64_t>(size) + size % 2)) {
                    return "unexpected end of file inside a chunk";
                }
            }
        }
    }

    bool read_exact(unsigned char* out, size_t n) {
        const auto got = base::read_full(fd_, out, n);
        if (!got) return false;
        // A short read still moves the offset, so remaining() stays right even when this returns
        // false.
        offset_ += *got;
        return *got == n;
    }

    // Bytes of the file after the current position.
    uint64_t remaining() const { return file_size_ > offset_ ? file_size_ - offset_ : 0; }

private:
    bool skip(uint64_t n) {
        // lseek accepts a position past the end of a regular file, so the limit has to be tested
        // here.
        if (n > remaining()) return false;
        if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return false;
        offset_ += n;
        return true;
    }

    int fd_;
    uint64_t file_size_;
    uint64_t offset_ = 0;
};

TranscribeError audio_error(std::string description) {
    return TranscribeError{std::move(description)};
}

}  // namespace

std::expected<std::vector<float>, TranscribeError> read_wav_samples(const std::string& path) {
    // The path comes from outside: a FIFO or a device is refused before anything waits on it.
    const auto file = base::open_regular_for_reading(path.c_str());
    struct stat st {};
    // Holds the error of the open or, if that worked, of fstat; 0 means that both succeeded.
    const int open_error = !file ? file.error() : ::fstat(file->get(), &st) != 0 ? errno : 0;
    if (open_error != 0) {
        return std::unexpected(
            audio_error("failed to open " + path + ": " +
                        (open_error == EINVAL ? "not a regular file" : std::strerror(open_error))));
    }
    WavFormat format;
    uint32_t data_bytes = 0;
    WavParser parser(file->get(), static_cast<uint64_t>(st.st_size));
    if (auto fault = parser.read_header(format, data_bytes)) {
        return std::unexpected(audio_error("failed to open " + path + ": " + *fault));
    }
    // The order decides which message a file with several mismatches gets: 32-bit float is
    // reported for its bit count, and the float message appears only for 16-bit data.
    if (format.channels != 1) {
        return std::unexpected(
            audio_error("Expected 1 channels, found " + std::to_string(format.channels)));
    }
    if (format.sample_rate != 16000) {
        return std::unexpected(audio_error("Expected 16000 Hz sample rate, found " +
                                           std::to_string(format.sample_rate) + " Hz"));
    }
    if (format.bits_per_sample != 16) {
        return std::unexpected(audio_error("Expected 16 bits per sample, found " +
                                           std::to_string(format.bits_per_sample)));
    }
    if (format.is_float)
        return std::unexpected(audio_error("Expected Int sample format, found Float"));

    std::vector<float> samples;
    // Reserve only what the file can hold: the declared size may be larger than the file.
    samples.reserve(static_cast<size_t>(std::min<uint64_t>(data_bytes, parser.remaining()) / 2));
    // The block size must stay even so that no sample is split between two blocks. A data size of
    // 20000 is read as 8192, 8192 and 3616 bytes.
    constexpr size_t kBlock = 8192;
    unsigned char buffer[kBlock];
    uint64_t remaining = data_bytes;
    while (remaining > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kBlock));
        const size_t got = parser.read_exact(buffer, want) ? want : 0;
        const size_t whole = got - got % 2;
        for (size_t i = 0; i < whole; i += 2) {
            const auto v = static_cast<int16_t>(le16(buffer + i));
            // Dividing by 32767 maps the largest value to exactly 1.0, while -32768 lands slightly
            // below -1.0.
            samples.push_back(static_cast<float>(v) / 32767.0f);
        }
        // Only the last block can have an odd length, and an odd data size is refused like a
        // truncated one. A data size of 0 skips the loop and gives an empty result without an
        // error.
        if (got != want || want % 2 != 0) {
            return std::unexpected(audio_error("unexpected end of file inside the sample data"));
        }
        remaining -= got;
    }
    return samples;
}

}  // namespace zelvar::asr
