/*
 * Checks a serializer that runs start work on its own queue and hands the result or exception back
 * to the caller of perform(). Its state depends on when invalidate() is called: with no work in
 * flight it refuses all later work, while during work it heals once that work leaves and then
 * accepts work again. The tests count calls of the admission hook and the healed handler to tell
 * these paths apart.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ZelvarAudioSupport/CoreAudioHALStartSerializer.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::audio {
namespace {

// True only for the invalidated error; a different serializer error gives false and other
// exception types pass through. `ran` is reported separately, so a caller can also check that the
// refused work was not executed.
bool refused(CoreAudioHALStartSerializer& serializer, bool& ran) {
    try {
        serializer.perform([&] { ran = true; });
    } catch (const CoreAudioHALStartSerializerError& e) {
        return e == CoreAudioHALStartSerializerError::invalidated();
    }
    return false;
}

TEST(CoreAudioHALStartSerializerTest, RunsWorkOnItsOwnQueueAndReturnsItsResult) {
    platform::VirtualDispatcher dispatcher;
    int admissions = 0;
    CoreAudioHALStartSerializer serializer(dispatcher, {}, [&] { ++admissions; });
    std::string queueLabel;
    // perform() blocks until the work is done: the value and the label written inside the lambda
    // are read right after it, without the test advancing the dispatcher.
    const int value = serializer.perform([&] {
        queueLabel = platform::DispatchQueue::current()->label();
        return 42;
    });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(queueLabel, "zelvarapp.core-audio-hal-start");
    bool ran = false;
    serializer.perform([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(admissions, 2);
    EXPECT_FALSE(serializer.isInvalidated());
}

TEST(CoreAudioHALStartSerializerTest, ThrowingWorkPropagatesAndStillLeaves) {
    platform::VirtualDispatcher dispatcher;
    int healed = 0;
    CoreAudioHALStartSerializer serializer(dispatcher, [&] { ++healed; });
    // The lambda needs `-> int` because its body has no return statement and would otherwise be
    // deduced as void.
    EXPECT_THROW(serializer.perform([]() -> int { throw std::runtime_error("unit start failed"); }),
                 std::runtime_error);
    // Nothing is left in flight: invalidating now seals the serializer for good.
    serializer.invalidate();
    EXPECT_TRUE(serializer.isInvalidated());
    // Repeated to show that a refused call does not reset the invalidated state.
    for (int i = 0; i < 3; ++i) {
        bool ran = false;
        EXPECT_TRUE(refused(serializer, ran));
        EXPECT_FALSE(ran);
    }
    EXPECT_TRUE(serializer.isInvalidated());
    EXPECT_EQ(healed, 0);
}

TEST(CoreAudioHALStartSerializerTest, InvalidationDuringWorkHealsWhenItLeaves) {
    platform::VirtualDispatcher dispatcher;
    int healed = 0;
    int admissions = 0;
    CoreAudioHALStartSerializer serializer(
        dispatcher, [&] { ++healed; }, [&] { ++admissions; });
    // The work itself gives up on its own call (as the engine's deadline would) while in flight.
    const int value = serializer.perform([&] {
        // Called while perform() is still on the stack, so the invalidated state is visible
        // immediately but healing has to wait until this lambda has returned.
        serializer.invalidate();
        EXPECT_TRUE(serializer.isInvalidated());
        EXPECT_EQ(healed, 0);
        return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(healed, 1);
    EXPECT_FALSE(serializer.isInvalidated());
    EXPECT_EQ(serializer.perform([] { return 8; }), 8);
    // A normal run after healing must not call the handler again.
    EXPECT_EQ(healed, 1);
    EXPECT_EQ(admissions, 2);
}

TEST(CoreAudioHALStartSerializerTest, RefusedWorkSkipsTheAdmissionHook) {
    platform::VirtualDispatcher dispatcher;
    int admissions = 0;
    CoreAudioHALStartSerializer serializer(dispatcher, {}, [&] { ++admissions; });
    serializer.invalidate();
    bool ran = false;
    EXPECT_TRUE(refused(serializer, ran));
    // The invalidation check comes before the hook, so the hook counts admitted work and not
    // attempts.
    EXPECT_EQ(admissions, 0);
}

TEST(CoreAudioHALStartSerializerTest, TheHandlerCurrentAtHealingIsCalled) {
    platform::VirtualDispatcher dispatcher;
    std::string calls;
    CoreAudioHALStartSerializer serializer(dispatcher, [&] { calls += "first;"; });
    serializer.setHealedHandler([&] { calls += "second;"; });
    serializer.perform([&] {
        serializer.invalidate();
        // Replaced while the work is in flight and after the invalidation. The expected "third;"
        // shows that the handler is looked up when healing happens, not when the work was admitted
        // or invalidated.
        serializer.setHealedHandler([&] { calls += "third;"; });
    });
    EXPECT_EQ(calls, "third;");
}

}  // namespace
}  // namespace zelvar::audio
