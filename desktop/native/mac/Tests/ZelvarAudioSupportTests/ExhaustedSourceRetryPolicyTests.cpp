/*
 * Checks the table of retry delays, which rises in steps from 1000 ms to 30000 ms.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ZelvarAudioSupport/ExhaustedSourceRetryPolicy.h"

namespace zelvar::audio {
namespace {

TEST(ExhaustedSourceRetryPolicyTest, DelayGrowsWithRetriesAndStaysAtTheLast) {
    // Negative counts behave like 0, and counts above 7 keep the last delay. The extreme integers
    // make sure that no arithmetic on the count overflows.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {std::numeric_limits<std::int64_t>::min(), 1000},
        {-3, 1000},
        {0, 1000},
        {1, 2000},
        {2, 3000},
        {3, 5000},
        {4, 5000},
        {5, 10000},
        {6, 15000},
        {7, 30000},
        {100, 30000},
        {std::numeric_limits<std::int64_t>::max(), 30000},
    };
    for (const auto& [retries, delay] : cases) {
        EXPECT_EQ(ExhaustedSourceRetryPolicy::delayMs(retries), delay) << retries;
    }
}

}  // namespace
}  // namespace zelvar::audio
