// The system tap's I/O callback runs on a real-time thread: it must allocate nothing and take no
// lock but the ingress's, the callback pool's and the rejection counter's. The state queue's
// posts are kept in storage reserved beforehand while the callback is counted, so what is
// counted is the engine's own work: admission, the copy into the pool and the work item it
// posts (which must fit inside the task without a heap block).
#include <gtest/gtest.h>

#include <vector>

#include "EngineFixture.h"
#include "RealtimeCounters.h"

namespace zelvar::audio {
namespace {

using platform::Duration;
using platform::Task;
using platform::audio::AudioFormat;
using platform::audio::AudioTimeStamp;
using platform::audio::CommonFormat;
using platform::audio::PCMBuffer;
using testing::currentThreadCounts;
using testing::resetCurrentThreadCounts;

// A serial queue that runs its work on an inner queue, except that while holding it keeps
// undelayed work in storage reserved beforehand.
class HoldingQueue final : public platform::DispatchQueue {
public:
    HoldingQueue(platform::Dispatcher& dispatcher, std::shared_ptr<platform::DispatchQueue> inner)
        : DispatchQueue(dispatcher, inner->label(), Kind::serial), inner_(std::move(inner)) {
        kept_.reserve(64);
    }
    bool postDelayed(Task work, Duration delay) override {
        if (holding_ && delay == Duration::zero() && kept_.size() < kept_.capacity()) {
            kept_.push_back(std::move(work));
            return true;
        }
        return forward(std::move(work), delay);
    }
    void hold() { holding_ = true; }
    void release() {
        holding_ = false;
        for (auto& work : kept_) forward(std::move(work), Duration::zero());
        kept_.clear();
    }

private:
    bool forward(Task work, Duration delay) {
        auto self = std::static_pointer_cast<HoldingQueue>(shared_from_this());
        return inner_->postDelayed(
            [self, work = std::move(work)]() mutable { self->runWork(work); }, delay);
    }

    std::shared_ptr<platform::DispatchQueue> inner_;
    std::vector<Task> kept_;
    bool holding_ = false;
};

// The virtual dispatcher, with the recorder's state queue made a holding queue.
class HoldingDispatcher final : public platform::Dispatcher {
public:
    explicit HoldingDispatcher(platform::VirtualDispatcher& inner) : inner_(inner) {}
    std::shared_ptr<platform::DispatchQueue> makeSerialQueue(std::string label) override {
        auto queue = inner_.makeSerialQueue(label);
        if (label != "zelvarapp.recorder") return queue;
        stateQueue = std::make_shared<HoldingQueue>(*this, std::move(queue));
        return stateQueue;
    }
    std::shared_ptr<platform::DispatchQueue> makeConcurrentQueue(std::string label,
                                                                 int width) override {
        return inner_.makeConcurrentQueue(std::move(label), width);
    }
    platform::DispatchQueue& mainQueue() override { return inner_.mainQueue(); }
    const platform::Clock& clock() const override { return inner_.clock(); }
    void runMain() override { inner_.runMain(); }
    void stopMain() override { inner_.stopMain(); }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const std::function<bool()>& ready,
                   std::optional<platform::AwakeTime> deadline) override {
        return inner_.waitUntil(lock, cv, ready, deadline);
    }

    std::shared_ptr<HoldingQueue> stateQueue;

private:
    platform::VirtualDispatcher& inner_;
};

class SystemAudioAdmissionRealtimeTest : public testing::EngineTest {
protected:
    static std::shared_ptr<PCMBuffer> tapBuffer(std::uint32_t frames) {
        auto b = PCMBuffer::make(*AudioFormat::make(CommonFormat::float32, 48000, 2, true), frames);
        b->setFrameLength(frames);
        std::fill_n(b->floatChannelData()[0], 2 * frames, 0.25f);
        return b;
    }

    HoldingDispatcher holding{dispatcher};
};

TEST_F(SystemAudioAdmissionRealtimeTest, TheCallbackAllocatesNothingAndTakesOnlyItsNamedLocks) {
    systemTapNeverStarts();
    recorder = SystemAudioRecorder::make(options(), driver, holding, lines.writer());
    start();
    const SystemAudioTapGeneration g{1};
    const auto registration = Access::registerCallbacks(
        *recorder, g,
        AudioFormat::make(CommonFormat::float32, 48000, 2, true)->streamDescription());
    auto admitted = tapBuffer(480);
    auto tooLong = tapBuffer(9000);
    AudioTimeStamp timestamp;
    timestamp.mHostTime = static_cast<std::uint64_t>(world->hostTimeMs()) * 1'000'000;
    timestamp.mFlags = platform::audio::kAudioTimeStampHostTimeValid;

    holding.stateQueue->hold();
    resetCurrentThreadCounts();
    Access::callback(*recorder, admitted->audioBufferList(), timestamp, g, registration);
    const auto accepted = currentThreadCounts();
    resetCurrentThreadCounts();
    Access::callback(*recorder, tooLong->audioBufferList(), timestamp, g, registration);
    const auto rejected = currentThreadCounts();
    holding.stateQueue->release();

    EXPECT_EQ(accepted.allocations, 0);
    EXPECT_EQ(rejected.allocations, 0);
    if (testing::countsMutexLocks()) {
        // Admission and the pool's pick of a slot.
        EXPECT_EQ(accepted.mutexLocks, 2);
        // Admission, the pick and the return of the slot, the permit's completion and the
        // rejection counter.
        EXPECT_EQ(rejected.mutexLocks, 5);
    }

    // What the callbacks posted did its work once released.
    dispatcher.runUntilIdle();
    EXPECT_EQ(Access::systemCounters(*recorder).acceptedBuffers, 1);
    EXPECT_EQ(Access::systemCounters(*recorder).conversionRejected, 1);
    EXPECT_EQ(lines.starting("system_audio_callback_copy_rejected count=1").size(), 1u);
    EXPECT_EQ(registration.pool->inUse(), 0);
}

}  // namespace
}  // namespace zelvar::audio
