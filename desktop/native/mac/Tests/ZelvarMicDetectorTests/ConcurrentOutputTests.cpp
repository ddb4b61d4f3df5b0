// Output lines under concurrent writers, on real threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimulatedWorld.h"
#include "ZelvarMicDetector/LineOutput.h"
#include "ZelvarMicDetector/MicDetector.h"

namespace zelvar::micdetector::testing {
namespace {

// Takes at most 7 bytes a call and yields in between, as a nearly full pipe would: a writer that
// did not hold its line together would be overtaken in the middle of it.
class ChoppySink {
public:
    // Returns a short count, so the caller must offer the rest again: a line of 20 bytes goes in
    // as 7, 7 and 6.
    ssize_t write(const char* data, std::size_t size) {
        const std::size_t taken = std::min<std::size_t>(size, 7);
        {
            // Held for one piece only, and released before the yield, so another writer can get in
            // between two pieces of a line.
            std::lock_guard lock(mutex_);
            bytes_.append(data, taken);
            // Counts line feeds in the accepted bytes alone; those left over are counted when they
            // are offered again.
            lines_ += static_cast<int>(std::count(data, data + taken, '\n'));
        }
        changed_.notify_all();
        std::this_thread::yield();
        return static_cast<ssize_t>(taken);
    }
    // Returns at once if enough lines are already in. There is no timeout, so writers must still
    // be able to reach the count.
    void waitForLines(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return lines_ >= count; });
    }
    // Splits at line feeds and drops them: "a\nb\n" gives "a" and "b", with start ending at 4, the
    // size. A remainder is reported as a failure, not returned.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            if (bytes_[i] == '\n') {
                out.push_back(bytes_.substr(start, i - start));
                start = i + 1;
            }
        }
        EXPECT_EQ(start, bytes_.size()) << "a line without its line feed";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string bytes_;
    int lines_ = 0;
};

TEST(ConcurrentOutput, EveryLineArrivesWholeThroughPartialWrites) {
    ChoppySink sink;
    LineOutput output([&](const char* data, std::size_t size) { return sink.write(data, size); });
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // Opens when the eighth writer arrives, so none begins before all are started.
    std::latch go(kThreads);
    std::vector<std::thread> writers;
    std::map<std::string, int> expected;
    for (int t = 0; t < kThreads; ++t) {
        // The padding runs from 0 to 39 letters, so line ends fall at varying places within the
        // 7-byte pieces, and each writer has its own letter.
        for (int n = 0; n < kLines; ++n)
            expected["writer " + std::to_string(t) + " line " + std::to_string(n) + " " +
                     std::string(static_cast<std::size_t>(n % 40), static_cast<char>('a' + t))]++;
        writers.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int n = 0; n < kLines; ++n)
                output.writeLine(
                    "writer " + std::to_string(t) + " line " + std::to_string(n) + " " +
                    std::string(static_cast<std::size_t>(n % 40), static_cast<char>('a' + t)));
        });
    }
    for (auto& w : writers) w.join();
    // Compared as counts, since the order between threads is open: a lost, doubled or torn line
    // changes the map.
    std::map<std::string, int> seen;
    for (const auto& line : sink.lines()) seen[line]++;
    EXPECT_EQ(seen, expected);
}

TEST(ConcurrentOutput, EventsFromManyThreadsAndTheStopNeverShareALine) {
    SimulatedWorld world(laptopScenario());
    ChoppySink sink;
    LineOutput out([&](const char* data, std::size_t size) { return sink.write(data, size); });
    CapturedLines err;
    auto detector =
        MicDetector::make({*world.audio, *world.workspace, world.dispatcher, out, err.output});

    constexpr int kThreads = 6;
    std::atomic<bool> stop{false};
    // One more than the writers, because this thread waits at the latch too.
    std::latch go(kThreads + 1);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            go.arrive_and_wait();
            // The flag is set only after shutdown has been called, so writers keep emitting while
            // the detector stops.
            for (int n = 0; !stop.load(); ++n) {
                json::Value e = {{"type", "call_app_mic_state"},
                                 {"bundleId", "org.example.app" + std::to_string(t)},
                                 {"appName", "Приложение " + std::to_string(n)},
                                 {"active", n % 2 == 0},
                                 {"pid", 1000 + t}};
                detector->emit(std::move(e));
            }
        });
    }
    go.arrive_and_wait();
    // Makes sure that the stop meets writers in full flow.
    sink.waitForLines(300);
    int ended = 0;
    detector->shutdown([&] { ++ended; });
    stop = true;
    for (auto& w : writers) w.join();

    EXPECT_EQ(ended, 1);
    const auto lines = sink.lines();
    // The 300 lines awaited plus the stop event.
    ASSERT_GE(lines.size(), 301u);
    for (const auto& line : lines) {
        // Parsing without exceptions yields a discarded value for a mixed line, which can then be
        // shown.
        const auto e = json::Value::parse(line, nullptr, false);
        ASSERT_FALSE(e.is_discarded()) << line;
        // The writers set no "ts", so it must be added on the way out.
        ASSERT_TRUE(e.contains("ts")) << line;
    }
    // Events emitted after the stop must leave no line behind it.
    EXPECT_EQ(json::Value::parse(lines.back())["type"], "stopped");
}

}  // namespace
}  // namespace zelvar::micdetector::testing
