// The built program, black-box: started on a scenario, read over its standard streams, stopped by
// a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/testing/info_plist.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/signals.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace zelvar::micdetector::testing {
namespace {

namespace json = platform::json;

const std::string kCallScenario = std::string(ZELVAR_SOURCE_DIR) + "/scenarios/call.json";

// A run of the detector with its standard output and error on pipes.
class DetectorRun {
public:
    // Starts the program with the two pipes in place of its standard output and error. The
    // scenario is handed over through the environment, and the optional arguments follow the
    // program name.
    DetectorRun(const std::string& scenario, std::vector<std::string> arguments = {}) {
        int out[2];
        int err[2];
        // Close-on-exec keeps the pipe ends out of the child except for the two mapped onto its
        // standard streams. A stray copy of a write end would keep the reader from ever seeing the
        // end of the output.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // Simulation settings inherited from the caller's shell are dropped, so that only the
            // scenario set below steers the run.
            if (!entry.starts_with("ZELVAR_SIM_")) environment.push_back(entry);
        }
        environment.push_back("ZELVAR_SIM_SCENARIO=" + scenario);
        // By convention the first argument is the program's own name.
        arguments.insert(arguments.begin(), ZELVAR_MIC_DETECTOR_EXECUTABLE);
        auto pid = platform::spawnChild({ZELVAR_MIC_DETECTOR_EXECUTABLE,
                                         arguments,
                                         environment,
                                         {{STDOUT_FILENO, out[1]}, {STDERR_FILENO, err[1]}}});
        ::close(out[1]);
        ::close(err[1]);
        // Only the read ends are kept. The parent has to close its write ends, or reading would
        // not end when the child exits.
        outFd_ = out[0];
        errFd_ = err[0];
        EXPECT_TRUE(pid.has_value());
        pid_ = pid ? *pid : -1;
    }
    ~DetectorRun() {
        // Reached with the child still unreaped when an ASSERT leaves a test early. SIGKILL cannot
        // be ignored, so the waitpid after it does not hang. After wait() the pid may belong to
        // another process and must not be signalled.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(outFd_);
        ::close(errFd_);
    }

    // The next line of standard output; nothing at its end. Waits at most 60 s, a bound for a
    // hung program, not a measure of its speed.
    std::optional<std::string> nextLine() {
        // Fixed once for the whole call, so repeated short reads or interrupted polls do not
        // extend the limit. The steady clock is not affected by changes of the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            // One read may bring several lines or only part of one. The buffer is searched before
            // the end is considered, so lines that arrived together with the end of the stream are
            // still handed out one by one.
            if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            if (eof_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << "no line from the detector within 60 s";
                return std::nullopt;
            }
            pollfd p{outFd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the time left is worked out
            // anew.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(outFd_, chunk, sizeof(chunk));
            // A failed read is treated like the end of the stream.
            if (n <= 0) {
                eof_ = true;
            } else {
                buffer_.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }

    // Reads events (each must be JSON) until one satisfies `until`; all are kept in `events`.
    bool readUntil(const std::function<bool(const json::Value&)>& until) {
        while (auto line = nextLine()) {
            // With exceptions turned off, bad text gives a discarded value, and the check below
            // can then show the offending line.
            const auto e = json::Value::parse(*line, nullptr, false);
            EXPECT_FALSE(e.is_discarded()) << *line;
            // Stored before the test of `until`, so after a successful return the last element is
            // the event that matched.
            events.push_back(e);
            if (until(e)) return true;
        }
        // Reached when the output ended or the time ran out without a match.
        return false;
    }
    bool readUntilType(const std::string& type) {
        return readUntil([&](const json::Value& e) { return e.value("type", "") == type; });
    }
    // The condition never holds, so this reads until the program closes its output. Call it before
    // wait(): a child blocked on a full pipe would not exit.
    void readToEnd() {
        readUntil([](const json::Value&) { return false; });
    }

    void signal(int signo) { ::kill(pid_, signo); }
    // The exit status, or -1 when the program did not exit normally.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Tells the destructor that the child is gone.
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Blocks until the child's end of the pipe is closed, so the tests call it after wait().
    std::string standardError() {
        std::string text;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(errFd_, chunk, sizeof(chunk))) > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }

    // Grows across calls in the order of reading, so it holds the whole run once readToEnd has
    // returned.
    std::vector<json::Value> events;

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool eof_ = false;
    bool reaped_ = false;
    std::string buffer_;
};

std::vector<std::string> typesOf(const std::vector<json::Value>& events) {
    // An event without a type gives an empty string, which keeps the positions in step with
    // `events`.
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e.value("type", ""));
    return types;
}

