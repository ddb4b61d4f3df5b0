// The real-time side of the callback buffer pool: a copy allocates nothing and takes the pool
// lock once; an exhausted pool takes it once and gives nothing.
#include <gtest/gtest.h>

#include <vector>

#include "RealtimeCounters.h"
#include "ZelvarAudio/SystemAudioCallbackBufferPool.h"

namespace zelvar::audio {
namespace {

using namespace platform::audio;
using testing::currentThreadCounts;
using testing::resetCurrentThreadCounts;

TEST(CallbackCopyRealtimeTest, CopyAllocatesNothingAndLocksOnce) {
    auto format = *AudioFormat::make(CommonFormat::float32, 48000, 2, false);
    auto pool = SystemAudioCallbackBufferPool::make(format, 2, 8192);
    std::vector<float> left(512, 0.25f), right(512, -0.25f);
    std::vector<std::byte> storage(audioBufferListByteSize(2));
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    list->mNumberBuffers = 2;
    list->mBuffers[0] = {1, 512 * 4, left.data()};
    list->mBuffers[1] = {1, 512 * 4, right.data()};
    AudioTimeStamp stamp;

    resetCurrentThreadCounts();
    auto* first = pool->copyFromCallback(list, stamp);
    auto counts = currentThreadCounts();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(counts.allocations, 0);
    if (testing::countsMutexLocks()) {
        EXPECT_EQ(counts.mutexLocks, 1);
    }

    pool->copyFromCallback(list, stamp);
    resetCurrentThreadCounts();
    EXPECT_EQ(pool->copyFromCallback(list, stamp), nullptr);
    counts = currentThreadCounts();
    EXPECT_EQ(counts.allocations, 0);
    if (testing::countsMutexLocks()) {
        EXPECT_EQ(counts.mutexLocks, 1);
    }
}

}  // namespace
}  // namespace zelvar::audio
