// The real executable recording in real time while the microphone is slow to start: a HAL start
// that hangs for a few seconds (past the start-up deadline too), fails twice, or (Bluetooth)
// returns only after 5 s, a device that delivers nothing at first, and a new default input whose
// start hangs. Whatever the microphone does, the published mix lasts as long as the capture, the
// far end's tone (440 Hz on the speakers) is heard without a dropout from soon after the start to
// the very end, and the microphone's tone (300 Hz on the built-in microphone, 1 kHz on a USB
// headset) is heard in the two-track original from the moment it could be recorded to the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "RecordedTracks.h"
#include "RecorderProcess.h"
#include "SignalChecks.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/json.h"

namespace fs = std::filesystem;

namespace {

using zelvar::audio::testing::collectRecorder;
using zelvar::audio::testing::decodeSingleTrack;
using zelvar::audio::testing::decodeTrack;
using zelvar::audio::testing::firstHeardSeconds;
using zelvar::audio::testing::kDecodedRate;
using zelvar::audio::testing::ProcessRun;
using zelvar::audio::testing::slurp;
using zelvar::audio::testing::spawnRecorder;
using zelvar::audio::testing::toneDropoutsSeconds;
using zelvar::audio::testing::toneLevelsDb;
using zelvar::platform::json::Value;
using Clock = std::chrono::steady_clock;

constexpr double kSpeakerHz = 440;
constexpr double kBuiltInHz = 300;
constexpr double kHeadsetHz = 1000;
// Each tone plays at about -17 dBFS; a window below -30 dBFS has lost it.
constexpr double kHeardDb = -30;
// The writer's session begins 200 ms before the moment the capture duration is counted from.
constexpr double kSessionLeadSeconds = 0.2;
// The two tracks end together at the stop; decoded, the microphone track (AAC at 16 kHz) may
// differ from the system's by one AAC frame (64 ms) and a capture cycle.
constexpr double kMicrophoneStopSlackSeconds = 0.08;

struct StartupScenario {
    const char* name;
    // Timeline events of the simulated world, a JSON array.
    std::string timeline;
    const char* microphoneTransport;
    // A USB headset beside the built-in microphone (its tone is kHeadsetHz).
    bool headset;
    int recordMs;
    // Seconds into the recording by which the speakers' tone is heard in the mix.
    double systemHeardBy;
    // Seconds into the recording by which the built-in microphone's tone is heard.
    double microphoneHeardBy;
    // With a headset: the built-in microphone is heard until 2.5 s, the headset from then on.
    std::optional<double> headsetHeardBy;
};

void PrintTo(const StartupScenario& s, std::ostream* out) { *out << s.name; }

std::string scenarioJson(const StartupScenario& s) {
    std::string devices =
        R"({"uid": "BuiltInSpeakerDevice", "name": "Built-in Speakers", "transport": "built-in",
            "outputStreams": [2], "sampleRate": 48000, "bufferFrames": 512,
            "sound": {"tone": {"hz": 440, "amplitude": 0.2}}},
           {"uid": "BuiltInMicrophoneDevice", "name": "Built-in Microphone", "transport": ")" +
        std::string(s.microphoneTransport) +
        R"(", "inputStreams": [1], "sampleRate": 48000, "bufferFrames": 512,
            "sound": {"tone": {"hz": 300, "amplitude": 0.2}}})";
    if (s.headset)
        devices +=
            R"(, {"uid": "USBHeadsetDevice", "name": "USB Headset", "transport": "usb",
                  "inputStreams": [1], "sampleRate": 48000, "bufferFrames": 512,
                  "sound": {"tone": {"hz": 1000, "amplitude": 0.2}}})";
    return R"({"audio": {"devices": [)" + devices +
           R"(], "defaultInput": "BuiltInMicrophoneDevice",
              "defaultOutput": "BuiltInSpeakerDevice",
              "thisProcess": {"bundleId": "zelvarapp.audio-mac", "name": "zelvar-audio-mac"}},
            "power": {"lid": "open", "lidClosingCausesSleep": true,
                      "displays": [{"id": 1, "builtIn": true}]},
            "timeline": )" +
           s.timeline + "}";
}

class RecorderStartupListening : public ::testing::TestWithParam<StartupScenario> {};

