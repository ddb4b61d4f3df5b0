#include "zelvar/platform/file_fingerprint.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "zelvar/base/fd.h"

namespace zelvar::platform::file_ops {

std::expected<FileFingerprint, PlatformError> fingerprintFile(
    const std::filesystem::path& path, const std::function<bool()>& stopRequested,
    std::size_t chunkBytes) {
    // Closing a file opened for reading cannot lose data; its failure is ignored.
    const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) return std::unexpected(PlatformError::fromErrno(errno, "open " + path.string()));
    // Only a regular file has an end: a FIFO or a device would be read for ever.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(PlatformError::fromErrno(errno, "stat " + path.string()));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(PlatformError::fromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                                                        "not a regular file: " + path.string()));
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(PlatformError::fromErrno(ENOMEM, "SHA-256"));
    }
    std::vector<unsigned char> chunk(chunkBytes == 0 ? kFingerprintChunkBytes : chunkBytes);
    FileFingerprint out;
    for (;;) {
        const ssize_t n = base::read_some(fd, chunk.data(), chunk.size());
        if (n < 0) {
            return std::unexpected(PlatformError::fromErrno(errno, "read " + path.string()));
        }
        if (n == 0) break;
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
        out.sha256.push_back(kHex[digest[i] >> 4]);
        out.sha256.push_back(kHex[digest[i] & 0xf]);
    }
    return out;
}

}  // namespace zelvar::platform::file_ops
