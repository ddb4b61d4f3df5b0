// Opening and reading files whose paths come from outside the program. A path can name a FIFO
// with no writer or a device: a blocking open(2) of the one never returns, a read of the other
// never ends. These helpers open without blocking, check the type on the descriptor itself (no
// window between a stat of the path and the open), and bound what a whole-file read may take.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "zelvar/base/fd.h"

namespace zelvar::base {

enum class FinalSymlink { follow, refuse };

// Opens `path` read-only for blocking reads, provided it is a regular file. The open itself does
// not block (O_NONBLOCK, cleared again once the type is known). Errors are errno values: the
// open's own (ELOOP for a final symlink when `symlink` is refuse), EISDIR for a folder, EINVAL for
// any other type that is not a regular file.
std::expected<UniqueFd, int> open_regular_for_reading(const char* path,
                                                      FinalSymlink symlink = FinalSymlink::follow);

// Reads `fd` to its end, refusing with EFBIG once more than `limit` bytes have come; other errors
// are the failed read's errno.
std::expected<std::string, int> read_bounded(int fd, std::size_t limit);

// open_regular_for_reading then read_bounded.
std::expected<std::string, int> read_file_bounded(const char* path, std::size_t limit,
                                                  FinalSymlink symlink = FinalSymlink::follow);

}  // namespace zelvar::base
