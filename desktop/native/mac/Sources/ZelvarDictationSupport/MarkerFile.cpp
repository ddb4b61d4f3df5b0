/*
 * Gets at marker files with the checks made close to the file itself: read opens first and then
 * inspects the open descriptor, while remove inspects the path and unlinks it. Failures come back
 * as values, a kind of Read or false.
 */
#include "ZelvarDictationSupport/MarkerFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "zelvar/base/fd.h"
#include "zelvar/platform/file_ops.h"

namespace zelvar::dictation {

MarkerFile::Read MarkerFile::read(const std::string& path, uid_t owner) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; the type
    // check below then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Absent{};
        return NotRegular{};  // ELOOP for a link; other failures are not files we may touch
    }
    base::UniqueFd owned(fd);
    struct stat info {};
    // Asked of the descriptor, not the path, so the type and owner checked belong to the file
    // whose bytes are read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return NotRegular{};
    if (info.st_uid != owner) return NotOwned{};
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return NotRegular{};
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > (1u << 20)) return NotRegular{};  // no marker is this large
    }
    return bytes;
}

bool MarkerFile::write(const std::string& path, const std::string& bytes) {
    std::error_code ignored;
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    return platform::file_ops::replaceAtomically(path, bytes).has_value();
}

bool MarkerFile::remove(const std::string& path) {
    struct stat info {};
    // lstat describes a link itself, so a link to a regular file is refused here.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::unlink(path.c_str()) == 0;
}

std::string markerNotRegularDiagnostic(const std::string& path) {
    return "marker path is not a regular file, left alone: " + path;
}

std::string markerNotOwnedDiagnostic(const std::string& path) {
    return "marker file owned by another user, left alone: " + path;
}

}  // namespace zelvar::dictation
