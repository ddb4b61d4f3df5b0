/*
 * Replaces the global allocation operators and, outside sanitizer builds, pthread_mutex_lock, so
 * that each call bumps a counter before the real work is done. The counters belong to the calling
 * thread, so a test resets and reads them on the thread it measures, and other threads do not
 * disturb the result. Releasing memory is not counted.
 */
#include "RealtimeCounters.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

namespace {
// Plain integers with constant initial values need no allocation or lock of their own, so the
// hooks can touch them without calling themselves.
thread_local std::int64_t tAllocations = 0;
thread_local std::int64_t tMutexLocks = 0;

void* countedAllocate(std::size_t size) {
    ++tAllocations;
    // malloc(0) may return null, which would look like exhausted memory here, so an empty request
    // asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* countedAllocateAligned(std::size_t size, std::align_val_t alignment) {
    ++tAllocations;
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc is given a multiple of the alignment: 100 bytes at alignment 64 become 163 /
    // 64 * 64 = 128. An empty request takes one full alignment unit.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return countedAllocate(size); }
void* operator new[](std::size_t size) { return countedAllocate(size); }
// Goes through the same helper, so it is counted once, and turns the exception into the null this
// form promises.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t a) { return countedAllocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) {
    return countedAllocateAligned(size, a);
}
// free accepts memory from both malloc and aligned_alloc, so every form of delete can forward to
// it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

// Sanitizers intercept pthread_mutex_lock themselves: the replacement would forward past (or
// into) their interceptor, so it exists only in builds without one.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// glibc's own entry point under its non-default version name, so this binary's
// pthread_mutex_lock can count and forward.
extern "C" int zelvarForwardedMutexLock(pthread_mutex_t* mutex);
__asm__(".symver zelvarForwardedMutexLock, __pthread_mutex_lock@GLIBC_2.2.5");

// Counts the attempt before forwarding, so a lock that has to wait or returns an error is
// included. Calling pthread_mutex_lock by its own name here would recurse.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    ++tMutexLocks;
    return zelvarForwardedMutexLock(mutex);
}
#endif

namespace zelvar::audio::testing {

RealtimeCounts currentThreadCounts() { return {tAllocations, tMutexLocks}; }

void resetCurrentThreadCounts() {
    tAllocations = 0;
    tMutexLocks = 0;
}

// Lets tests skip their lock expectations where the count would stay at zero; allocations are
// counted in either case.
bool countsMutexLocks() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
}

}  // namespace zelvar::audio::testing
