// The dispatcher that runs work on threads in real time.
//
// Threads: serial and concurrent queues share one pool of worker threads that grows whenever
// work is ready and no worker is idle, so work that blocks holds its own thread and never
// starves other queues. A serial queue occupies at most one worker at a time; a concurrent queue
// at most `width`. One timer thread moves delayed work onto its queue when it falls due (awake
// clock, CLOCK_MONOTONIC). The main queue is drained by the thread inside `runMain()`.
//
// Shutdown (destructor): pending delayed work is dropped, posting fails from then on, work
// already queued on serial and concurrent queues is run, and the threads are joined (work must
// therefore not block forever). Work left on the main queue is dropped with it.
#pragma once

#include <memory>

#include "zelvar/platform/dispatch.h"

namespace zelvar::platform {

class RealDispatcher final : public Dispatcher {
public:
    RealDispatcher();
    ~RealDispatcher() override;
    RealDispatcher(const RealDispatcher&) = delete;
    RealDispatcher& operator=(const RealDispatcher&) = delete;

    // The process-wide dispatcher the executables use; never destroyed.
    static RealDispatcher& process();

    std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) override;
    std::shared_ptr<DispatchQueue> makeConcurrentQueue(std::string label, int width) override;
    using Dispatcher::makeConcurrentQueue;
    DispatchQueue& mainQueue() override;
    const Clock& clock() const override;
    void runMain() override;
    void stopMain() override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const std::function<bool()>& ready, std::optional<AwakeTime> deadline) override;

    // Number of worker threads started so far (they are kept until shutdown). For tests.
    int workerThreadCountForTesting() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace zelvar::platform
