// Start-up as the engine drives it, on virtual time: the writer accepts at t=0, a 250 ms
// heartbeat on the state queue reports liveness, the coordinator's commands run through the
// executor, the microphone's HAL start goes through the microphone start coordinator with its
// own deadline, and giving up decides the terminal reason. Each scenario is checked as the
// ordered list of what happened when.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/CoreAudioStartupCoordinator.h"
#include "ZelvarAudioSupport/MicHALStartCoordinator.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::audio {
namespace {

using namespace std::chrono_literals;

// Describes how the simulated hardware behaves in one scenario. The builder methods return changed
// copies, so calls can be chained from a default Script() without altering the original: by
// default the microphone returns after 300 ms, the system start commits after 200 ms and neither
// source delivers frames.
struct Script {
    bool microphoneRequested = true;
    AudioInputTransport transport = AudioInputTransport::builtIn;
    // Delay from the physical start to its return; absent: the HAL call never returns.
    std::optional<std::int64_t> microphoneReturnsAfterMs = 300;
    // Delay from the system start command to the start being entered and committed; absent:
    // the tap start never commits.
    std::optional<std::int64_t> systemCommitsAfterMs = 200;
    // Delay from a committed start to the first accepted frames of that source; absent: never.
    std::optional<std::int64_t> microphoneFramesAfterMs;
    std::optional<std::int64_t> systemFramesAfterMs;

    Script withoutMicrophone() const { return with(&Script::microphoneRequested, false); }
    Script bluetooth() const { return with(&Script::transport, AudioInputTransport::bluetooth); }
    Script microphoneReturns(std::optional<std::int64_t> ms) const {
        return with(&Script::microphoneReturnsAfterMs, ms);
    }
    Script systemCommits(std::optional<std::int64_t> ms) const {
        return with(&Script::systemCommitsAfterMs, ms);
    }
    Script microphoneFrames(std::int64_t ms) const {
        return with(&Script::microphoneFramesAfterMs, std::optional(ms));
    }
    Script systemFrames(std::int64_t ms) const {
        return with(&Script::systemFramesAfterMs, std::optional(ms));
    }

private:
    // Field and Value are deduced separately, so the value may be of another type that the field
    // accepts on assignment, such as a plain number for an optional.
    template <class Field, class Value>
    Script with(Field Script::*field, Value value) const {
        Script copy = *this;
        copy.*field = value;
        return copy;
    }
};

// Plays the part of the engine around the coordinators. Their calls, the frame counters and the
// log are used on the state queue, so they need no locking; slow microphone work waits on its own
// queue and posts its return back to the state queue. One driver runs one script.
class StartupDriver {
public:
    explicit StartupDriver(Script script)
        : script_(script),
          state_(dispatcher_.makeSerialQueue("zelvarapp.recorder")),
          micWork_(dispatcher_.makeSerialQueue("zelvarapp.recorder.mic-work")),
          heartbeat_(*state_),
          startMs_(dispatcher_.clock().continuousMs()) {}

    std::vector<std::string> run(std::chrono::milliseconds span) {
        // Queued ahead of the heartbeat, so acceptance is handled at 0 ms. Without a microphone no
        // budget is passed and the coordinator keeps its own 5000 ms; a Bluetooth microphone
        // raises the limit to 10000 ms.
        state_->async([this] {
            const auto budget =
                script_.microphoneRequested
                    ? std::optional(
                          CoreAudioStartupBudgetPolicy::livenessDeadlineMs(script_.transport))
                    : std::nullopt;
            execute(startup_.writerAccepted(nowMs(), script_.microphoneRequested, budget));
        });
        heartbeat_.setEventHandler([this] {
            // Deadlines are noticed on heartbeat ticks alone. 5000 and 10000 are multiples of 250,
            // which is why the expected logs show these exact times. The frame counters matter
            // here only as zero or not zero.
            execute(startup_.livenessDeadlineFired(nowMs(), micFrames_ > 0, systemFrames_ > 0));
        });
        heartbeat_.schedule(250ms, 250ms);
        heartbeat_.resume();
        // All the queued work runs inside this call; nothing happens between the setup above and
        // this line.
        dispatcher_.fastForwardBy(span);
        heartbeat_.cancel();
        return log_;
    }

private:
    // Relative to the driver's creation, so logs start at 0 whatever the virtual clock shows.
    std::int64_t nowMs() const { return dispatcher_.clock().continuousMs() - startMs_; }
    void note(const std::string& what) { log_.push_back(std::to_string(nowMs()) + " " + what); }

    void execute(const CoreAudioStartupCommands& commands) {
        // The callbacks are passed by position: microphone, system, terminalize, bound. Two of
        // them have the same signature as the first, so swapping them would still compile.
        CoreAudioStartupCommandExecutor::execute(
            commands, [this] { startMicrophone(); },
            [this](bool revalidateRoute) { startSystem(revalidateRoute); },
            [this] { terminalize(); }, [this] { boundMicrophone(); });
    }

