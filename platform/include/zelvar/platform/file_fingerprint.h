// Size and SHA-256 of a file's bytes, read in chunks, with a stop check before each chunk is
// hashed so that a long file can be abandoned part-way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "zelvar/platform/error.h"

namespace zelvar::platform::file_ops {

struct FileFingerprint {
    // Bytes read (and hashed).
    std::int64_t size = 0;
    // 64 lower-case hexadecimal digits.
    std::string sha256;

    bool operator==(const FileFingerprint&) const = default;
};

inline constexpr std::size_t kFingerprintChunkBytes = 1 << 20;

// Reads a regular file (a directory fails with EISDIR, anything else with EINVAL) until a read
// returns no data. `stopRequested` (when given) is asked after each chunk is read and before it is
// hashed; a true answer ends the read with a POSIX-domain ECANCELED error. Open and read failures
// are POSIX-domain errors of their errno. The file is closed on every exit.
std::expected<FileFingerprint, PlatformError> fingerprintFile(
    const std::filesystem::path& path, const std::function<bool()>& stopRequested = {},
    std::size_t chunkBytes = kFingerprintChunkBytes);

}  // namespace zelvar::platform::file_ops
