/*
 * Lends preallocated buffers from a callback to a consumer. A slot is claimed under the lock,
 * filled without it, handed over as a pointer, and becomes free again only through releaseSlot, so
 * each successful copy needs one release. The separate rejection counter lets the callback side
 * request a single report for many losses, which the consumer collects with takePending.
 */
#include "ZelvarAudio/SystemAudioCallbackBufferPool.h"

#include <cstring>
#include <limits>

namespace zelvar::audio {

using namespace platform::audio;

std::unique_ptr<SystemAudioCallbackBufferPool> SystemAudioCallbackBufferPool::make(
    const AudioFormat& format, std::int64_t capacity, std::uint32_t frameCapacity) {
    if (capacity < 1 || frameCapacity == 0 || format.streamDescription().bytesPerFrame == 0)
        return nullptr;
    std::unique_ptr<SystemAudioCallbackBufferPool> pool(new SystemAudioCallbackBufferPool(format));
    for (std::int64_t i = 0; i < capacity; ++i) {
        auto buffer = PCMBuffer::make(format, frameCapacity);
        if (!buffer) return nullptr;
        // The byte sizes in the buffer list follow the frame length, so it is raised to full
        // capacity while they are recorded and then set back to zero.
        buffer->setFrameLength(frameCapacity);
        auto slot = std::make_unique<SystemAudioCallbackBufferSlot>();
        const AudioBufferList* list = buffer->audioBufferList();
        if (list->mNumberBuffers == 0) return nullptr;
        for (std::uint32_t b = 0; b < list->mNumberBuffers; ++b) {
            if (list->mBuffers[b].mDataByteSize == 0) return nullptr;
            slot->byteCapacities_.push_back(list->mBuffers[b].mDataByteSize);
        }
        buffer->setFrameLength(0);
        slot->buffer_ = std::move(buffer);
        pool->slots_.push_back(std::move(slot));
    }
    return pool;
}

SystemAudioCallbackBufferSlot* SystemAudioCallbackBufferPool::copyFromCallback(
    const AudioBufferList* source, const AudioTimeStamp& timestamp) {
    SystemAudioCallbackBufferSlot* slot = nullptr;
    {
        std::lock_guard guard(lock_);
        for (auto& candidate : slots_) {
            if (!candidate->inUse_) {
                slot = candidate.get();
                break;
            }
        }
        if (slot == nullptr) return nullptr;
        // From here the slot belongs to this call alone, which is why the copy can run unlocked.
        // Finding no free slot returned null above without counting as a rejected copy.
        slot->inUse_ = true;
        inUse_++;
        if (inUse_ > maximumObservedInUse_) maximumObservedInUse_ = inUse_;
    }
    const std::uint32_t bytesPerFrame = format_.streamDescription().bytesPerFrame;
    AudioBufferList* destination = slot->buffer_->mutableAudioBufferList();
    bool ok = source != nullptr && source->mNumberBuffers == destination->mNumberBuffers &&
              source->mNumberBuffers >= 1;
    std::uint32_t frames = 0;
    if (ok) {
        std::uint32_t bytes = source->mBuffers[0].mDataByteSize;
        // Requires at least one whole frame: at 4 bytes per frame, 2048 bytes make 512 frames,
        // while 2050 are refused. make has ruled out a divisor of zero.
        ok = bytes >= bytesPerFrame && bytes % bytesPerFrame == 0;
        frames = ok ? bytes / bytesPerFrame : 0;
        ok = ok && slot->buffer_->frameCapacity() >= frames;
    }
    for (std::uint32_t b = 0; ok && b < source->mNumberBuffers; ++b) {
        const AudioBuffer& in = source->mBuffers[b];
        AudioBuffer& out = destination->mBuffers[b];
        // Every buffer must hold the same number of frames as the first. The limit comes from the
        // recorded capacities because the destination's own sizes reflect its current frame length
        // of zero.
        ok = in.mDataByteSize <= slot->byteCapacities_[b] &&
             in.mDataByteSize == frames * bytesPerFrame && in.mData != nullptr &&
             out.mData != nullptr;
        if (ok) std::memcpy(out.mData, in.mData, in.mDataByteSize);
    }
    if (ok) {
        slot->buffer_->setFrameLength(frames);
        slot->timestamp_ = timestamp;
        return slot;
    }
    // A later buffer can fail after earlier ones were copied; the frame length stays zero, so
    // those bytes do not count as audio.
    std::lock_guard guard(lock_);
    copyRejected_++;
    if (slot->inUse_) {
        slot->inUse_ = false;
        slot->buffer_->setFrameLength(0);
        inUse_--;
    }
    return nullptr;
}

void SystemAudioCallbackBufferPool::releaseSlot(SystemAudioCallbackBufferSlot* slot) {
    if (slot == nullptr) return;
    std::lock_guard guard(lock_);
    // A second release of a free slot must not lower the count again.
    if (!slot->inUse_) return;
    slot->inUse_ = false;
    slot->buffer_->setFrameLength(0);
    inUse_--;
}

std::int64_t SystemAudioCallbackBufferPool::inUse() const {
    std::lock_guard guard(lock_);
    return inUse_;
}
std::int64_t SystemAudioCallbackBufferPool::maximumObservedInUse() const {
    std::lock_guard guard(lock_);
    return maximumObservedInUse_;
}
std::int64_t SystemAudioCallbackBufferPool::copyRejected() const {
    std::lock_guard guard(lock_);
    return copyRejected_;
}

// Three calls before a drain return true, false, false, and takePending then gives 3. The count
// stops at its maximum instead of overflowing.
bool CoalescedSystemCallbackRejections::record() {
    std::lock_guard guard(lock_);
    if (pendingCount_ < std::numeric_limits<std::int64_t>::max()) pendingCount_++;
    if (pendingCount_ > maximumPendingCount_) maximumPendingCount_ = pendingCount_;
    if (drainScheduled_) return false;
    drainScheduled_ = true;
    return true;
}

// Count and flag are cleared under one lock, so a rejection arriving meanwhile is either in this
// result or asks for a new report.
std::int64_t CoalescedSystemCallbackRejections::takePending() {
    std::lock_guard guard(lock_);
    std::int64_t taken = pendingCount_;
    pendingCount_ = 0;
    drainScheduled_ = false;
    return taken;
}

std::int64_t CoalescedSystemCallbackRejections::maximumPendingCount() const {
    std::lock_guard guard(lock_);
    return maximumPendingCount_;
}

}  // namespace zelvar::audio