TEST(DetectorProgram, ReportsTheCallOfTheScenarioAndStopsOnSigterm) {
    DetectorRun run(kCallScenario);
    ASSERT_TRUE(run.readUntilType("meeting_ended"));
    // Sent only after the meeting has ended, so the events up to that point are complete and just
    // "stopped" should follow.
    run.signal(SIGTERM);
    run.readToEnd();
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.standardError(), "");

    const auto types = typesOf(run.events);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "started");
    EXPECT_EQ(types.back(), "stopped");
    // The two filtered types come at a rate that depends on timing, so the exact order is checked
    // without them.
    std::vector<std::string> milestones;
    for (const auto& t : types)
        if (t != "mic_state" && t != "audio_process_snapshot") milestones.push_back(t);
    EXPECT_EQ(milestones,
              (std::vector<std::string>{"started", "call_app_mic_state", "meeting_started",
                                        "call_app_mic_state", "call_app_mic_ended", "meeting_ended",
                                        "stopped"}));
    for (const auto& e : run.events) {
        if (e["type"] == "meeting_started") {
            EXPECT_EQ(e["appName"], "Zoom");
            EXPECT_EQ(e["bundleId"], "us.zoom.xos");
            EXPECT_EQ(e["evidenceType"], "native-capture-owner");
        }
    }
    // Left out of the milestones, so its presence is checked separately.
    EXPECT_NE(std::ranges::find(types, "audio_process_snapshot"), types.end());
}

TEST(DetectorProgram, AStopSignalDuringAMeetingStopsWithoutEndingIt) {
    for (const int signo : {SIGTERM, SIGINT}) {
        DetectorRun run(kCallScenario);
        // The scenario's meeting starts between 3 and 4 s and its capture ends at 5.5 s, which
        // leaves well over a second for the signal to land inside the meeting.
        ASSERT_TRUE(run.readUntilType("meeting_started")) << signo;
        run.signal(signo);
        run.readToEnd();
        EXPECT_EQ(run.wait(), 0) << signo;
        const auto types = typesOf(run.events);
        EXPECT_EQ(types.back(), "stopped") << signo;
        EXPECT_EQ(run.events.back().size(), 2u) << signo;  // "type" and "ts"
        // The stop must not be passed off as the end of the call.
        EXPECT_EQ(std::ranges::find(types, "meeting_ended"), types.end()) << signo;
    }
}

TEST(DetectorProgram, PrintsTheScreenGeometryOfTheScenario) {
    DetectorRun run(kCallScenario, {"--screen-geometry"});
    const auto line = run.nextLine();
    ASSERT_TRUE(line);
    // The keys are in alphabetical order and whole numbers keep their ".0". The origin is at the
    // bottom left, so the areas at y 950 with height 32 reach the top edge at 982, and the right
    // one ends at 850 + 662 = 1512, the width of the screen.
    EXPECT_EQ(
        *line,
        R"({"coordinateSystem":"appkit-global-bottom-left-points","screens":[)"
        R"({"auxiliaryTopLeftArea":{"height":32.0,"width":662.0,"x":0.0,"y":950.0},)"
        R"("auxiliaryTopRightArea":{"height":32.0,"width":662.0,"x":850.0,"y":950.0},)"
        R"("frame":{"height":982.0,"width":1512.0,"x":0.0,"y":0.0},"scaleFactor":2.0},)"
        R"({"auxiliaryTopLeftArea":null,"auxiliaryTopRightArea":null,)"
        R"("frame":{"height":1440.0,"width":2560.0,"x":1512.0,"y":0.0},"scaleFactor":1.0}]})");
    // The report is a single line, after which the program ends by itself without a signal.
    EXPECT_FALSE(run.nextLine());
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.standardError(), "");
}