// The tone is first heard by `by` and then never drops out until `to` (seconds of `samples`),
// leaving out the last window, which the encoder's end may fade.
void expectHeardFrom(const std::vector<float>& samples, double hz, double by, double to,
                     const char* what) {
    SCOPED_TRACE(what);
    const auto levels = toneLevelsDb(samples, hz);
    const auto heard = firstHeardSeconds(levels, kHeardDb);
    ASSERT_TRUE(heard.has_value()) << "never heard";
    EXPECT_LE(*heard, by);
    const double end = to - zelvar::audio::testing::kToneWindowSeconds;
    const auto quiet = toneDropoutsSeconds(levels, *heard, end, kHeardDb);
    EXPECT_TRUE(quiet.empty()) << quiet.size() << " dropouts, the first at "
                               << (quiet.empty() ? 0 : quiet.front()) << " s";
    // A hole of one capture buffer hardly lowers a 50 ms window's level: look for the samples.
    const auto holes = zelvar::audio::testing::dropouts(
        samples, *heard + zelvar::audio::testing::kToneWindowSeconds, end, 5.0);
    EXPECT_TRUE(holes.empty()) << holes.size() << " holes, the first "
                               << (holes.empty() ? 0 : holes.front().lengthMs) << " ms at "
                               << (holes.empty() ? 0 : holes.front().atSeconds) << " s";
}

TEST_P(RecorderStartupListening, TheWholeMeetingIsRecordedAndPublished) {
    const StartupScenario& scenario = GetParam();
    zelvar::base::testing::TempDir temp{"zelvar-startup-listening"};
    const fs::path dir = temp.path();
    const fs::path output = dir / "rec.m4a";
    const fs::path status = dir / "rec.status.json";
    { std::ofstream(dir / "scenario.json") << scenarioJson(scenario); }
    ::setenv("ZELVAR_SIM_SCENARIO", (dir / "scenario.json").c_str(), 1);
    ::setenv("ZELVAR_MIC_CAPTURE_BACKEND", "hal", 1);
    const pid_t pid =
        spawnRecorder({"--output", output.string(), "--status", status.string(), "--include-mic"},
                      dir / "stdout.txt", dir / "stderr.txt");
    ::unsetenv("ZELVAR_SIM_SCENARIO");
    ::unsetenv("ZELVAR_MIC_CAPTURE_BACKEND");
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(status) && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fs::exists(status));
    std::this_thread::sleep_for(std::chrono::milliseconds(scenario.recordMs));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const ProcessRun r = collectRecorder(pid, dir / "stdout.txt", dir / "stderr.txt");
    EXPECT_EQ(r.exitCode, 0) << r.err;

    const Value s = Value::parse(slurp(status), nullptr, false);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["state"], "finalized") << s.dump() << "\n" << r.err;
    EXPECT_FALSE(s.contains("errorMessage")) << s.dump();
    EXPECT_EQ(s["audioTracks"]["system"]["state"], "healthy");
    EXPECT_EQ(s["audioTracks"]["mic"]["state"], "healthy");
    ASSERT_TRUE(s.contains("captureDurationMs")) << s.dump();
    const double captured = s["captureDurationMs"].get<double>() / 1000;

    const auto validated = zelvar::audio::M4AValidation::validateFinalArtifact(output, 0);
    ASSERT_TRUE(validated.has_value()) << validated.error().errorDescription() << "\n" << r.err;
    const auto mix = decodeSingleTrack(output);
    const double mixSeconds = static_cast<double>(mix.size()) / kDecodedRate;
    // Nothing of the capture is cut: the mix holds the session's lead and every second after.
    EXPECT_NEAR(mixSeconds, captured + kSessionLeadSeconds, 0.05) << r.err;
    ASSERT_TRUE(s.contains("mediaTimelineDurationMs")) << s.dump();
    EXPECT_NEAR(s["mediaTimelineDurationMs"].get<double>() / 1000, mixSeconds, 0.05);
    expectHeardFrom(mix, kSpeakerHz, scenario.systemHeardBy, mixSeconds, "speakers in the mix");
    // The microphone is in the mix to its last second too.
    const double micHz = scenario.headsetHeardBy ? kHeadsetHz : kBuiltInHz;
    expectHeardFrom(mix, micHz, scenario.headsetHeardBy.value_or(scenario.microphoneHeardBy),
                    mixSeconds - kMicrophoneStopSlackSeconds, "microphone in the mix");

    // The two-track original: each source on its own track, as long as the mix.
    const auto system = decodeTrack(dir / "rec.premix.m4a", 0, 2);
    const auto mic = decodeTrack(dir / "rec.premix.m4a", 1, 2);
    ASSERT_FALSE(system.empty());
    ASSERT_FALSE(mic.empty());
    EXPECT_NEAR(static_cast<double>(system.size()) / kDecodedRate, mixSeconds, 0.05);
    EXPECT_NEAR(static_cast<double>(mic.size()) / kDecodedRate, mixSeconds,
                kMicrophoneStopSlackSeconds);
    expectHeardFrom(system, kSpeakerHz, scenario.systemHeardBy,
                    static_cast<double>(system.size()) / kDecodedRate, "system track");
    const double micEnd = static_cast<double>(mic.size()) / kDecodedRate;
    if (scenario.headsetHeardBy) {
        expectHeardFrom(mic, kBuiltInHz, scenario.microphoneHeardBy, 2.5, "built-in microphone");
        expectHeardFrom(mic, kHeadsetHz, *scenario.headsetHeardBy, micEnd, "headset");
    } else {
        expectHeardFrom(mic, kBuiltInHz, scenario.microphoneHeardBy, micEnd, "microphone track");
    }
}

