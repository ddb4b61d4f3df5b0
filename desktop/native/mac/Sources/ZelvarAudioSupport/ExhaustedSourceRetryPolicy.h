// ExhaustedSourceRetryPolicy: the delay before the engine retries a source whose recovery
// attempts are exhausted, growing with the number of retries so far.
#pragma once

#include <array>
#include <cstdint>

namespace zelvar::audio {

struct ExhaustedSourceRetryPolicy {
    static constexpr std::array<std::int64_t, 8> delaysMs = {1000, 2000,  3000,  5000,
                                                             5000, 10000, 15000, 30000};

    // Negative counts count as 0; 7 and above give the last delay.
    static std::int64_t delayMs(std::int64_t afterRetries);
};

}  // namespace zelvar::audio
