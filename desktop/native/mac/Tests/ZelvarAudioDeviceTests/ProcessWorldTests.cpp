// The production driver of a process reads its world from the environment, as the executables
// do: the scenario named by ZELVAR_SIM_SCENARIO, journaled to ZELVAR_SIM_JOURNAL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "ZelvarAudio/CaptureDriver.h"
#include "zelvar/platform/real_dispatcher.h"

namespace zelvar::audio {
namespace {

using namespace platform::audio;

// The driver gets no scenario or device as an argument here: the environment is filled first, the
// driver is built, queried and run, and the journal file is then read back as evidence of what
// happened.
TEST(ProcessWorldTest, LiveDriverRunsOnTheScenarioOfTheEnvironment) {
    // The process id in the name keeps test processes running side by side from sharing a journal.
    // The removal below clears one left behind under a reused id.
    auto journalPath = std::filesystem::temp_directory_path() /
                       ("zelvar-journal-" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(journalPath);
    ::setenv("ZELVAR_SIM_SCENARIO", ZELVAR_SCENARIOS_DIR "/meeting.json", 1);
    ::setenv("ZELVAR_SIM_JOURNAL", journalPath.c_str(), 1);

    CaptureDriver driver = CaptureDriver::live();
    EXPECT_EQ(driver.inputIdentity(), "BuiltInMicrophoneDevice");
    EXPECT_EQ(driver.outputIdentity(std::nullopt), "BuiltInSpeakerDevice");
    EXPECT_EQ(driver.otherProcessesRunningOutput(), 1);
    auto authority = driver.resolveMicInputAuthority(std::string("com.example.meetings"),
                                                     driver.monotonicNowMs());
    EXPECT_EQ(authority.selection.reason, MicSelectionReason::callEndpoint);

    std::mutex mutex;
    std::condition_variable arrived;
    // The audio callback changes this from the delivery queue, so both sides touch it only under
    // the mutex.
    int cycles = 0;
    auto tap = driver.constructSystemTap();
    driver.prepareSystemTap(*tap);
    driver.startSystemTap(
        *tap,
        platform::RealDispatcher::process().makeSerialQueue("zelvarapp.recorder.system-callback"),
        [] { return true; },
        [&](const AudioBufferList*, AudioTimeStamp) {
            std::lock_guard lock(mutex);
            cycles++;
            arrived.notify_all();
        },
        [](CaptureDriverStartEvent) {});
    {
        std::unique_lock lock(mutex);
        // Sixty seconds is only a ceiling; the wait ends at the tenth cycle. The predicate is
        // checked under the lock, so a spurious wakeup does not pass.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(60), [&] { return cycles >= 10; }));
    }
    // Stopping comes before the journal is read, because the stopped and destroyed records
    // expected below belong to the teardown.
    driver.stopSystemTap(*tap);

    std::ifstream in(journalPath);
    std::vector<std::string> kinds;
    for (std::string line; std::getline(in, line);) {
        // With exceptions turned off, a malformed line gives a discarded value, which is not an
        // object and is skipped.
        auto value = platform::json::Value::parse(line, nullptr, false);
        if (value.is_object() && value.contains("kind"))
            kinds.push_back(value["kind"].get<std::string>());
    }
    // The match ignores order, repeats and extra kinds: it proves that each step occurred, not
    // their sequence.
    EXPECT_THAT(kinds,
                ::testing::IsSupersetOf({"audio-tap-created", "audio-aggregate-created",
                                         "audio-device-started", "audio-device-stopped",
                                         "audio-aggregate-destroyed", "audio-tap-destroyed"}));
    EXPECT_THAT(kinds, ::testing::Not(::testing::Contains("scenario-invalid")));
    std::filesystem::remove(journalPath);
    ::unsetenv("ZELVAR_SIM_SCENARIO");
    ::unsetenv("ZELVAR_SIM_JOURNAL");
}

}  // namespace
}  // namespace zelvar::audio