    void startMicrophone() {
        // The coordinator has to agree before the physical start is made; once it says no, neither
        // a deadline nor a HAL call may be set up.
        if (!startup_.microphonePhysicalStartBegan()) return;
        const auto request = micHAL_.begin("BuiltInMicrophoneDevice", 1, 0, nowMs(),
                                           MicHALStartBudgetPolicy::timeoutMs(script_.transport));
        note("startMicrophone deadline=" + std::to_string(request->deadlineMs));
        const auto generation = request->generation;
        // The deadline is an absolute time, so the current time is subtracted to get the delay.
        // The timer is not cancelled when the microphone returns: after a return at 300 ms it
        // still fires at 1200 ms, gets a disposition other than timedOut and logs nothing.
        state_->asyncAfter(std::chrono::milliseconds(request->deadlineMs - nowMs()),
                           [this, generation] {
                               const auto d = micHAL_.deadlineFired(generation, nowMs());
                               if (d.kind() == MicHALStartDeadlineDisposition::Kind::timedOut) {
                                   note("micHALStartTimedOut");
                               }
                           });
        if (!script_.microphoneReturnsAfterMs) return;  // the HAL call hangs
        // The delay stands for the blocking HAL call. Its completion then hops to the state queue,
        // because the coordinators are used there.
        micWork_->asyncAfter(
            std::chrono::milliseconds(*script_.microphoneReturnsAfterMs), [this, generation] {
                state_->async([this, generation] {
                    // The generation ties this return to its request. A return after the deadline,
                    // such as 6100 ms against 1200 ms, is not activated and therefore schedules no
                    // microphone frames.
                    const auto c =
                        micHAL_.completed(generation, std::string("BuiltInMicrophoneDevice"),
                                          MicHALStartResult::started);
                    const bool active =
                        c.kind() == MicHALStartCompletionDisposition::Kind::activate;
                    note(active ? "microphoneReturned" : "microphoneReturnedLate");
                    if (active && script_.microphoneFramesAfterMs) {
                        state_->asyncAfter(
                            std::chrono::milliseconds(*script_.microphoneFramesAfterMs),
                            [this] { micFrames_ += 160; });
                    }
                    // Reported for late returns as well. The coordinator holds the system start
                    // back while the physical start is running, so without this call the
                    // late-return cases would never get their system start at 6100 ms.
                    execute(startup_.microphonePhysicalStartCompleted(false));
                });
            });
    }

    void startSystem(bool revalidateRoute) {
        if (!startup_.acceptsSystemStartCommit()) return;
        note(std::string("startSystem revalidateRoute=") + (revalidateRoute ? "true" : "false"));
        // Counted on entry and not on commit, because terminalize() needs to know whether the
        // system was attempted. A tap start that never commits therefore ends as
        // no-audio-source-unavailable.
        ++systemStartEntered_;  // the tap's hardware work begins at once
        if (!script_.systemCommitsAfterMs) return;
        state_->asyncAfter(std::chrono::milliseconds(*script_.systemCommitsAfterMs), [this] {
            // Asked again because start-up may have been given up or stopped during the delay; a
            // commit that comes too late must not start the flow of frames.
            if (!startup_.acceptsSystemStartCommit()) {
                note("systemCommitDropped");
                return;
            }
            startup_.systemStartCompleted();
            note("systemCommitted");
            if (script_.systemFramesAfterMs) {
                state_->asyncAfter(std::chrono::milliseconds(*script_.systemFramesAfterMs),
                                   [this] { systemFrames_ += 480; });
            }
        });
    }

    void boundMicrophone() {
        // Remembered for terminalize(), which may run a whole budget later.
        microphoneBounded_ = true;
        note("boundMicrophoneUnavailable");
    }

    void terminalize() {
        // Bounding alone does not make start-up count as blocked. If the microphone is bounded at
        // 5000 ms but returns at 6100 ms, the system start is entered, the flag passed here
        // becomes false and the other reason is chosen.
        const auto reason = CoreAudioAggregateTerminalReasonPolicy::decide(
            systemStartEntered_, micFrames_, systemFrames_,
            microphoneBounded_ && systemStartEntered_ == 0);
        note(reason == CoreAudioAggregateTerminalReason::startupBlockedBeforeSystemAttempt
                 ? "terminalize startup-blocked-before-system-attempt"
                 : "terminalize no-audio-source-unavailable");
        // Both coordinators are stopped because the heartbeat keeps ticking until run() ends;
        // those ticks must produce no further commands.
        micHAL_.stop();
        startup_.stop();
    }

