/*
 * Tracks work items by token so that an invalidation knows which ones must leave before the gate
 * reopens. Each perform takes a token in admit and returns it through leave when its Admission is
 * destroyed. The flags and token sets are shared under stateLock_.
 */
#include "ZelvarAudioSupport/CoreAudioHALStartSerializer.h"

namespace zelvar::audio {

CoreAudioHALStartSerializer::CoreAudioHALStartSerializer(platform::Dispatcher& dispatcher,
                                                         std::function<void()> onHealed,
                                                         std::function<void()> beforeQueueAdmission)
    : queue_(dispatcher.makeSerialQueue(queueLabel)),
      beforeQueueAdmission_(std::move(beforeQueueAdmission)),
      onHealed_(std::move(onHealed)) {}

bool CoreAudioHALStartSerializer::isInvalidated() {
    std::lock_guard guard(stateLock_);
    return invalidated_;
}

void CoreAudioHALStartSerializer::setHealedHandler(std::function<void()> handler) {
    std::lock_guard guard(stateLock_);
    onHealed_ = std::move(handler);
}

void CoreAudioHALStartSerializer::invalidate() {
    std::lock_guard guard(stateLock_);
    invalidated_ = true;
    if (inFlight_.empty()) {
        sealed_ = true;
    } else {
        blocking_.insert(inFlight_.begin(), inFlight_.end());
    }
}

std::int64_t CoreAudioHALStartSerializer::admit() {
    std::lock_guard guard(stateLock_);
    // The test and the insertion share one lock hold, so invalidate either sees this token in
    // flight or makes this call throw.
    if (invalidated_) throw CoreAudioHALStartSerializerError::invalidated();
    const std::int64_t token = nextToken_++;
    inFlight_.insert(token);
    return token;
}

void CoreAudioHALStartSerializer::beforeQueue() {
    if (beforeQueueAdmission_) beforeQueueAdmission_();
}

void CoreAudioHALStartSerializer::leave(std::int64_t token) {
    std::function<void()> healed;
    {
        std::lock_guard guard(stateLock_);
        inFlight_.erase(token);
        const bool wasBlocking = blocking_.erase(token) > 0;
        // With tokens 3 and 4 blocking, 3 returns here and 4 goes on to heal.
        if (!wasBlocking || !blocking_.empty() || !invalidated_ || sealed_) return;
        invalidated_ = false;
        // Copied under the lock and called after it, so the handler may call back into this
        // object.
        healed = onHealed_;
    }
    if (healed) healed();
}

}  // namespace zelvar::audio
