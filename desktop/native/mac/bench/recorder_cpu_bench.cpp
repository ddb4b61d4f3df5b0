// The recorder's CPU time for a long simulated meeting. The simulated world has no faster pace
// than real time, so the engine runs on the virtual dispatcher: the world's devices tick and
// the recorder's queues and timers run on virtual time, all on this thread, as fast as the CPU
// allows. Prints the CPU time of the recording (capture, conversion, AAC encoding) with the
// simulated world's share (metered by the world itself) and the bench's own share shown apart,
// the CPU time of the finalization (writer finish, mixdown with the offline echo cancellation,
// validation) and the virtual minutes recorded. Leaves the recording, its status file and the
// two streams the recording's encoders were fed (system.f32: 48 kHz stereo, mic.f32: 16 kHz
// mono, interleaved 32-bit float) in the given directory.
//
//   zelvar-recorder-bench SCENARIO OUT_DIR [MINUTES]
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ZelvarAudio/CaptureDriver.h"
#include "ZelvarAudio/CoreAudioUtils.h"
#include "ZelvarAudio/StartupProfile.h"
#include "ZelvarAudio/SystemAudioRecorder.h"
#include "zelvar/platform/sim/audio_world.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace {

using namespace zelvar;

// CPU seconds of this process and of its finished children (the echo-cancellation worker).
double cpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

double wallSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds of the calling thread.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

using platform::media::AACInputSettings;
using platform::media::AssetWriter;
using platform::media::AssetWriterInput;
using platform::media::AssetWriterStatus;
using platform::media::MediaTime;
using platform::media::SampleBuffer;

// Keeps what the recording's encoders are fed: every sample buffer an input accepts is also
// written, interleaved 32-bit float, to a raw file per input, placed on the session's timeline
// as the writer places it (gaps as silence, a frame of overlap cut), so that ffmpeg can encode
// the very same streams. The time spent here is the bench's, not the recorder's, and is counted
// apart.
class CapturedInput final : public AssetWriterInput {
public:
    CapturedInput(AssetWriterInput* inner, const MediaTime* sessionStart, std::FILE* file,
                  double* ownSeconds)
        : inner_(inner), sessionStart_(sessionStart), file_(file), ownSeconds_(ownSeconds) {}

    const AACInputSettings& settings() const override { return inner_->settings(); }
    bool isReadyForMoreMediaData() const override { return inner_->isReadyForMoreMediaData(); }
    void markAsFinished() override { inner_->markAsFinished(); }
    bool append(const SampleBuffer& buffer) override {
        if (!inner_->append(buffer)) return false;
        const double begin = threadCpuSeconds();
        keep(buffer);
        *ownSeconds_ += threadCpuSeconds() - begin;
        return true;
    }

private:
    void keep(const SampleBuffer& buffer) {
        const auto rate = static_cast<std::int32_t>(settings().sampleRate);
        const MediaTime offset =
            platform::media::subtract(buffer.presentationTime, *sessionStart_).convertScale(rate);
        if (!offset.isNumeric() || buffer.frameCount <= 0) return;
        const std::int64_t skip = std::max<std::int64_t>(0, written_ - offset.value);
        if (skip >= buffer.frameCount) return;
        const std::int64_t gap = std::max<std::int64_t>(0, offset.value - written_);
        const std::size_t channels = buffer.buffers.size();
        const auto kept = static_cast<std::size_t>(buffer.frameCount - skip);
        frames_.assign((static_cast<std::size_t>(gap) + kept) * channels, 0.f);
        float* out = frames_.data() + static_cast<std::size_t>(gap) * channels;
        for (std::size_t c = 0; c < channels; ++c) {
            const float* in = buffer.floatChannel(c) + skip;
            for (std::size_t i = 0; i < kept; ++i) out[i * channels + c] = in[i];
        }
        std::fwrite(frames_.data(), sizeof(float), frames_.size(), file_);
        written_ += gap + buffer.frameCount - skip;
    }

    AssetWriterInput* inner_;
    const MediaTime* sessionStart_;
    std::FILE* file_;
    double* ownSeconds_;
    std::int64_t written_ = 0;
    std::vector<float> frames_;
};

class CapturingWriter final : public AssetWriter {
public:
    CapturingWriter(std::unique_ptr<AssetWriter> inner, std::filesystem::path dir,
                    double* ownSeconds)
        : inner_(std::move(inner)), dir_(std::move(dir)), ownSeconds_(ownSeconds) {}
    ~CapturingWriter() override {
        for (std::FILE* file : files_) std::fclose(file);
    }

    bool canAddInput(const AACInputSettings& s) const override { return inner_->canAddInput(s); }
    AssetWriterInput* addInput(const AACInputSettings& s) override {
        AssetWriterInput* input = inner_->addInput(s);
        if (input == nullptr) return nullptr;
        const char* name = inputs_.empty() ? "system.f32" : "mic.f32";
        std::FILE* file = std::fopen((dir_ / name).c_str(), "wb");
        if (file == nullptr) return input;
        files_.push_back(file);
        inputs_.push_back(
            std::make_unique<CapturedInput>(input, &sessionStart_, file, ownSeconds_));
        return inputs_.back().get();
    }
    bool startWriting() override { return inner_->startWriting(); }
    void startSession(const MediaTime& sourceTime) override {
        inner_->startSession(sourceTime);
        if (!sessionStart_.isValid() && sourceTime.isNumeric() &&
            inner_->status() == AssetWriterStatus::writing) {
            sessionStart_ = sourceTime;
        }
    }
    void finishWriting() override {
        inner_->finishWriting();
        for (std::FILE* file : files_) std::fflush(file);
    }
    void cancelWriting() override { inner_->cancelWriting(); }
    AssetWriterStatus status() const override { return inner_->status(); }
    std::optional<platform::PlatformError> error() const override { return inner_->error(); }

private:
    std::unique_ptr<AssetWriter> inner_;
    std::filesystem::path dir_;
    double* ownSeconds_;
    MediaTime sessionStart_;
    std::vector<std::unique_ptr<CapturedInput>> inputs_;
    std::vector<std::FILE*> files_;
};

