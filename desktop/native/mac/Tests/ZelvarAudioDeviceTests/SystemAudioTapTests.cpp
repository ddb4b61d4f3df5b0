/*
 * Drives a system audio tap through its life in a simulated world and checks that every way out
 * gives back what it took. Preparing creates a process tap and an aggregate device, starting adds
 * an IO proc and runs the device, and stopping undoes it all. Tests make chosen system calls fail,
 * hang or run a hook, so that a stop can land in the middle of a start, and then read the world's
 * own resource counts. The callback buffer pool and the rejection counter are tested directly,
 * without a world.
 */
#include <gmock/gmock.h>

#include <thread>

#include "WorldFixture.h"
#include "ZelvarAudio/SystemAudioCallbackBufferPool.h"
#include "ZelvarAudio/SystemAudioTap.h"

namespace zelvar::audio {
namespace {

using namespace platform::audio;
using testing::WorldTest;

class SystemAudioTapTest : public WorldTest {
protected:
    std::shared_ptr<platform::DispatchQueue> queue =
        dispatcher.makeSerialQueue("zelvarapp.recorder.system-callback");
    // Turns the outcome of a start into text: an empty string means success, otherwise it is the
    // message of the CoreAudioError. Other exception types pass through and fail the test.
    std::string startError(
        SystemAudioTap& tap, std::function<bool()> gate = [] { return true; }) {
        try {
            tap.start(queue, gate, [this](const AudioBufferList* list, AudioTimeStamp) {
                cycles++;
                // A stereo float frame takes 8 bytes, so a buffer of 4096 bytes counts as 512
                // frames.
                frames += list->mBuffers[0].mDataByteSize / 8;
            });
        } catch (const CoreAudioError& error) {
            return error.message;
        }
        return "";
    }
    // Asks the world and not the tap, so a resource the tap has lost track of still shows up.
    void expectNothingLeft() {
        auto c = world->counts();
        EXPECT_EQ(c.processTaps, 0);
        EXPECT_EQ(c.aggregateDevices, 0);
        EXPECT_EQ(c.ioProcs, 0);
        EXPECT_EQ(c.runningIOProcs, 0);
    }
    int cycles = 0;
    std::int64_t frames = 0;
};

TEST_F(SystemAudioTapTest, PreparedTapDeliversTheOutputOnItsQueue) {
    SystemAudioTap tap(*world);
    EXPECT_EQ(startError(tap), "SystemAudioTap not prepared — call prepare() first");
    tap.prepare();
    // Preparing twice must not create a second pair of devices; the counts below stay at one.
    tap.prepare();
    EXPECT_EQ(world->counts().processTaps, 1);
    EXPECT_EQ(world->counts().aggregateDevices, 1);
    EXPECT_EQ(tap.boundOutputUID(), "speakers");
    ASSERT_TRUE(tap.tapStreamDescription());
    EXPECT_EQ(tap.tapStreamDescription()->sampleRate, 48000);
    EXPECT_EQ(tap.tapStreamDescription()->channelsPerFrame, 2u);
    EXPECT_EQ(startError(tap), "");
    EXPECT_EQ(startError(tap), "");  // a second start does nothing
    EXPECT_EQ(world->counts().ioProcs, 1);
    advanceMs(1000);
    // One second holds 93.75 cycles of 512 frames. 93 whole cycles make 47,616 frames, while a
    // 94th would pass 48,000.
    EXPECT_GE(frames, 47616);  // whole 512-frame cycles of one second
    EXPECT_LE(frames, 48000);
    tap.stop();
    expectNothingLeft();
    // Stopping a tap that is already stopped must be harmless.
    tap.stop();
}

TEST_F(SystemAudioTapTest, FailuresTearEverythingDown) {
    struct Case {
        const char* call;
        std::string expected;
    };
    // The number in the messages is the decimal form of the status injected below. The first two
    // calls fail inside prepare() and the last inside start, which is why the loop collects errors
    // from both.
    const Case cases[] = {
        {"AudioHardwareCreateProcessTap", "AudioHardwareCreateProcessTap failed: 1852797029"},
        {"AudioHardwareCreateAggregateDevice",
         "AudioHardwareCreateAggregateDevice failed: 1852797029"},
        {"AudioDeviceStart", "AudioDeviceStart failed: 1852797029"},
    };
    for (const auto& c : cases) {
        world->failCall({c.call, std::nullopt, std::nullopt}, kAudioHardwareIllegalOperationError);
        SystemAudioTap tap(*world);
        std::string error;
        try {
            tap.prepare();
            error = startError(tap);
        } catch (const CoreAudioError& e) {
            error = e.message;
        }
        EXPECT_EQ(error, c.expected);
        expectNothingLeft();
        EXPECT_FALSE(tap.tapStreamDescription());
    }
    // Naming the property limits the failure to reading the tap's format, so prepare() breaks off
    // at that read and must still clean up.
    world->failCall({"AudioObjectGetPropertyData", kAudioTapPropertyFormat, std::nullopt}, -50);
    SystemAudioTap tap(*world);
    EXPECT_THROW(tap.prepare(), CoreAudioError);
    expectNothingLeft();
}

TEST_F(SystemAudioTapTest, RefusingGateLeavesNothingBehind) {
    SystemAudioTap tap(*world);
    tap.prepare();
    // A refusing gate undoes the preparation as well, not just the start, so the tap has to be
    // prepared again before its next start.
    EXPECT_EQ(startError(tap, [] { return false; }),
              "SystemAudioTap start cancelled before AudioDeviceStart");
    expectNothingLeft();
    // Back to idle: a new prepare works as on a new tap.
    tap.prepare();
    EXPECT_EQ(startError(tap), "");
    tap.stop();
    expectNothingLeft();
}

TEST_F(SystemAudioTapTest, StopDuringDeviceStartMakesTheStartTearDown) {
    SystemAudioTap tap(*world);
    tap.prepare();
    // The hook runs inside the system call, so the stop arrives on the starting thread while start
    // is still on the stack.
    world->onCall("AudioDeviceStart", [&] { tap.stop(); });
    EXPECT_EQ(startError(tap), "SystemAudioTap start cancelled");
    expectNothingLeft();
    // Time moves on after the cancelled start to show that no late callback is delivered.
    advanceMs(100);
    EXPECT_EQ(cycles, 0);
}

TEST_F(SystemAudioTapTest, StopFromAnotherThreadWhileTheDeviceStartHangs) {
    SystemAudioTap tap(*world);
    tap.prepare();
    world->hangCall("AudioDeviceStart");
    std::string error = "(running)";
    std::thread starter([&] { error = startError(tap); });
    // Without this wait the stop could come before the start, which would then report an
    // unprepared tap instead of a cancelled start.
    world->waitUntilHung("AudioDeviceStart");
    tap.stop();  // returns at once: the start in flight owns the teardown
    // The process tap still exists although stop() has returned; it goes away once the hanging
    // call is released and start sees the cancellation.
    EXPECT_EQ(world->counts().processTaps, 1);
    world->releaseCall("AudioDeviceStart");
    // The starter thread writes the error text, so it is read only after the join.
    starter.join();
    EXPECT_EQ(error, "SystemAudioTap start cancelled");
    expectNothingLeft();
}

TEST_F(SystemAudioTapTest, StopDuringProcCreation) {
    SystemAudioTap tap(*world);
    tap.prepare();
    // The stop arrives while the proc is being created, so start has to notice it afterwards and
    // remove the new proc too.
    world->onCall("AudioDeviceCreateIOProcIDWithBlock", [&] { tap.stop(); });
    EXPECT_EQ(startError(tap), "SystemAudioTap start cancelled");
    expectNothingLeft();
}

TEST_F(SystemAudioTapTest, FailedProcCreationKeepsThePreparedTapUnlessStopped) {
    SystemAudioTap tap(*world);
    tap.prepare();
    // An injected failure is used up by one call, which lets the second start below succeed. That
    // start needs no new prepare(), because this failure leaves the prepared devices in place.
    world->failCall({"AudioDeviceCreateIOProcIDWithBlock", std::nullopt, std::nullopt}, -50);
    EXPECT_EQ(startError(tap), "AudioDeviceCreateIOProcIDWithBlock failed: -50");
    EXPECT_EQ(world->counts().processTaps, 1);
    EXPECT_EQ(startError(tap), "");
    tap.stop();
    expectNothingLeft();

    SystemAudioTap second(*world);
    second.prepare();
    world->failCall({"AudioDeviceCreateIOProcIDWithBlock", std::nullopt, std::nullopt}, -50);
    // With a failure and a stop in the same call, the failure is what gets reported, but the stop
    // still decides that the prepared devices are torn down.
    world->onCall("AudioDeviceCreateIOProcIDWithBlock", [&] { second.stop(); });
    EXPECT_EQ(startError(second), "AudioDeviceCreateIOProcIDWithBlock failed: -50");
    expectNothingLeft();
}

TEST_F(SystemAudioTapTest, StopBetweenPrepareAndStart) {
    SystemAudioTap tap(*world);
    tap.prepare();
    // Stopping a tap that never started releases its devices and makes it unprepared again.
    tap.stop();
    EXPECT_EQ(startError(tap), "SystemAudioTap not prepared — call prepare() first");
    expectNothingLeft();
}

TEST_F(SystemAudioTapTest, TapFallsSilentWhenItsOutputDiesAndStillTearsDown) {
    SystemAudioTap tap(*world);
    tap.prepare();
    // The test takes the aggregate's id from its creation record in the journal. Zero is no valid
    // object id, so it marks a record that was not found.
    AudioObjectID aggregate = 0;
    for (const auto& line : journal.lines())
        if (line["kind"] == "audio-aggregate-created") aggregate = line["id"].get<AudioObjectID>();
    ASSERT_NE(aggregate, 0u);
    auto queue2 = dispatcher.makeSerialQueue("listener");
    int aliveChanges = 0;
    // The block is kept in a variable because the removal further down has to pass the same one.
    auto block = makeListenerBlock(
        [&](std::uint32_t, const AudioObjectPropertyAddress*) { aliveChanges++; });
    AudioObjectPropertyAddress alive{kAudioDevicePropertyDeviceIsAlive,
                                     kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(world->addPropertyListenerBlock(aggregate, alive, queue2, block), 0);
    EXPECT_EQ(startError(tap), "");
    advanceMs(100);
    // The count is taken just before the device dies, so any cycle delivered afterwards breaks the
    // equality below.
    int before = cycles;
    EXPECT_GT(before, 0);
    world->killDevice("speakers");
    advanceMs(100);
    EXPECT_EQ(cycles, before);
    EXPECT_EQ(aliveChanges, 1);
    world->removePropertyListenerBlock(aggregate, alive, queue2, block);
    tap.stop();
    expectNothingLeft();
}

TEST_F(SystemAudioTapTest, DestroyedTapReleasesEverything) {
    {
        // The scope ends with the tap still running, so the destructor alone must do the teardown.
        SystemAudioTap tap(*world);
        tap.prepare();
        EXPECT_EQ(startError(tap), "");
    }
    expectNothingLeft();
}

// --- Pool -------------------------------------------------------------------------------------

struct Source {
    // Builds a buffer list with one single-channel buffer for each size, given in bytes. Buffer b
    // is filled with b + 1, so a copied sample tells which channel it came from.
    explicit Source(std::vector<std::uint32_t> sizes)
        : storage(audioBufferListByteSize(static_cast<std::uint32_t>(sizes.size()))) {
        auto* l = list();
        l->mNumberBuffers = static_cast<std::uint32_t>(sizes.size());
        for (std::size_t b = 0; b < sizes.size(); ++b) {
            // The extra element covers sizes that are no multiple of 4: 4098 bytes get 1025
            // floats, or 4100 bytes. When the outer vector grows, the inner vectors are moved and
            // keep their storage, so pointers already placed in the list stay valid.
            data.emplace_back(sizes[b] / 4 + 1, static_cast<float>(b + 1));
            l->mBuffers[b] = {1, sizes[b], data.back().data()};
        }
    }
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage.data()); }
    std::vector<std::byte> storage;
    std::vector<std::vector<float>> data;
};

TEST(SystemAudioCallbackBufferPoolTest, CreationChecks) {
    auto stereo = *AudioFormat::make(CommonFormat::float32, 48000, 2, false);
    EXPECT_EQ(SystemAudioCallbackBufferPool::make(stereo, 0, 8192), nullptr);
    EXPECT_EQ(SystemAudioCallbackBufferPool::make(stereo, 8, 0), nullptr);
    auto pool = SystemAudioCallbackBufferPool::make(stereo, 8, 8192);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->slotCount(), 8u);
}

