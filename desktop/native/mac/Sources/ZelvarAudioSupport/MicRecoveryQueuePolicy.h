// MicRecoveryQueuePolicy: the queue hop of a delayed microphone check. After the delay, on the
// deadline queue, it hops to the state queue and asks `shouldRun` there (where the engine's
// state lives); only when that says yes does it hop to the work queue and run `work`.
//
// The timer cannot be cancelled: `shouldRun` is the only way to drop a step that is no longer
// wanted. `schedule` may be called from any thread; `shouldRun` always runs on `stateQueue`
// and `work` always on `workQueue`. The queues are kept alive until the steps have run.
#pragma once

#include <functional>

#include "zelvar/platform/dispatch.h"

namespace zelvar::audio {

struct MicRecoveryQueuePolicy {
    // `afterSeconds` below zero, or not a number, counts as no delay.
    static void schedule(double afterSeconds, platform::DispatchQueue& stateQueue,
                         platform::DispatchQueue& deadlineQueue, platform::DispatchQueue& workQueue,
                         std::function<bool()> shouldRun, std::function<void()> work);
};

}  // namespace zelvar::audio