template <class T>
T awaitTask(platform::VirtualDispatcher& dispatcher, const audio::AsyncTask<T>& task) {
    while (!task.isCompleted()) {
        dispatcher.runUntilIdle();
        if (task.isCompleted()) break;
        auto next = dispatcher.nextPendingDelay();
        if (!next) break;
        dispatcher.fastForwardBy(*next);
    }
    if (!task.isCompleted()) {
        std::fprintf(stderr, "recorder-bench: the task never completed\n");
        std::exit(1);
    }
    return *task.valueIfCompleted();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SCENARIO OUT_DIR [MINUTES]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path outDir = argv[2];
    const double minutes = argc > 3 ? std::atof(argv[3]) : 10.0;
    std::filesystem::create_directories(outDir);

    auto scenario = platform::sim::Scenario::load(argv[1]);
    if (!scenario) {
        std::fprintf(stderr, "recorder-bench: %s\n", scenario.error().description.c_str());
        return 1;
    }
    platform::VirtualDispatcher dispatcher;
    platform::sim::Journal journal(dispatcher.clock());
    platform::sim::AudioWorld::Options worldOptions;
    worldOptions.baseDirectory = std::filesystem::path(argv[1]).parent_path().string();
    worldOptions.meterOwnCpu = true;
    auto world = platform::sim::AudioWorld::make(*scenario, dispatcher, journal, worldOptions);
    if (!world) {
        std::fprintf(stderr, "recorder-bench: %s\n", world.error().description.c_str());
        return 1;
    }
    auto quiet = [](std::string_view) {};
    audio::StartupProfile::setLineWriterForTesting(quiet);
    auto driver = audio::CaptureDriver::live(**world, dispatcher, quiet);

    audio::SystemAudioRecorder::Options options;
    options.output = outDir / "rec.m4a";
    options.statusPath = outDir / "rec.status.json";
    options.includeMic = true;
    options.startMarkerAtMs = driver.monotonicNowMs();
    options.markerKind = "manual-click";
    try {
        auto resolved =
            audio::resolveRuntimeMicInputAuthority(**world, std::nullopt, driver.monotonicNowMs());
        options.micSelection = resolved.selection;
        options.initialMicAuthority = resolved.descriptor;
    } catch (const std::exception&) {
        std::fprintf(stderr, "recorder-bench: no microphone in the scenario\n");
    }
    std::error_code ignored;
    for (const char* name : {"rec.m4a", "rec.status.json", "rec.premix.m4a", "rec.mixed.m4a"})
        std::filesystem::remove(outDir / name, ignored);
    double captureSeconds = 0;
    const std::filesystem::path recording = options.output;
    auto recorder = audio::SystemAudioRecorder::make(
        std::move(options), driver, dispatcher, quiet,
        [&](const std::filesystem::path& path)
            -> std::expected<std::unique_ptr<AssetWriter>, platform::PlatformError> {
            // Virtual time runs faster than the encoder: readiness waits for it.
            auto inner = platform::media::makeAssetWriter(
                path.string(), platform::media::AssetWriterLayout::classic,
                platform::media::AssetWriterPacing::waitForRoom);
            if (!inner || path != recording) return inner;
            return std::make_unique<CapturingWriter>(std::move(*inner), outDir, &captureSeconds);
        });

    const double cpu0 = cpuSeconds();
    const double wall0 = wallSeconds();
    const auto world0 = (*world)->ownCpuTime();
    if (auto failure = awaitTask(dispatcher, recorder->start())) {
        std::fprintf(stderr, "recorder-bench: start failed: %s\n", failure->description().c_str());
        return 1;
    }
    const auto virtualMs = static_cast<std::int64_t>(minutes * 60000);
    for (std::int64_t elapsed = 0; elapsed < virtualMs; elapsed += 1000)
        dispatcher.fastForwardBy(std::chrono::milliseconds(1000));
    const double cpu1 = cpuSeconds();
    const double wall1 = wallSeconds();
    const double worldSeconds =
        std::chrono::duration<double>((*world)->ownCpuTime() - world0).count();
    const double recordingCapture = captureSeconds;
    (void)awaitTask(dispatcher, recorder->stop());
    const double cpu2 = cpuSeconds();
    const double wall2 = wallSeconds();

    std::printf("virtual meeting recorded       %8.1f min\n", minutes);
    std::printf("recorder CPU, recording        %8.2f s  (%.2f s wall, all of the process)\n",
                cpu1 - cpu0, wall1 - wall0);
    std::printf("  of it the simulated world    %8.2f s  (the devices' cycles)\n", worldSeconds);
    std::printf("  of it the bench's capture    %8.2f s  (the encoders' input kept for ffmpeg)\n",
                recordingCapture);
    std::printf("recorder's own CPU, recording  %8.2f s\n",
                cpu1 - cpu0 - worldSeconds - recordingCapture);
    std::printf(
        "recorder CPU, finalization     %8.2f s  (%.2f s wall: finish, mixdown with echo "
        "cancellation, validation)\n",
        cpu2 - cpu1, wall2 - wall1);
    std::printf("recording                      %s\n", (outDir / "rec.m4a").c_str());
    return 0;
}
