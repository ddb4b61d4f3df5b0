// File operations with the durability the recorder's state files need. All report failures as
// POSIX-domain PlatformErrors carrying errno and the path involved.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "zelvar/platform/error.h"

namespace zelvar::platform::file_ops {

// Replaces `path` with `contents` atomically: a unique temporary file in the same directory is
// written, fsynced and renamed over `path`, then the directory is fsynced. Readers see either the
// old or the new file, never a partial one. On failure the temporary file is removed and `path`
// is left as it was. The new file gets mode 0644 (less the umask). The temporary name is
// "." + name + ".tmp-XXXXXX", with the name shortened as far as needed to stay a legal name.
std::expected<void, PlatformError> replaceAtomically(const std::filesystem::path& path,
                                                     std::span<const std::byte> contents);
std::expected<void, PlatformError> replaceAtomically(const std::filesystem::path& path,
                                                     std::string_view contents);

// Swaps the two names in one step (renameat2 with RENAME_EXCHANGE). Both must exist. When the
// kernel or filesystem does not support the exchange the error is returned (EINVAL or ENOSYS);
// it is never imitated with two renames.
std::expected<void, PlatformError> exchange(const std::filesystem::path& a,
                                            const std::filesystem::path& b);

// Renames `from` to `to`, failing with EEXIST when `to` exists (RENAME_NOREPLACE).
std::expected<void, PlatformError> moveNoReplace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to);

// Flushes a file's data and metadata to storage.
std::expected<void, PlatformError> syncFile(const std::filesystem::path& path);
std::expected<void, PlatformError> syncFd(int fd);
// Flushes a directory, making renames and creations inside it durable.
std::expected<void, PlatformError> syncDirectory(const std::filesystem::path& dir);

// SHA-256 of a regular file's contents, read in chunks, as 64 lower-case hex digits (see
// fingerprintFile in file_fingerprint.h for the cancellable form that also counts the bytes).
std::expected<std::string, PlatformError> sha256File(const std::filesystem::path& path);

}  // namespace zelvar::platform::file_ops
