// The microphone path on real threads: the recorder queue, the microphone work queue, the HAL
// start serializer's queue and the device's own threads meet as they do in the program.
#include <condition_variable>
#include <mutex>

#include "MicEngineFixture.h"
#include "zelvar/platform/real_dispatcher.h"

namespace zelvar::audio {
namespace {

// Diagnostic lines, with a wait for the first one that starts with a prefix.
class WaitableLines {
public:
    DiagnosticLineWriter writer() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
            changed_.notify_all();
        };
    }
    bool waitFor(const std::string& prefix, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_)
                if (l.starts_with(prefix)) return true;
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

TEST(EngineMicRealThreadTest, TheMicrophoneStartsAndDeliversOnRealThreads) {
    for (const char* backend : {"engine", "hal"}) {
        SCOPED_TRACE(backend);
        testing::ScopedEnvironment environment("ZELVAR_MIC_CAPTURE_BACKEND", backend);
        auto dispatcherOwner = std::make_unique<platform::RealDispatcher>();
        platform::RealDispatcher& dispatcher = *dispatcherOwner;
        platform::sim::Journal journal;
        auto scenario = platform::sim::Scenario::parse(testing::kMicScenario);
        ASSERT_TRUE(scenario.has_value());
        auto world = platform::sim::AudioWorld::make(*scenario, dispatcher, journal);
        ASSERT_TRUE(world.has_value());
        WaitableLines lines;
        const auto dir = std::filesystem::temp_directory_path() /
                         ("zelvar-mic-real-" + std::to_string(::getpid()) + "-" + backend);
        std::filesystem::create_directories(dir);
        {
            CaptureDriver driver = CaptureDriver::live(**world, dispatcher, lines.writer());
            SystemAudioRecorder::Options options;
            options.output = dir / "rec.m4a";
            options.statusPath = dir / "rec.status.json";
            options.includeMic = true;
            // The recorded microphone is the default input, with the authority the program's
            // start gives it, so no authority read moves the recording while the test runs.
            ASSERT_TRUE((*world)->setDefaultInput("mic-44k-mono"));
            const ResolvedMicInputAuthority resolved =
                resolveRuntimeMicInputAuthority(**world, std::nullopt, driver.monotonicNowMs());
            ASSERT_EQ(resolved.selection.deviceUID, "mic-44k-mono");
            options.micSelection = resolved.selection;
            options.initialMicAuthority = resolved.descriptor;
            options.startMarkerAtMs = driver.monotonicNowMs();
            options.markerKind = "manual";
            platform::media::FakeAssetWriter* fake = nullptr;
            auto recorder = SystemAudioRecorder::make(
                options, driver, dispatcher, lines.writer(), [&](const std::filesystem::path&) {
                    auto w = std::make_unique<platform::media::FakeAssetWriter>();
                    fake = w.get();
                    return std::expected<std::unique_ptr<platform::media::AssetWriter>,
                                         platform::PlatformError>(std::move(w));
                });
            SystemAudioRecorderTestAccess::setupFormatsAndWriter(*recorder);
            SystemAudioRecorderTestAccess::beginRecording(*recorder);

            EXPECT_TRUE(
                lines.waitFor("audio_input_hal_start_return generation=1 attempt=0 "
                              "routeGeneration=0 identity=same",
                              std::chrono::seconds(20)));
            EXPECT_TRUE(lines.waitFor("mic-warmup: frames=1", std::chrono::seconds(20)));
            const std::int64_t frames = recorder->stateQueue().sync([&] {
                return SystemAudioRecorderTestAccess::coreState(*recorder)
                    .microphoneEvidence()
                    .acceptedSampleFrames;
            });
            EXPECT_GT(frames, 0);
            SystemAudioRecorderMicTestAccess::stopMicrophone(*recorder);
            recorder->stateQueue().sync([&] { ASSERT_NE(fake, nullptr); });
            recorder.reset();
        }
        // Work the recorder left on its queues and timers runs or is dropped before the world
        // it reads goes away.
        dispatcherOwner.reset();
        EXPECT_EQ((*world)->counts().runningAudioUnits, 0);
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
}  // namespace zelvar::audio
