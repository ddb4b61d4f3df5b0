// CoreAudioHALStartSerializer: runs every Core Audio HAL start and stop work item of both capture
// sources one at a time on its own serial queue ("zelvarapp.core-audio-hal-start"), entered by a
// synchronous dispatch from the caller's work queue, so HAL start and stop work never overlaps.
//
// HAL calls can block for a long time or never return. When the engine gives up on a work item
// that is still running (its own deadline passed) it calls `invalidate()`:
// - new work is refused at once (`perform` throws CoreAudioHALStartSerializerError);
// - work that was queued behind the stuck item throws the same error when its turn comes and
//   does not run;
// - once the last of the work items that were in flight at the invalidation has left, the
//   serializer heals: it accepts work again and calls the healed handler once, on the thread of
//   the `perform` that left last, outside the lock;
// - invalidation while nothing is in flight seals it: it refuses work for good and never heals.
//
// Threads: `perform` may be called from any thread except work running on the serializer's own
// queue. The lock is never held while work, `beforeQueueAdmission` or the healed handler runs.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "zelvar/platform/dispatch.h"

namespace zelvar::audio {

class CoreAudioHALStartSerializerError : public std::exception {
public:
    enum class Code { invalidated };

    static CoreAudioHALStartSerializerError invalidated() {
        return CoreAudioHALStartSerializerError(Code::invalidated);
    }

    Code code() const { return code_; }
    const char* what() const noexcept override { return "Core Audio HAL start gate invalidated"; }
    bool operator==(const CoreAudioHALStartSerializerError& other) const {
        return code_ == other.code_;
    }

private:
    explicit CoreAudioHALStartSerializerError(Code code) : code_(code) {}
    Code code_;
};

class CoreAudioHALStartSerializer {
public:
    static constexpr const char* queueLabel = "zelvarapp.core-audio-hal-start";

    // `beforeQueueAdmission` is called on the caller's thread before each work item queues.
    explicit CoreAudioHALStartSerializer(platform::Dispatcher& dispatcher,
                                         std::function<void()> onHealed = {},
                                         std::function<void()> beforeQueueAdmission = {});
    CoreAudioHALStartSerializer(const CoreAudioHALStartSerializer&) = delete;
    CoreAudioHALStartSerializer& operator=(const CoreAudioHALStartSerializer&) = delete;

    bool isInvalidated();
    // Replaces the healed handler; the one installed when the serializer heals is called.
    void setHealedHandler(std::function<void()> handler);
    void invalidate();

    // Runs `work` on the serial queue and waits for it. Returns its result or rethrows its
    // exception; throws CoreAudioHALStartSerializerError when refused or dropped.
    template <class F>
    std::invoke_result_t<F&> perform(F&& work);

private:
    class Admission {
    public:
        Admission(CoreAudioHALStartSerializer& owner, std::int64_t token)
            : owner_(owner), token_(token) {}
        ~Admission() { owner_.leave(token_); }
        Admission(const Admission&) = delete;
        Admission& operator=(const Admission&) = delete;

    private:
        CoreAudioHALStartSerializer& owner_;
        std::int64_t token_;
    };

    // Takes a token; throws when invalidated.
    std::int64_t admit();
    void leave(std::int64_t token);
    void beforeQueue();

    std::shared_ptr<platform::DispatchQueue> queue_;
    std::mutex stateLock_;
    const std::function<void()> beforeQueueAdmission_;
    std::function<void()> onHealed_;
    bool invalidated_ = false;
    std::int64_t nextToken_ = 0;
    std::set<std::int64_t> inFlight_;
    std::set<std::int64_t> blocking_;
    bool sealed_ = false;
};

template <class F>
std::invoke_result_t<F&> CoreAudioHALStartSerializer::perform(F&& work) {
    using R = std::invoke_result_t<F&>;
    Admission admission(*this, admit());
    beforeQueue();
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    queue_->sync([&] {
        if (isInvalidated()) {
            error = std::make_exception_ptr(CoreAudioHALStartSerializerError::invalidated());
            return;
        }
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                result = true;
            } else {
                result.emplace(work());
            }
        } catch (...) {
            error = std::current_exception();
        }
    });
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace zelvar::audio
