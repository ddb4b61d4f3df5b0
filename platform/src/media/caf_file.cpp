/*
 * Writes mono 32-bit float CAF files, either in one call from a span of samples or step by step
 * through CAFFileWriter. The writer's order is make, addInput, startWriting, startSession, appends
 * through the input, then finishWriting or cancelWriting; status_ enforces most of it. Appended
 * buffers are placed by their presentation time, with gaps filled with silence. The header goes
 * out first with an unknown data size, which finishWriting replaces once the frame count is known.
 */
#include "zelvar/platform/media/caf_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace zelvar::platform::media {

namespace {

// Emits the lowest bytes of value, at most 8, most significant first: 1 in 2 bytes is 00 01. CAF
// header fields use this order.
void putBigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Samples go the other way round from the header, as its format flags declare: 1.0f, 0x3f800000,
// becomes 00 00 80 3f.
void putLittleEndianFloat(std::string& out, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

}  // namespace

std::expected<void, PlatformError> writeFloat32MonoCAF(const std::filesystem::path& path,
                                                       double sampleRate,
                                                       std::span<const float> samples) {
    // Written as a negated test so that NaN is refused along with zero and negative rates.
    if (!(sampleRate > 0)) {
        return std::unexpected(PlatformError(domains::kPOSIX, EINVAL, "CAF: invalid sample rate"));
    }
    std::string bytes = "caff";
    putBigEndian(bytes, 1, 2);  // version
    putBigEndian(bytes, 0, 2);  // flags
    bytes += "desc";
    // Size of the description that follows: 8 for the rate, 4 for the format, and five 4-byte
    // fields, 32 in all.
    putBigEndian(bytes, 32, 8);
    putBigEndian(bytes, std::bit_cast<std::uint64_t>(sampleRate), 8);
    bytes += "lpcm";
    putBigEndian(bytes, 1u | 2u, 4);  // float, little-endian
    putBigEndian(bytes, 4, 4);        // bytes per packet
    putBigEndian(bytes, 1, 4);        // frames per packet
    putBigEndian(bytes, 1, 4);        // channels
    putBigEndian(bytes, 32, 4);       // bits per channel
    bytes += "data";
    // The chunk size includes the 4-byte edit count: 1000 samples give 4004.
    putBigEndian(bytes, 4 + 4 * static_cast<std::uint64_t>(samples.size()), 8);
    putBigEndian(bytes, 0, 4);  // edit count
    bytes.reserve(bytes.size() + 4 * samples.size());
    for (float s : samples) putLittleEndianFloat(bytes, s);

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(PlatformError::fromErrno(errno, "create " + path.string()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered data, so the check after it also catches writes that fail this
    // late.
    out.close();
    if (!out) return std::unexpected(PlatformError::fromErrno(EIO, "write " + path.string()));
    return {};
}

}  // namespace zelvar::platform::media

namespace zelvar::platform::media {

namespace {

PlatformError writerError(int code, const std::string& what) {
    return PlatformError(domains::kPOSIX, code, "CAF writer: " + what);
}

bool isFloat32MonoInterleaved(const LinearPCMSettings& s) {
    return s.formatID == formats::kLinearPCM && s.sampleRate > 0 && s.channels == 1 &&
           s.bitDepth == 32 && s.isFloat && !s.isBigEndian && !s.isNonInterleaved;
}

// A missing hint is accepted, but one without an audio description is not. The rate must match
// exactly, as samples are written without conversion.
bool hintMatches(const LinearPCMSettings& s, const std::optional<FormatDescription>& hint) {
    if (!hint) return true;
    if (!hint->audioStreamDescription) return false;
    const auto& d = *hint->audioStreamDescription;
    return d.formatID == formats::kLinearPCM && d.sampleRate == s.sampleRate &&
           d.channelsPerFrame == 1 && d.bitsPerChannel == 32 &&
           (d.formatFlags & pcm_flags::kIsFloat) != 0 &&
           (d.formatFlags & pcm_flags::kIsBigEndian) == 0 && d.bytesPerFrame == 4;
}

}  // namespace

bool CAFFileWriter::Input::isReadyForMoreMediaData() const {
    return !finished_ && owner_->status_ == CAFWriterStatus::writing;
}

bool CAFFileWriter::Input::append(const SampleBuffer& buffer) {
    // Appending to a finished input fails the whole writer, not just this call.
    if (finished_) {
        owner_->fail(writerError(EINVAL, "append after the input was finished"));
        return false;
    }
    return owner_->appendFrom(buffer);
}

void CAFFileWriter::Input::markAsFinished() { finished_ = true; }

std::expected<std::unique_ptr<CAFFileWriter>, PlatformError> CAFFileWriter::make(
    const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing too. The file
    // itself is created later, in startWriting.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        return std::unexpected(writerError(EEXIST, "file exists: " + path.string()));
    }
    return std::unique_ptr<CAFFileWriter>(new CAFFileWriter(path));
}

CAFFileWriter::~CAFFileWriter() {
    // Closes without finishing: the file stays on disk with its data size still marked unknown.
    if (file_) std::fclose(file_);
}

bool CAFFileWriter::canAddInput(const LinearPCMSettings& settings,
                                const std::optional<FormatDescription>& sourceFormatHint) const {
    // One input per writer, and it must be added before writing starts.
    return status_ == CAFWriterStatus::unknown && !input_ && isFloat32MonoInterleaved(settings) &&
           hintMatches(settings, sourceFormatHint);
}

CAFFileWriter::Input* CAFFileWriter::addInput(
    const LinearPCMSettings& settings, const std::optional<FormatDescription>& sourceFormatHint) {
    if (!canAddInput(settings, sourceFormatHint)) return nullptr;
    settings_ = settings;
    input_.reset(new Input(this));
    // The writer keeps ownership; the pointer is valid as long as the writer lives.
    return input_.get();
}

bool CAFFileWriter::startWriting() {
    if (status_ != CAFWriterStatus::unknown || !input_) {
        fail(writerError(EINVAL, "no input, or writing already started"));
        return false;
    }
    // The "x" makes creation fail if the file appeared since make checked, so nothing is
    // overwritten.
    file_ = std::fopen(path_.c_str(), "wbx");
    if (!file_) {
        fail(PlatformError::fromErrno(errno, "create " + path_.string()));
        return false;
    }
    std::string bytes = "caff";
    putBigEndian(bytes, 1, 2);
    putBigEndian(bytes, 0, 2);
    bytes += "desc";
    putBigEndian(bytes, 32, 8);
    putBigEndian(bytes, std::bit_cast<std::uint64_t>(settings_.sampleRate), 8);
    bytes += "lpcm";
    putBigEndian(bytes, 1u | 2u, 4);  // float, little-endian
    putBigEndian(bytes, 4, 4);
    putBigEndian(bytes, 1, 4);
    putBigEndian(bytes, 1, 4);
    putBigEndian(bytes, 32, 4);
    bytes += "data";
    // Remembered for finishWriting: 8 bytes of file header, 12 of chunk header, 32 of description
    // and the 4 of "data" put it at 56.
    dataSizeOffset_ = static_cast<long>(bytes.size());
    // All ones is -1 as a signed size, which CAF defines as data running to the end of the file.
    putBigEndian(bytes, ~std::uint64_t{0}, 8);  // unknown until finished
    putBigEndian(bytes, 0, 4);                  // edit count
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        // stdio may fail without setting errno; EIO then keeps the error code from being zero.
        fail(PlatformError::fromErrno(errno ? errno : EIO, "write " + path_.string()));
        return false;
    }
    status_ = CAFWriterStatus::writing;
    return true;
}

void CAFFileWriter::startSession(const MediaTime& sourceTime) { sessionStart_ = sourceTime; }

bool CAFFileWriter::appendFrom(const SampleBuffer& buffer) {
    // Not writing, so the append is refused without recording a new error.
    if (status_ != CAFWriterStatus::writing) return false;
    if (!sessionStart_) {
        fail(writerError(EINVAL, "append before the session started"));
        return false;
    }
    const auto& d = buffer.formatDescription;
    // Takes a single buffer whose size agrees with its frame count: 480 frames must come with
    // exactly 1920 bytes. The copy below relies on this.
    if (!d || !d->audioStreamDescription || buffer.buffers.size() != 1 ||
        d->audioStreamDescription->sampleRate != settings_.sampleRate ||
        d->audioStreamDescription->channelsPerFrame != 1 ||
        d->audioStreamDescription->bitsPerChannel != 32 ||
        (d->audioStreamDescription->formatFlags & pcm_flags::kIsFloat) == 0 ||
        buffer.frameCount < 0 ||
        buffer.buffers[0].size() != static_cast<std::size_t>(buffer.frameCount) * 4) {
        fail(writerError(EINVAL, "buffer of another format"));
        return false;
    }
    const auto rate = static_cast<std::int32_t>(settings_.sampleRate);
    // Position in frames from the session start: a buffer at 1.5 s in a session begun at 1.0 s
    // lands on frame 24000 at 48 kHz.
    const MediaTime at = subtract(buffer.presentationTime, *sessionStart_).convertScale(rate);
    if (!at.isNumeric() || at.value < framesWritten_) {
        fail(writerError(EINVAL, "buffer overlaps the previous one"));
        return false;
    }
    static const char zeros[4096] = {};
    // Silence up to the buffer's position: with 1000 frames written and a buffer at 1480, 480 * 4
    // = 1920 zero bytes, written in blocks of up to 4096.
    std::int64_t gapBytes = (at.value - framesWritten_) * 4;
    while (gapBytes > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(gapBytes, sizeof zeros));
        if (std::fwrite(zeros, 1, n, file_) != n) {
            fail(PlatformError::fromErrno(errno ? errno : EIO, "write " + path_.string()));
            return false;
        }
        gapBytes -= static_cast<std::int64_t>(n);
    }
    // The samples are little-endian floats already on this platform's byte order.
    static_assert(std::endian::native == std::endian::little);
    const auto& bytes = buffer.buffers[0];
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        fail(PlatformError::fromErrno(errno ? errno : EIO, "write " + path_.string()));
        return false;
    }
    // Counts the silence as well as the samples, since this figure becomes the data size.
    framesWritten_ = at.value + buffer.frameCount;
    return true;
}

