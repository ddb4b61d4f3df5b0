/*
 * Closes owned descriptors exactly once and turns the raw system calls into loops that survive
 * interruption. Closing goes through release(), which empties the owner first; the reading loop is
 * built on read_some, the writing one on write_all_with.
 */
#include "zelvar/base/fd.h"

#include <unistd.h>

namespace zelvar::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test, self-assignment would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int UniqueFd::close() noexcept {
    if (fd_ < 0) return 0;
    // Emptied before the call, so even a failed close is not tried again by the destructor.
    const int fd = release();
    return ::close(fd) == 0 ? 0 : errno;
}

int write_all(int fd, const void* data, std::size_t size) {
    return write_all_with([fd](const char* bytes, std::size_t n) { return ::write(fd, bytes, n); },
                          data, size);
}

ssize_t read_some(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

std::expected<std::size_t, int> read_full(int fd, void* buffer, std::size_t size) {
    char* bytes = static_cast<char*>(buffer);
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = read_some(fd, bytes + filled, size - filled);
        if (n < 0) return std::unexpected(errno);
        // End of file: a count below `size` is a success, not an error.
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace zelvar::base