TEST(DetectorProgram, TheScreenGeometryFlagWithAnotherArgumentRunsTheDetector) {
    // The flag counts only as the sole argument. Together with another one the normal event stream
    // begins, which "started" proves.
    DetectorRun run(kCallScenario, {"--screen-geometry", "--verbose"});
    ASSERT_TRUE(run.readUntilType("started"));
    run.signal(SIGTERM);
    run.readToEnd();
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(typesOf(run.events).back(), "stopped");
}

// Every tracked application and a dozen others start and stop capturing at the same moments,
// round after round, and the stop signal lands in the middle of it.
TEST(DetectorProgram, ManyEventsAtOnceStayWholeLines) {
    // The process id in the name keeps test runs at the same time apart.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("mic-detector-many-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    json::Value processes = json::Value::array();
    const std::vector<std::string> tracked = {"us.zoom.xos",
                                              "com.microsoft.teams2",
                                              "com.tinyspeck.slackmacgap",
                                              "com.hnc.Discord",
                                              "com.webex.meetingmanager",
                                              "ru.kontur.talk",
                                              "ru.yandex.telemost",
                                              "ru.sberbank.SberJazz",
                                              "ru.weteams.desktop",
                                              "org.trueconf.client",
                                              "ru.keepcoder.Telegram",
                                              "com.whereby.app",
                                              "com.google.Chrome.helper",
                                              "com.apple.WebKit.GPU",
                                              "company.thebrowser.Browser",
                                              "com.brave.Browser"};
    int pid = 1000;
    // Collected for the timeline: 1000 to 1015 are the tracked applications, 1016 to 1027 the
    // others. The comma operator finishes the first push before pids.back() is read.
    std::vector<int> pids;
    for (const auto& bundleId : tracked)
        pids.push_back(pid++), processes.push_back({{"pid", pids.back()}, {"bundleId", bundleId}});
    for (int i = 0; i < 12; ++i)
        pids.push_back(pid++),
            processes.push_back(
                {{"pid", pids.back()}, {"bundleId", "org.example.tool" + std::to_string(i)}});
    json::Value timeline = json::Value::array();
    // Even rounds start the capture and odd ones stop it, 150 ms apart from 300 ms to 300 + 29 *
    // 150 = 4650 ms. With 28 processes, 28 changes share each moment.
    for (int round = 0; round < 30; ++round) {
        for (int p : pids)
            timeline.push_back({{"atMs", 300 + round * 150},
                                {"type", "process-input"},
                                {"pid", p},
                                {"running", round % 2 == 0},
                                {"devices", {"BuiltInMicrophoneDevice"}}});
    }
    json::Value scenario = {
        {"audio",
         {{"devices", {{{"uid", "BuiltInMicrophoneDevice"}, {"inputStreams", {1}}}}},
          {"defaultInput", "BuiltInMicrophoneDevice"},
          {"processes", processes}}},
        {"timeline", timeline}};
    const auto path = dir / "many.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program opens it.
    std::ofstream(path) << scenario.dump();

    DetectorRun run(path.string());
    int appEvents = 0;
    // With 16 tracked applications and one event for each change, 100 events take seven rounds, so
    // the signal comes while later rounds are still due. Torn or mixed lines would fail the JSON
    // check in readUntil.
    ASSERT_TRUE(run.readUntil([&](const json::Value& e) {
        if (e.value("type", "") == "call_app_mic_state") ++appEvents;
        return appEvents >= 100;
    }));
    run.signal(SIGTERM);
    run.readToEnd();
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(typesOf(run.events).back(), "stopped");
    std::filesystem::remove_all(dir);
}

TEST(DetectorProgram, CarriesItsBundleIdentifier) {
    // Read from the executable file itself, without running it. The search text includes the line
    // break and the tab between key and value, so it depends on the layout of the property list.
    const std::string plist = base::testing::embeddedInfoPlist(ZELVAR_MIC_DETECTOR_EXECUTABLE);
    EXPECT_NE(
        plist.find("<key>CFBundleIdentifier</key>\n\t<string>zelvarapp.mic-detector-mac</string>"),
        std::string::npos);
}

}  // namespace
}  // namespace zelvar::micdetector::testing
