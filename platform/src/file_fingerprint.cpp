/*
 * Computes a regular file's size and SHA-256 in one pass, reading it in chunks so that memory use
 * does not grow with the file. Each chunk feeds the digest and the byte count, and the digest is
 * turned into lowercase hex at the end. Any failure or stop request returns an error and no
 * partial result.
 */
#include "zelvar/platform/file_fingerprint.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "zelvar/base/fd.h"
#include "zelvar/base/input_file.h"

namespace zelvar::platform::file_ops {

std::expected<FileFingerprint, PlatformError> fingerprintFile(
    const std::filesystem::path& path, const std::function<bool()>& stopRequested,
    std::size_t chunkBytes) {
    // Only a regular file has an end: a FIFO or a device would be read (or opened) for ever.
    auto file = base::open_regular_for_reading(path.c_str());
    if (!file) {
        const int error = file.error();
        if (error == EISDIR || error == EINVAL) {
            return std::unexpected(
                PlatformError::fromErrno(error, "not a regular file: " + path.string()));
        }
        return std::unexpected(PlatformError::fromErrno(error, "open " + path.string()));
    }
    const int fd = file->get();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(PlatformError::fromErrno(ENOMEM, "SHA-256"));
    }
    // A zero size falls back to the default: a zero-length read returns 0, which the loop would
    // take for the end of the file.
    std::vector<unsigned char> chunk(chunkBytes == 0 ? kFingerprintChunkBytes : chunkBytes);
    FileFingerprint out;
    for (;;) {
        const ssize_t n = base::read_some(fd, chunk.data(), chunk.size());
        if (n < 0) {
            return std::unexpected(PlatformError::fromErrno(errno, "read " + path.string()));
        }
        if (n == 0) break;
        // Asked once per non-empty chunk, so chunkBytes sets how much is read between checks, and
        // an empty file never asks.
        if (stopRequested && stopRequested()) {
            return std::unexpected(PlatformError::fromErrno(ECANCELED, "fingerprint"));
        }
        out.size += n;
        if (EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n)) != 1) {
            return std::unexpected(PlatformError::fromErrno(EIO, "SHA-256"));
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
        return std::unexpected(PlatformError::fromErrno(EIO, "SHA-256"));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.sha256.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa7 becomes "a7", so 32 digest bytes give 64 characters.
        out.sha256.push_back(kHex[digest[i] >> 4]);
        out.sha256.push_back(kHex[digest[i] & 0xf]);
    }
    return out;
}

}  // namespace zelvar::platform::file_ops
