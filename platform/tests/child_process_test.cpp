/*
 * Tests ChildProcess against real programs, with the test thread running the dispatcher's main
 * queue itself. Callbacks store their result and call stopMain(), which lets runUntil() check its
 * condition again.
 */
#include "zelvar/platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <optional>
#include <string>

#include "zelvar/platform/real_dispatcher.h"

using namespace zelvar::platform;
using namespace std::chrono_literals;

namespace {

// Runs the main queue until `done()` holds when woken, or a minute passed.
bool runUntil(RealDispatcher& dispatcher, const std::function<bool()>& done) {
    // Shared with the timer's closure, which can still be pending after this function has
    // returned.
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    dispatcher.mainQueue().asyncAfter(60s, [&dispatcher, timedOut] {
        *timedOut = true;
        dispatcher.stopMain();
    });
    while (!done() && !*timedOut) dispatcher.runMain();
    // Asked again instead of returning the timeout flag, so a condition met at the last moment
    // still counts.
    return done();
}

// Launches `program` with no arguments; its end is stored in `ended` and stops the main queue.
auto launchRecordingEnd(RealDispatcher& dispatcher, const char* program,
                        std::optional<ProcessTermination>& ended) {
    // The callback refers to the dispatcher and `ended`, so both must outlive the callback.
    return ChildProcess::launch({program, {}}, dispatcher.mainQueue(),
                                [&dispatcher, &ended](ProcessTermination t) {
                                    ended = t;
                                    dispatcher.stopMain();
                                });
}

TEST(ChildProcess, EchoesThroughItsPipesAndReportsItsEnd) {
    RealDispatcher dispatcher;
    std::optional<ProcessTermination> ended;
    auto child = launchRecordingEnd(dispatcher, "/bin/cat", ended);
    ASSERT_TRUE(child.has_value()) << child.error().description;
    std::string echoed;
    int ends = 0;
    ReadabilitySource output((*child)->takeStandardOutput(), dispatcher.mainQueue());
    output.setEventHandler([&](std::string bytes) {
        // Empty bytes mark the end of the output. Counting them lets the test require exactly one
        // such report.
        if (bytes.empty()) ++ends;
        // A pipe may deliver the text in several pieces, so they are joined and compared as a
        // whole.
        echoed += bytes;
        dispatcher.stopMain();
    });
    ASSERT_TRUE(output.resume().has_value());
    // The descriptor was handed over by the first call, so a second one has nothing to give.
    EXPECT_EQ((*child)->takeStandardOutput(), -1);
    ASSERT_TRUE((*child)->standardInput()->writeAll("hello\n"));
    ASSERT_TRUE(runUntil(dispatcher, [&] { return echoed == "hello\n"; }));
    (*child)->closeStandardInput();
    EXPECT_EQ((*child)->standardInput(), nullptr);
    // The end of the process and the end of its output can arrive in either order, so both are
    // awaited.
    ASSERT_TRUE(runUntil(dispatcher, [&] { return ended.has_value() && ends == 1; }));
    EXPECT_EQ(ended->reason, ProcessTermination::Reason::exit);
    EXPECT_EQ(ended->status, 0);
    EXPECT_FALSE((*child)->isRunning());
}

TEST(ChildProcess, TerminatedChildReportsTheSignal) {
    RealDispatcher dispatcher;
    std::optional<ProcessTermination> ended;
    auto child = launchRecordingEnd(dispatcher, "/bin/cat", ended);
    ASSERT_TRUE(child.has_value());
    // With its input still open, cat keeps waiting for data and cannot end before the signal.
    EXPECT_TRUE((*child)->isRunning());
    (*child)->terminate();
    ASSERT_TRUE(runUntil(dispatcher, [&] { return ended.has_value(); }));
    EXPECT_EQ(ended->reason, ProcessTermination::Reason::uncaughtSignal);
    EXPECT_EQ(ended->status, SIGTERM);
    (*child)->terminate();  // reaped: nothing is signalled
}

TEST(ChildProcess, WritingToAChildThatEndedFailsWithoutKillingUs) {
    RealDispatcher dispatcher;
    std::optional<ProcessTermination> ended;
    auto child = launchRecordingEnd(dispatcher, "/bin/false", ended);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(runUntil(dispatcher, [&] { return ended.has_value(); }));
    EXPECT_EQ(ended->status, 1);
    // The child has ended, so its end of the pipe has no reader and the write must report failure.
    EXPECT_FALSE((*child)->standardInput()->writeAll(std::string(100000, 'x')));
    sigset_t pending;
    sigpending(&pending);
    // Reaching this line shows that SIGPIPE did not kill the process; this also rules out one left
    // blocked and pending, to strike later.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ChildProcess, RefusesWhatIsNotAnAbsolutePathToAProgram) {
    RealDispatcher dispatcher;
    // A bare name, a relative path, an empty path and an absolute path with no program behind it.
    for (const char* path : {"cat", "./cat", "", "/no/such/program"}) {
        auto child = ChildProcess::launch({path, {}}, dispatcher.mainQueue(), nullptr);
        EXPECT_FALSE(child.has_value()) << path;
    }
}

}  // namespace
