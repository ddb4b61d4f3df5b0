// Monotonic stopwatch in whole milliseconds (the clock does not advance while the computer sleeps).
#pragma once

#include <cstdint>
#include <ctime>

namespace zelvar::asr {

class Stopwatch {
public:
    Stopwatch() { clock_gettime(CLOCK_MONOTONIC, &start_); }

    // Whole seconds x 1000 plus whole milliseconds of the remainder.
    uint64_t elapsed_ms() const {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t seconds = now.tv_sec - start_.tv_sec;
        int64_t nanos = now.tv_nsec - start_.tv_nsec;
        if (nanos < 0) {
            --seconds;
            nanos += 1000000000;
        }
        if (seconds < 0) return 0;
        return static_cast<uint64_t>(seconds) * 1000 + static_cast<uint64_t>(nanos / 1000000);
    }

private:
    timespec start_;
};

}  // namespace zelvar::asr
