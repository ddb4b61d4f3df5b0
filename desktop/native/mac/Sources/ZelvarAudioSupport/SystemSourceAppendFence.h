// SystemSourceAppendFence: records, once, why the system-audio source stopped appending (the
// first failure wins) and, once, that its writer input was marked finished. A plain value the
// engine keeps for the whole recording and changes only on its state queue.
#pragma once

#include <optional>

#include "ZelvarAudioSupport/RecorderLifecyclePolicy.h"

namespace zelvar::audio {

class SystemSourceAppendFence {
public:
    SystemSourceAppendFence() = default;

    // True when this is the first failure; later ones keep the first reason and return false.
    bool claimSourceFailure(SystemSourceAppendFailureSignal signal);
    // True the first time only: the writer input is marked finished once.
    bool claimWriterInputFinish();

    bool isFenced() const { return reason_.has_value(); }
    std::optional<SystemSourceAppendFailureSignal> reason() const { return reason_; }
    bool isWriterInputFinished() const { return isWriterInputFinished_; }

    bool operator==(const SystemSourceAppendFence&) const = default;

private:
    std::optional<SystemSourceAppendFailureSignal> reason_;
    bool isWriterInputFinished_ = false;
};

}  // namespace zelvar::audio
