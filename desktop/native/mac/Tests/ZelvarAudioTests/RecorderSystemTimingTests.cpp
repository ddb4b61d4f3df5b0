// A minute of system audio recorded in real time by the real executable from a simulated world
// whose speakers loop the far end of the meeting: the recorded track keeps the source's timing
// sample for sample (the source's position found at the start and at the end of the minute
// agrees within one AAC frame, so nothing was dropped, repeated or stretched), and the file
// and its decoded track last as long as the recorder says it captured (with the session's
// 200 ms lead), within 50 ms.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "RecordedTracks.h"
#include "RecorderProcess.h"
#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/media/asset.h"

namespace fs = std::filesystem;

namespace {

using zelvar::audio::testing::collectRecorder;
using zelvar::audio::testing::decodeSingleTrack;
using zelvar::audio::testing::slurp;
using zelvar::audio::testing::spawnRecorder;
using zelvar::platform::json::Value;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kRate = 16000;
// One AAC frame (1024 samples at the track's 48 kHz) in 16 kHz samples.
constexpr std::int64_t kAACFrameAt16k = 1024 / 3;

// The samples of a 16-bit PCM mono WAV file, as written by the scenario's voice script.
std::vector<float> readMonoWav(const fs::path& path) {
    const std::string bytes = slurp(path);
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            std::vector<float> samples(std::min<std::size_t>(size, bytes.size() - at - 8) / 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                std::int16_t v = 0;
                std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
                samples[i] = static_cast<float>(v) / 32768.0f;
            }
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// Where in the looped source the recording's [from, from + length) is: the source index of
// `from` (0 to source length), and the normalized correlation there. A 10 ms envelope finds
// the neighbourhood, the samples themselves the exact position.
struct SourcePosition {
    std::int64_t index = 0;
    double correlation = 0;
};
SourcePosition findInLoop(const std::vector<float>& recorded, std::int64_t from,
                          std::int64_t length, const std::vector<float>& source) {
    const auto n = static_cast<std::int64_t>(source.size());
    auto at = [&](std::int64_t i) { return source[static_cast<std::size_t>(((i % n) + n) % n)]; };
    constexpr std::int64_t kBlock = kRate / 100;
    const std::int64_t blocks = length / kBlock;
    const std::int64_t sourceBlocks = n / kBlock;
    auto envelope = [&](auto&& sample, std::int64_t start, std::int64_t count) {
        std::vector<double> e(static_cast<std::size_t>(count));
        for (std::int64_t b = 0; b < count; ++b) {
            double sum = 0;
            for (std::int64_t i = 0; i < kBlock; ++i)
                sum += std::fabs(sample(start + b * kBlock + i));
            e[static_cast<std::size_t>(b)] = sum;
        }
        return e;
    };
    const auto rec = envelope([&](std::int64_t i) { return recorded[static_cast<std::size_t>(i)]; },
                              from, blocks);
    const auto src = envelope(at, 0, sourceBlocks + 1);
    std::int64_t coarse = 0;
    double best = -1;
    for (std::int64_t shift = 0; shift < sourceBlocks; ++shift) {
        double dot = 0;
        for (std::int64_t b = 0; b < blocks; ++b)
            dot += rec[static_cast<std::size_t>(b)] *
                   src[static_cast<std::size_t>((shift + b) % sourceBlocks)];
        if (dot > best) {
            best = dot;
            coarse = shift * kBlock;
        }
    }
    SourcePosition found;
    best = -1;
    for (std::int64_t index = coarse - 2 * kBlock; index <= coarse + 2 * kBlock; ++index) {
        double dot = 0, rr = 0, ss = 0;
        for (std::int64_t i = 0; i < length; ++i) {
            const double r = recorded[static_cast<std::size_t>(from + i)];
            const double s = at(index + i);
            dot += r * s;
            rr += r * r;
            ss += s * s;
        }
        const double c = rr > 0 && ss > 0 ? dot / std::sqrt(rr * ss) : 0;
        if (c > best) {
            best = c;
            found = {((index % n) + n) % n, c};
        }
    }
    return found;
}

class RecorderSystemTiming : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_ / "loop.json") << R"({"audio": {"devices": [
  {"uid": "BuiltInSpeakerDevice", "name": "Built-in Speakers", "transport": "built-in",
   "outputStreams": [2], "sampleRate": 48000, "bufferFrames": 512,
   "sound": {"wav": ")" << ZELVAR_SCENARIOS_DIR
                                          << R"(/meeting-far.wav", "loop": true}}],
  "defaultOutput": "BuiltInSpeakerDevice",
  "thisProcess": {"bundleId": "zelvarapp.audio-mac", "name": "zelvar-audio-mac"},
  "processes": [{"pid": 4100, "bundleId": "com.example.meetings", "name": "Meetings",
                 "runningOutput": true, "outputDevices": ["BuiltInSpeakerDevice"]}]}})";
        ::setenv("ZELVAR_SIM_SCENARIO", (dir_ / "loop.json").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("ZELVAR_SIM_SCENARIO"); }

    zelvar::base::testing::TempDir temp_{"zelvar-system-timing"};
    fs::path dir_ = temp_.path();
};

