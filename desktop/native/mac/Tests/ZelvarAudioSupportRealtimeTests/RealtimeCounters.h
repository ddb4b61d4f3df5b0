// Per-thread counters of heap allocations and mutex acquisitions, fed by the replaced global
// allocation functions and pthread_mutex_lock of this test binary (RealtimeCounters.cpp).
#pragma once

#include <cstdint>

namespace zelvar::audio::testing {

struct RealtimeCounts {
    std::int64_t allocations = 0;
    std::int64_t mutexLocks = 0;
};

// Counts of the calling thread since its last reset.
RealtimeCounts currentThreadCounts();
void resetCurrentThreadCounts();
// Whether mutex acquisitions are counted in this build (not under ThreadSanitizer or
// AddressSanitizer, which intercept pthread_mutex_lock themselves).
bool countsMutexLocks();

}  // namespace zelvar::audio::testing