TEST(SystemAudioCallbackBufferPoolTest, RejectsAudioThatDoesNotFitAndFreesTheSlot) {
    auto stereo = *AudioFormat::make(CommonFormat::float32, 48000, 2, false);
    auto pool = SystemAudioCallbackBufferPool::make(stereo, 2, 8192);
    struct Case {
        const char* what;
        std::vector<std::uint32_t> sizes;
    };
    // The format has a separate buffer for each channel, so a frame takes 4 bytes in each. The
    // fourth case needs 32,772 bytes where 8192 frames allow 32,768.
    const Case cases[] = {
        {"channels differ in size", {4096, 2048}},
        {"not a whole frame", {4098, 4098}},
        {"shorter than a frame", {2, 2}},
        {"longer than 8192 frames", {8193 * 4, 8193 * 4}},
        {"one buffer for two", {4096}},
    };
    std::int64_t rejected = 0;
    // There are five bad inputs but only two slots. If a rejection kept its slot, the pool would
    // run dry after two, and the later cases would return null without raising the counter.
    for (const auto& c : cases) {
        Source source(c.sizes);
        EXPECT_EQ(pool->copyFromCallback(source.list(), {}), nullptr) << c.what;
        EXPECT_EQ(pool->copyRejected(), ++rejected) << c.what;
        EXPECT_EQ(pool->inUse(), 0) << c.what;
    }
    Source good({4096, 4096});
    AudioTimeStamp stamp;
    stamp.mSampleTime = 512;
    auto* slot = pool->copyFromCallback(good.list(), stamp);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->buffer().frameLength(), 1024u);
    // 4096 bytes hold 1024 samples, so index 1023 is the last one, and the second channel was
    // filled with 2.
    EXPECT_EQ(slot->buffer().floatChannelData()[1][1023], 2.0f);
    EXPECT_EQ(slot->timestamp().mSampleTime, 512);
    pool->releaseSlot(slot);
    // A second release of the same slot is ignored; the count must not drop below zero.
    pool->releaseSlot(slot);
    EXPECT_EQ(pool->inUse(), 0);
}

