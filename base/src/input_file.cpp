/*
 * Opens a path without blocking, accepts it only if the open descriptor is a regular file, and
 * reads it up to a byte limit. Each early return closes the descriptor through UniqueFd, after
 * errno has been copied into the result.
 */
#include "zelvar/base/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace zelvar::base {

std::expected<UniqueFd, int> open_regular_for_reading(const char* path, FinalSymlink symlink) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (symlink == FinalSymlink::refuse) flags |= O_NOFOLLOW;
    UniqueFd fd;
    for (;;) {
        // `fd` is still empty on each pass, so the assignment closes nothing and errno from open
        // survives for the test below.
        fd = UniqueFd(::open(path, flags));
        if (fd.valid() || errno != EINTR) break;
    }
    if (!fd.valid()) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        return std::unexpected(errno);
    }
    return fd;
}

std::expected<std::string, int> read_bounded(int fd, std::size_t limit) {
    std::string bytes;
    char chunk[16384];
    for (;;) {
        const ssize_t n = read_some(fd, chunk, sizeof chunk);
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return bytes;
        // `bytes` never exceeds `limit`, so the subtraction cannot wrap. With limit 10 and 8 bytes
        // held, 2 more pass and 3 give EFBIG.
        if (static_cast<std::size_t>(n) > limit - bytes.size()) return std::unexpected(EFBIG);
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

std::expected<std::string, int> read_file_bounded(const char* path, std::size_t limit,
                                                  FinalSymlink symlink) {
    auto fd = open_regular_for_reading(path, symlink);
    if (!fd) return std::unexpected(fd.error());
    return read_bounded(fd->get(), limit);
}

}  // namespace zelvar::base