TEST_F(RecorderSystemTiming, AMinuteOfSystemAudioKeepsTheSourcesTiming) {
    const fs::path output = dir_ / "rec.m4a";
    const fs::path status = dir_ / "rec.status.json";
    const pid_t pid = spawnRecorder({"--output", output.string(), "--status", status.string()},
                                    dir_ / "stdout.txt", dir_ / "stderr.txt");
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(status) && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fs::exists(status));
    std::this_thread::sleep_for(std::chrono::seconds(60));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const auto run = collectRecorder(pid, dir_ / "stdout.txt", dir_ / "stderr.txt");
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const Value s = Value::parse(slurp(status), nullptr, false);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["state"], "finalized") << s.dump();
    const auto validated = zelvar::audio::M4AValidation::validateFinalArtifact(output, 0);
    ASSERT_TRUE(validated.has_value()) << validated.error().errorDescription();
    EXPECT_EQ(validated->audioTrackCount, 1);
    // The file holds the writer session's 200 ms lead and the capture, from the session's
    // reference time to the stop boundary: the system track ends at the stop, short only by the
    // audio of the last callback buffer that the stop fill counts as written already.
    const double expectedMs = s["captureDurationMs"].get<double>() + 200.0;
    EXPECT_NEAR(static_cast<double>(validated->durationMilliseconds), expectedMs, 50.0);

    const std::vector<float> source = readMonoWav(ZELVAR_SCENARIOS_DIR "/meeting-far.wav");
    const std::vector<float> recorded = decodeSingleTrack(output);
    ASSERT_GT(source.size(), static_cast<std::size_t>(20 * kRate));
    ASSERT_GT(recorded.size(), static_cast<std::size_t>(58 * kRate));
    EXPECT_NEAR(static_cast<double>(recorded.size()) * 1000.0 / kRate, expectedMs, 50.0);

    // Two stretches 40 s apart, each long enough to hold speech wherever the loop stands.
    constexpr std::int64_t kLength = 15 * kRate;
    const std::int64_t early = 2 * kRate;
    const std::int64_t late = static_cast<std::int64_t>(recorded.size()) - kLength - 2 * kRate;
    const SourcePosition first = findInLoop(recorded, early, kLength, source);
    const SourcePosition second = findInLoop(recorded, late, kLength, source);
    EXPECT_GT(first.correlation, 0.9);
    EXPECT_GT(second.correlation, 0.9);
    const auto n = static_cast<std::int64_t>(source.size());
    std::int64_t drift = ((second.index - first.index - (late - early)) % n + n) % n;
    if (drift > n / 2) drift -= n;
    EXPECT_LE(std::llabs(drift), kAACFrameAt16k)
        << "the source moved " << drift << " samples against the recording in "
        << (late - early) / kRate << " s";
}

}  // namespace