TEST(SystemAudioCallbackBufferPoolTest, ExhaustedPoolChangesNoCounter) {
    auto mono = *AudioFormat::make(CommonFormat::float32, 16000, 1, false);
    auto pool = SystemAudioCallbackBufferPool::make(mono, 2, 1024);
    // 400 bytes are 100 frames, well within the 1024 allowed, so the refusal below can only come
    // from the lack of a free slot.
    Source source({400});
    auto* a = pool->copyFromCallback(source.list(), {});
    auto* b = pool->copyFromCallback(source.list(), {});
    ASSERT_TRUE(a && b && a != b);
    EXPECT_EQ(pool->copyFromCallback(source.list(), {}), nullptr);
    // Running out of slots also returns null, but it is not counted as a rejection, so the counter
    // tells the two causes apart.
    EXPECT_EQ(pool->copyRejected(), 0);
    EXPECT_EQ(pool->inUse(), 2);
    EXPECT_EQ(pool->maximumObservedInUse(), 2);
    pool->releaseSlot(a);
    // Only this slot is free again, so the next copy must reuse it.
    EXPECT_EQ(pool->copyFromCallback(source.list(), {}), a);
}

TEST(CoalescedSystemCallbackRejectionsTest, OneReportPerBurst) {
    CoalescedSystemCallbackRejections rejections;
    // Only the first rejection since the last takePending() returns true, which lets a caller
    // report once for a whole burst.
    EXPECT_TRUE(rejections.record());
    EXPECT_FALSE(rejections.record());
    EXPECT_FALSE(rejections.record());
    // Taking returns the size of the burst and resets it, so the next record counts as a first one
    // again.
    EXPECT_EQ(rejections.takePending(), 3);
    EXPECT_TRUE(rejections.record());
    EXPECT_EQ(rejections.takePending(), 1);
    // The maximum survives the reset: it stays at 3 although the last burst had only one.
    EXPECT_EQ(rejections.maximumPendingCount(), 3);
}

}  // namespace
}  // namespace zelvar::audio