void CAFFileWriter::finishWriting() {
    if (status_ != CAFWriterStatus::writing) return;
    if (input_) input_->finished_ = true;
    std::string size;
    putBigEndian(size, 4 + 4 * static_cast<std::uint64_t>(framesWritten_), 8);
    // Overwrites the placeholder size in place. The flush brings out buffered write errors while
    // they can still be reported.
    if (std::fseek(file_, dataSizeOffset_, SEEK_SET) != 0 ||
        std::fwrite(size.data(), 1, size.size(), file_) != size.size() || std::fflush(file_) != 0) {
        fail(PlatformError::fromErrno(errno ? errno : EIO, "write " + path_.string()));
        return;
    }
    const int rc = std::fclose(file_);
    // Cleared before the result is tested, because fclose releases the stream even on failure and
    // the destructor must not close it again.
    file_ = nullptr;
    if (rc != 0) {
        fail(PlatformError::fromErrno(errno ? errno : EIO, "close " + path_.string()));
        return;
    }
    status_ = CAFWriterStatus::completed;
}

void CAFFileWriter::cancelWriting() {
    if (status_ != CAFWriterStatus::writing && status_ != CAFWriterStatus::unknown) return;
    // A non-null file_ means this writer created the file, so removing it can't delete someone
    // else's. Removal errors are ignored.
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    status_ = CAFWriterStatus::cancelled;
}

void CAFFileWriter::fail(PlatformError error) {
    // Keeps the first error; later failures are often just its consequences.
    if (status_ == CAFWriterStatus::failed) return;
    status_ = CAFWriterStatus::failed;
    error_ = std::move(error);
}

}  // namespace zelvar::platform::media