    Script script_;
    // Declared before the queues, the timer and `startMs_`, which are all initialised from it.
    platform::VirtualDispatcher dispatcher_;
    std::shared_ptr<platform::DispatchQueue> state_;
    std::shared_ptr<platform::DispatchQueue> micWork_;
    platform::TimerSource heartbeat_;
    std::int64_t startMs_;
    CoreAudioStartupCoordinator startup_{5000};
    MicHALStartCoordinator micHAL_{1200};
    std::int64_t micFrames_ = 0;
    std::int64_t systemFrames_ = 0;
    std::int64_t systemStartEntered_ = 0;
    bool microphoneBounded_ = false;
    std::vector<std::string> log_;
};

TEST(CoreAudioStartupSequenceTest, OrderedCommandsOnVirtualTime) {
    struct Case {
        const char* name;
        Script script;
        std::vector<std::string> expected;
    };
    // The expected list is the complete log, so an extra or missing event fails the case. For a
    // late microphone: bounded at 5000, returned at 6100, committed 200 ms later at 6300, and
    // given up at 10000, which is 5000 ms after the bounding and not after the system start. With
    // a commit delay of 100 ms and frames after 50 ms, a return at 6010 gives frames at 6160,
    // before the tick at 6250.
    const Case cases[] = {
        {"microphone, then system tap, both deliver",
         Script().microphoneFrames(100).systemFrames(50),
         {"0 startMicrophone deadline=1200", "300 microphoneReturned",
          "300 startSystem revalidateRoute=true", "500 systemCommitted"}},
        {"system audio alone proves the recording",
         Script().systemFrames(50),
         {"0 startMicrophone deadline=1200", "300 microphoneReturned",
          "300 startSystem revalidateRoute=true", "500 systemCommitted"}},
        {"no microphone requested, the tap never delivers",
         Script().withoutMicrophone(),
         {"0 startSystem revalidateRoute=true", "200 systemCommitted",
          "5000 terminalize no-audio-source-unavailable"}},
        {"microphone start hangs: bounded, then given up before any system attempt",
         Script().microphoneReturns(std::nullopt),
         {"0 startMicrophone deadline=1200", "1200 micHALStartTimedOut",
          "5000 boundMicrophoneUnavailable",
          "10000 terminalize startup-blocked-before-system-attempt"}},
        {"bounded microphone returns late: the system start follows and start-up is given up "
         "when the second budget, counted from the bounding, ends without a frame",
         Script().microphoneReturns(6100),
         {"0 startMicrophone deadline=1200", "1200 micHALStartTimedOut",
          "5000 boundMicrophoneUnavailable", "6100 microphoneReturnedLate",
          "6100 startSystem revalidateRoute=true", "6300 systemCommitted",
          "10000 terminalize no-audio-source-unavailable"}},
        {"bounded microphone returns late: the system tap delivers within the second budget",
         Script().microphoneReturns(6100).systemFrames(500),
         {"0 startMicrophone deadline=1200", "1200 micHALStartTimedOut",
          "5000 boundMicrophoneUnavailable", "6100 microphoneReturnedLate",
          "6100 startSystem revalidateRoute=true", "6300 systemCommitted"}},
        {"bounded microphone returns late, the system tap delivers before the next tick",
         Script().microphoneReturns(6010).systemCommits(100).systemFrames(50),
         {"0 startMicrophone deadline=1200", "1200 micHALStartTimedOut",
          "5000 boundMicrophoneUnavailable", "6010 microphoneReturnedLate",
          "6010 startSystem revalidateRoute=true", "6110 systemCommitted"}},
        {"bluetooth microphone hangs: longer budgets",
         Script().bluetooth().microphoneReturns(std::nullopt),
         {"0 startMicrophone deadline=8000", "8000 micHALStartTimedOut",
          "10000 boundMicrophoneUnavailable",
          "20000 terminalize startup-blocked-before-system-attempt"}},
        {"tap start never commits",
         Script().systemCommits(std::nullopt),
         {"0 startMicrophone deadline=1200", "300 microphoneReturned",
          "300 startSystem revalidateRoute=true", "5000 terminalize no-audio-source-unavailable"}},
    };
    for (const auto& c : cases) {
        StartupDriver driver(c.script);
        // 30 s is well past the last expected event at 20000 ms, so stray commands after giving up
        // would appear in the log.
        EXPECT_EQ(driver.run(30s), c.expected) << c.name;
    }
}

TEST(CoreAudioStartupCommandExecutorTest, RunsEachCommandInOrder) {
    std::vector<std::string> calls;
    // Clears the shared list first and returns a copy, so the calls of one run do not leak into
    // the next comparison.
    const auto run = [&](const CoreAudioStartupCommands& commands) {
        calls.clear();
        CoreAudioStartupCommandExecutor::execute(
            commands, [&] { calls.push_back("mic"); },
            [&](bool revalidate) {
                calls.push_back(revalidate ? "system(true)" : "system(false)");
            },
            [&] { calls.push_back("terminalize"); }, [&] { calls.push_back("bound"); });
        return calls;
    };
    EXPECT_TRUE(run({}).empty());
    // The order is deliberately unlike a real start-up, and startSystem appears twice with
    // different flags. An executor that grouped commands by kind, dropped repeats or lost the flag
    // would fail here.
    EXPECT_EQ(
        run({CoreAudioStartupCommand::boundMicrophoneUnavailable(),
             CoreAudioStartupCommand::startSystem(false),
             CoreAudioStartupCommand::startMicrophone(),
             CoreAudioStartupCommand::terminalizeUnprovenSources(),
             CoreAudioStartupCommand::startSystem(true)}),
        (std::vector<std::string>{"bound", "system(false)", "mic", "terminalize", "system(true)"}));
}

}  // namespace
}  // namespace zelvar::audio
