#include "zelvar/platform/sequence_checker.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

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
    const std::string line =
        std::string("sequence check failed: ") + what + " called off its sequence\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    std::abort();
}

}  // namespace zelvar::platform
