// FinalizationCommitFence: arbitrates between the stop path's time-out and the mixdown's atomic
// publication of the mixed recording. Once the publication has started swapping files the
// time-out must wait; once the time-out has cancelled the commit the publication must not start.
//
// One fence is created per finalization and shared by two threads: the time-out calls
// `cancelBeforeCommit` from a timer thread while the mixdown calls `beginCommit` and
// `finishCommit` from the finalization task. Every transition is atomic under one mutex and no
// operation calls out while holding it.
//
//   open --cancelBeforeCommit--> cancelled          (final)
//   open --beginCommit--> swapping --finishCommit(true)--> published   (final)
//                                  --finishCommit(false)-> failed      (final)
//
// `cancelBeforeCommit` is refused (false) only while swapping.
#pragma once

#include <mutex>

namespace zelvar::audio {

class FinalizationCommitFence {
public:
    FinalizationCommitFence() = default;
    FinalizationCommitFence(const FinalizationCommitFence&) = delete;
    FinalizationCommitFence& operator=(const FinalizationCommitFence&) = delete;

    // The time-out may take effect: true before the swap (cancelling it) and after the swap has
    // ended either way; false while the swap is under way.
    bool cancelBeforeCommit();
    // The publication may start its swap: true only from the open state.
    bool beginCommit();
    // Ends a swap that `beginCommit` allowed; ignored in any other state.
    void finishCommit(bool succeeded);
    // The mixed file was swapped into place.
    bool hasPublishedCanonical();

private:
    enum class State { open, cancelled, swapping, published, failed };

    std::mutex lock_;
    State state_ = State::open;
};

}  // namespace zelvar::audio
