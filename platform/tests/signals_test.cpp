// Signal sources read through signalfd, and children that start with a clean signal state.
// Tests that block signals and install readers run in a child process of their own (death-test
// machinery re-executes the binary), so the signal state of the test runner is left alone.
#include "zelvar/platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "zelvar/platform/real_dispatcher.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::platform {
namespace {

using namespace std::chrono_literals;

class SignalSourceTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit codes of the child say which step went wrong.
TEST_F(SignalSourceTest, HandlersRunOnTheirQueuesForSignalsSentToTheProcess) {
    EXPECT_EXIT(
        {
            if (!blockSignalsInProcess({SIGUSR1, SIGUSR2, SIGTERM})) {
                _exit(10);
            }
            RealDispatcher dispatcher;
            auto queue = dispatcher.makeSerialQueue("signals");
            std::atomic<int> usr2{0};
            std::atomic<bool> usr2OnQueue{false};
            int term = 0;
            SignalSource usr2Source(SIGUSR2, *queue);
            usr2Source.setEventHandler([&] {
                usr2OnQueue = queue->isCurrent();
                usr2.fetch_add(1);
            });
            SignalSource termSource(SIGTERM, dispatcher.mainQueue());
            termSource.setEventHandler([&] {
                ++term;
                dispatcher.stopMain();
            });
            if (!usr2Source.resume() || !termSource.resume()) {
                _exit(11);
            }
            // SIGUSR1 has no source: blocked and never read, it must not kill the process.
            kill(getpid(), SIGUSR1);
            kill(getpid(), SIGUSR2);
            // Wait for the first delivery before sending the stop signal, so both are seen.
            for (int i = 0; i < 30000 && usr2.load() == 0; ++i) {
                usleep(1000);
            }
            kill(getpid(), SIGTERM);
            dispatcher.runMain();
            if (term != 1) {
                _exit(12);
            }
            if (usr2.load() != 1 || !usr2OnQueue) {
                _exit(13);
            }
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SignalSourceTest, CancelledSourceStopsRunningItsHandler) {
    EXPECT_EXIT(
        {
            if (!blockSignalsInProcess({SIGUSR1})) {
                _exit(10);
            }
            RealDispatcher dispatcher;
            auto queue = dispatcher.makeSerialQueue("signals");
            std::atomic<int> cancelledRuns{0};
            std::atomic<int> liveRuns{0};
            SignalSource cancelled(SIGUSR1, *queue);
            cancelled.setEventHandler([&] { cancelledRuns.fetch_add(1); });
            SignalSource live(SIGUSR1, *queue);
            live.setEventHandler([&] { liveRuns.fetch_add(1); });
            if (!cancelled.resume() || !live.resume()) {
                _exit(11);
            }
            cancelled.cancel();
            kill(getpid(), SIGUSR1);
            for (int i = 0; i < 30000 && liveRuns.load() == 0; ++i) {
                usleep(1000);
            }
            // The live handler ran; the cancelled one had its chance on the same queue first.
            queue->sync([] {});
            _exit(liveRuns.load() == 1 && cancelledRuns.load() == 0 ? 0 : 12);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SignalSourceTest, SignalsReachAVirtualQueueAndRunWhenTheTestDrivesIt) {
    EXPECT_EXIT(
        {
            if (!blockSignalsInProcess({SIGINT})) {
                _exit(10);
            }
            VirtualDispatcher dispatcher;
            int runs = 0;
            SignalSource source(SIGINT, dispatcher.mainQueue());
            source.setEventHandler([&] { ++runs; });
            if (!source.resume()) {
                _exit(11);
            }
            kill(getpid(), SIGINT);
            for (int i = 0; i < 30000 && dispatcher.pendingTaskCount() == 0; ++i) {
                usleep(1000);
            }
            if (runs != 0) {
                _exit(12);  // nothing runs until the test drives the dispatcher
            }
            dispatcher.runUntilIdle();
            _exit(runs == 1 ? 0 : 13);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SignalSourceTest, ResumeRefusesASignalThatIsNotBlocked) {
    EXPECT_EXIT(
        {
            RealDispatcher dispatcher;
            SignalSource source(SIGUSR1, dispatcher.mainQueue());
            auto result = source.resume();
            if (result || result.error().code != EINVAL ||
                result.error().domain != domains::kPOSIX) {
                _exit(12);
            }
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Runs `cat /proc/self/status` through spawnChild and returns the value of `field`.
std::string childStatusField(const std::string& field) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    auto pid = spawnChild({.path = "cat",
                           .arguments = {"cat", "/proc/self/status"},
                           .descriptors = {{STDOUT_FILENO, fds[1]}}});
    close(fds[1]);
    if (!pid) {
        close(fds[0]);
        return "spawn failed: " + pid.error().description;
    }
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(*pid, &status, 0);
    const auto at = output.find(field + ":");
    if (at == std::string::npos) {
        return "missing " + field;
    }
    const auto begin = output.find_first_not_of(" \t", at + field.size() + 1);
    return output.substr(begin, output.find('\n', begin) - begin);
}

TEST(SpawnChildTest, ChildStartsWithNoBlockedOrIgnoredSignals) {
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    struct sigaction ignore {};
    struct sigaction previousAction {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previousAction), 0);

    const std::string blockedInChild = childStatusField("SigBlk");
    const std::string ignoredInChild = childStatusField("SigIgn");

    sigaction(SIGUSR2, &previousAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    // The C library keeps two real-time signals (32 and 33) for itself; they are outside what
    // a program may block or reset, so only the others are checked.
    auto visible = [](const std::string& hex) {
        const std::uint64_t bits = std::stoull(hex, nullptr, 16);
        return bits & ~((std::uint64_t{1} << 31) | (std::uint64_t{1} << 32));
    };
    EXPECT_EQ(visible(blockedInChild), 0u) << blockedInChild;
    EXPECT_EQ(visible(ignoredInChild), 0u) << ignoredInChild;
}

TEST(SpawnChildTest, ReportsAMissingExecutable) {
    auto pid = spawnChild({.path = "/nonexistent/zelvar-no-such-tool"});
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().domain, domains::kPOSIX);
    EXPECT_EQ(pid.error().code, ENOENT);
}

TEST(SpawnChildTest, PassesArgumentsAndEnvironment) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto pid = spawnChild(
        {.path = "/bin/sh",
         .arguments = {"sh", "-c", "printf '%s|%s' \"$1\" \"$ZELVAR_PROBE\"", "sh", "two words"},
         .environment = std::vector<std::string>{"ZELVAR_PROBE=set"},
         .descriptors = {{STDOUT_FILENO, fds[1]}}});
    close(fds[1]);
    ASSERT_TRUE(pid) << pid.error().description;
    std::string output;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(output, "two words|set");
}

}  // namespace
}  // namespace zelvar::platform
