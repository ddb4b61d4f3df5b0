/*
 * Replaces, moves, swaps, syncs and hashes files, reporting system errors as PlatformError. The
 * replacement path writes a temporary file beside the target, syncs it, renames it over the target
 * and then syncs the directory; that order is what keeps either the old or the new contents intact
 * across a crash. The remaining functions are thin steps over renameat2, fsync and
 * fingerprintFile.
 */
#include "zelvar/platform/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "zelvar/base/fd.h"
#include "zelvar/platform/file_fingerprint.h"

namespace zelvar::platform::file_ops {

namespace {

std::unexpected<PlatformError> fail(int err, const std::string& what,
                                    const std::filesystem::path& path) {
    return std::unexpected(PlatformError::fromErrno(err, what + " " + path.string()));
}

using base::fsync_retrying;
using base::UniqueFd;

std::filesystem::path directoryOf(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    // A bare name such as "a.txt" has an empty parent, which can't be opened as a directory, so
    // "." stands for it.
    return dir.empty() ? std::filesystem::path(".") : dir;
}

// The temporary file's name: "." + name + ".tmp-XXXXXX", the name cut short where that would
// pass the file system's limit on one name (the random part keeps it unique).
std::string temporaryName(const std::string& name) {
    constexpr std::size_t kNameMax = 255;
    constexpr std::string_view kSuffix = ".tmp-XXXXXX";
    // 255 - 1 for the dot - 11 for the suffix leaves 243, so a 250-character name is cut to 243
    // and the result is exactly 255 long.
    const std::size_t room = kNameMax - 1 - kSuffix.size();
    return "." + name.substr(0, room) + std::string(kSuffix);
}

}  // namespace

std::expected<void, PlatformError> replaceAtomically(const std::filesystem::path& path,
                                                     std::span<const std::byte> contents) {
    // The temporary file goes in the target's own directory because rename can't cross file
    // systems.
    const auto dir = directoryOf(path);
    std::string tmpl = (dir / temporaryName(path.filename().string())).string();
    // mkostemp writes the chosen characters over the X's, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return fail(errno, "create temporary file for", path);
    }
    const std::string tmpPath(name.data());
    // For failures once the temporary file exists. The error code arrives by value, so unlink
    // can't overwrite it through errno.
    auto failRemoving = [&](int err, const std::string& what) {
        ::unlink(tmpPath.c_str());
        return fail(err, what, path);
    };

    // Keep the mode of the file being replaced; a new file gets rw-r--r--.
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    }
    // mkostemp creates the file readable and writable by its owner alone. fchmod sets the mode
    // exactly, unaffected by the umask.
    if (::fchmod(fd.get(), mode) != 0) {
        return failRemoving(errno, "set mode of temporary file for");
    }
    if (int err = base::write_all(fd.get(), contents.data(), contents.size()); err != 0) {
        return failRemoving(err, "write");
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at missing contents.
    if (int err = fsync_retrying(fd.get()); err != 0) {
        return failRemoving(err, "fsync");
    }
    // A failed close can mean lost writes.
    if (int err = fd.close(); err != 0) {
        return failRemoving(err, "close");
    }
    if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
        return failRemoving(errno, "rename over");
    }
    // Makes the rename itself durable. An error from here means the new contents are already in
    // place but may not survive a crash.
    return syncDirectory(dir);
}

std::expected<void, PlatformError> replaceAtomically(const std::filesystem::path& path,
                                                     std::string_view contents) {
    return replaceAtomically(
        path, std::span(reinterpret_cast<const std::byte*>(contents.data()), contents.size()));
}

std::expected<void, PlatformError> exchange(const std::filesystem::path& a,
                                            const std::filesystem::path& b) {
    // Swaps the two names in one step, so both must exist and neither is missing at any moment.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
        // Saved first, as building the message may change errno.
        const int err = errno;
        return std::unexpected(
            PlatformError::fromErrno(err, "exchange " + a.string() + " with " + b.string()));
    }
    return {};
}

std::expected<void, PlatformError> moveNoReplace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
    // The kernel tests for an existing target as part of the move, giving EEXIST, so no other
    // process can slip a file in between a check and the rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        return std::unexpected(
            PlatformError::fromErrno(err, "move " + from.string() + " to " + to.string()));
    }
    return {};
}

// The caller keeps ownership of fd; it is not closed here.
std::expected<void, PlatformError> syncFd(int fd) {
    if (int err = fsync_retrying(fd); err != 0) {
        return std::unexpected(PlatformError::fromErrno(err, "fsync"));
    }
    return {};
}

std::expected<void, PlatformError> syncFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail(errno, "open", path);
    }
    if (int err = fsync_retrying(fd.get()); err != 0) {
        return fail(err, "fsync", path);
    }
    return {};
}

std::expected<void, PlatformError> syncDirectory(const std::filesystem::path& dir) {
    // O_DIRECTORY makes the open fail on anything that is not a directory.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail(errno, "open directory", dir);
    }
    if (int err = fsync_retrying(fd.get()); err != 0) {
        return fail(err, "fsync directory", dir);
    }
    return {};
}

std::expected<std::string, PlatformError> sha256File(const std::filesystem::path& path) {
    auto fingerprint = fingerprintFile(path);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    return std::move(fingerprint->sha256);
}

}  // namespace zelvar::platform::file_ops
