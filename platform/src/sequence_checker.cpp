/*
 * Binds to the serial queue or plain thread that first asks, then tells whether later calls come
 * from the same place. check() aborts when they do not, and detach() clears the binding so the
 * next call binds afresh.
 */
#include "zelvar/platform/sequence_checker.h"

#include <string>

#include "zelvar/base/precondition.h"

namespace zelvar::platform {

namespace {

// The serial queue the caller runs work of; concurrent queues are no sequence.
const DispatchQueue* currentSequenceQueue() {
    const DispatchQueue* queue = DispatchQueue::current();
    return queue && queue->kind() != DispatchQueue::Kind::concurrent ? queue : nullptr;
}

}  // namespace

bool SequenceCheckerImpl::calledOnValidSequence() const {
    const DispatchQueue* queue = currentSequenceQueue();
    const std::thread::id thread = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    if (!bound_) {
        bound_ = true;
        queue_ = queue;
        thread_ = thread;
        return true;
    }
    // A queue binding ignores the thread, so the queue may change threads between calls; a thread
    // binding fails on any serial queue.
    return queue_ ? queue == queue_ : (queue == nullptr && thread == thread_);
}

void SequenceCheckerImpl::detach() {
    std::lock_guard lock(mutex_);
    bound_ = false;
    queue_ = nullptr;
    thread_ = {};
}

void SequenceCheckerImpl::check(const char* what) const {
    if (calledOnValidSequence()) {
        return;
    }
    base::abort_with_message(std::string("sequence check failed: ") + what +
                             " called off its sequence");
}

}  // namespace zelvar::platform
