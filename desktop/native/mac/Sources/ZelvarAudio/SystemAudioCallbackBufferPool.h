// A fixed set of preallocated PCM buffers into which a real-time callback copies its audio
// without allocating, so that the copy can be handed to another queue; and the coalescing
// counter of callbacks whose audio was not kept.
//
// Threads: `copyFromCallback` runs on the callback's thread; `releaseSlot` on the consumer's.
// The pool lock is held only to pick or free a slot and to update the counters; the byte copy
// runs without it. `copyFromCallback` allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zelvar/platform/audio/av_audio.h"
#include "zelvar/platform/audio/core_audio.h"

namespace zelvar::audio {

class SystemAudioCallbackBufferPool;

class SystemAudioCallbackBufferSlot {
public:
    platform::audio::PCMBuffer& buffer() { return *buffer_; }
    const platform::audio::PCMBuffer& buffer() const { return *buffer_; }
    const std::vector<std::uint32_t>& byteCapacities() const { return byteCapacities_; }
    const platform::audio::AudioTimeStamp& timestamp() const { return timestamp_; }

private:
    friend class SystemAudioCallbackBufferPool;
    std::shared_ptr<platform::audio::PCMBuffer> buffer_;
    std::vector<std::uint32_t> byteCapacities_;
    platform::audio::AudioTimeStamp timestamp_{};
    bool inUse_ = false;
};

class SystemAudioCallbackBufferPool {
public:
    // No pool when `capacity` < 1, `frameCapacity` is 0, the format has 0 bytes per frame or a
    // buffer cannot be made.
    static std::unique_ptr<SystemAudioCallbackBufferPool> make(
        const platform::audio::AudioFormat& format, std::int64_t capacity,
        std::uint32_t frameCapacity);

    // Copies the callback's audio into the first free slot and returns it (still in use), or
    // null when no slot is free or the audio does not fit the pool's format.
    SystemAudioCallbackBufferSlot* copyFromCallback(
        const platform::audio::AudioBufferList* source,
        const platform::audio::AudioTimeStamp& timestamp);
    // Returns a slot after its audio was consumed; a slot not in use is left alone.
    void releaseSlot(SystemAudioCallbackBufferSlot* slot);

    const platform::audio::AudioFormat& format() const { return format_; }
    std::size_t slotCount() const { return slots_.size(); }
    std::int64_t inUse() const;
    std::int64_t maximumObservedInUse() const;
    std::int64_t copyRejected() const;

private:
    explicit SystemAudioCallbackBufferPool(const platform::audio::AudioFormat& format)
        : format_(format) {}

    mutable std::mutex lock_;
    platform::audio::AudioFormat format_;
    std::vector<std::unique_ptr<SystemAudioCallbackBufferSlot>> slots_;
    std::int64_t inUse_ = 0;
    std::int64_t maximumObservedInUse_ = 0;
    std::int64_t copyRejected_ = 0;
};

// Counts system callbacks whose audio was not kept, so that only one report is queued for a
// burst of them.
class CoalescedSystemCallbackRejections {
public:
    // Counts one rejection; true when the caller must queue the one report.
    bool record();
    // The report: takes the pending count and allows the next report to be queued.
    std::int64_t takePending();
    std::int64_t maximumPendingCount() const;

private:
    mutable std::mutex lock_;
    std::int64_t pendingCount_ = 0;
    bool drainScheduled_ = false;
    std::int64_t maximumPendingCount_ = 0;
};

}  // namespace zelvar::audio