// The microphone's start call blocks from `fromMs` until `releaseMs` into the run; `alongside`
// adds events (a JSON list's members).
std::string startHung(int fromMs, int releaseMs, const std::string& alongside = "") {
    return R"([{"atMs": )" + std::to_string(fromMs) +
           R"(, "type": "audio-hang", "call": "AudioOutputUnitStart"},
              {"atMs": )" +
           std::to_string(releaseMs) +
           R"(, "type": "audio-release", "call": "AudioOutputUnitStart"})" +
           (alongside.empty() ? "" : ", " + alongside) + "]";
}
const std::string kStartFailsTwice =
    R"([{"atMs": 0, "type": "audio-fail", "call": "AudioOutputUnitStart", "count": 2}])";
const std::string kNothingUntil8s =
    R"([{"atMs": 0, "type": "callback-stop", "uid": "BuiltInMicrophoneDevice"},
        {"atMs": 8000, "type": "callback-resume", "uid": "BuiltInMicrophoneDevice"}])";

INSTANTIATE_TEST_SUITE_P(
    SlowMicrophoneStarts, RecorderStartupListening,
    ::testing::Values(
        // The late return is discarded and the recovery's attempt a second later starts it.
        StartupScenario{"StartHungFor3s", startHung(0, 3000), "built-in", false, 13000, 5.5, 5.5,
                        std::nullopt},
        // The microphone's retry falls after the start-up deadline: the system starts anyway.
        StartupScenario{"StartHungFor4500ms", startHung(0, 4500), "built-in", false, 13000, 6.5,
                        7.0, std::nullopt},
        StartupScenario{"StartFailsTwice", kStartFailsTwice, "built-in", false, 13000, 3.5, 3.5,
                        std::nullopt},
        // Inside the Bluetooth budget: no fault at all, only late.
        StartupScenario{"BluetoothStartReturnsAt5s", startHung(0, 5000), "bluetooth", false, 13000,
                        6.5, 6.5, std::nullopt},
        // Still in its start at the start-up deadline: given up with its writer input kept, the
        // system starts when the call returns and the rearm records the microphone again.
        StartupScenario{"StartHungPastTheStartupDeadline", startHung(0, 5500), "built-in", false,
                        14000, 7.0, 9.0, std::nullopt},
        StartupScenario{"StartHungPastItsRecoveryEpisode", startHung(0, 6100), "built-in", false,
                        14000, 7.6, 9.6, std::nullopt},
        // Given up after its recovery ran out, then found again by the rearm.
        StartupScenario{"NothingDeliveredUntil8s", kNothingUntil8s, "built-in", false, 14000, 1.5,
                        12.0, std::nullopt},
        // The headset's first start outlives its proof window; its retry records it.
        StartupScenario{"DefaultInputMovedWhileStartHangs",
                        startHung(2500, 7000,
                                  R"({"atMs": 3000, "type": "default-input",
                                      "uid": "USBHeadsetDevice"})"),
                        "built-in", true, 13000, 1.5, 1.5, 8.5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
