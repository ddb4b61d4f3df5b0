// An owned file descriptor and the read and write loops every caller of read(2) and write(2)
// needs: partial transfers are continued and EINTR is retried.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string_view>

namespace zelvar::base {

// Closes its descriptor when destroyed. -1 means none.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept;
    // Closes now; 0, or close(2)'s errno (a failed close can mean lost writes).
    int close() noexcept;

private:
    int fd_ = -1;
};

// Hands all of `size` bytes to `write` (a callable with write(2)'s result), continuing after
// partial writes and retrying EINTR. Returns 0, or the errno of the failed write; a write that
// takes nothing without an error gives EIO rather than spinning.
template <typename Write>
int write_all_with(Write&& write, const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(next, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        next += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// write_all_with over write(2) on `fd`.
int write_all(int fd, const void* data, std::size_t size);
inline int write_all(int fd, std::string_view bytes) {
    return write_all(fd, bytes.data(), bytes.size());
}

// One read(2), retried on EINTR: the bytes read, 0 at end of file, or -1 with errno set.
ssize_t read_some(int fd, void* buffer, std::size_t size);

// Reads until `size` bytes are in or the file ends: the count read, or the failed read's errno.
std::expected<std::size_t, int> read_full(int fd, void* buffer, std::size_t size);

// fsync(2), retried on EINTR: 0 or errno.
int fsync_retrying(int fd);

}  // namespace zelvar::base
