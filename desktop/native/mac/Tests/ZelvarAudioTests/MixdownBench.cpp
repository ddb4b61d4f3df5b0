// zelvar-mixdown-bench: mixes down a copy of a two-track recording through the mixdown library
// and prints how long its export (decode, mix and AAC encode) and the whole mixdown (export,
// validations and publication) took, in seconds:
//
//   zelvar-mixdown-bench <recording.m4a> <work.m4a>
//
// prints "export <s> mixdown <s> didMix <0|1>". The work file must not exist; it and its side
// files are left for the caller to remove.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "ZelvarAudioSupport/AudioMixdown.h"

using namespace zelvar::audio;
using namespace zelvar::platform::media;
using Clock = std::chrono::steady_clock;

namespace {

struct ExportTiming {
    std::mutex mutex;
    std::optional<Clock::time_point> started;
    std::optional<Clock::time_point> ended;
};

// Passes everything to the real export and notes when it started and ended.
class TimedExport final : public ExportSession {
public:
    TimedExport(std::unique_ptr<ExportSession> inner, std::shared_ptr<ExportTiming> timing)
        : inner_(std::move(inner)), timing_(std::move(timing)) {}
    void exportAsynchronously(std::function<void()> completion) override {
        {
            std::lock_guard lock(timing_->mutex);
            timing_->started = Clock::now();
        }
        inner_->exportAsynchronously([timing = timing_, completion = std::move(completion)] {
            {
                std::lock_guard lock(timing->mutex);
                timing->ended = Clock::now();
            }
            if (completion) completion();
        });
    }
    float progress() const override { return inner_->progress(); }
    ExportSessionStatus status() const override { return inner_->status(); }
    std::optional<zelvar::platform::PlatformError> error() const override {
        return inner_->error();
    }
    void cancelExport() override { inner_->cancelExport(); }

private:
    std::unique_ptr<ExportSession> inner_;
    std::shared_ptr<ExportTiming> timing_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zelvar-mixdown-bench <recording.m4a> <work.m4a>\n");
        return 2;
    }
    std::error_code ec;
    if (!std::filesystem::copy_file(argv[1], argv[2], ec)) {
        std::fprintf(stderr, "cannot copy %s to %s\n", argv[1], argv[2]);
        return 1;
    }
    auto timing = std::make_shared<ExportTiming>();
    AudioMixdownServices services;
    services.makeExporter =
        [&](std::shared_ptr<const Composition> composition, const AudioMix& mix,
            const std::filesystem::path& output) -> std::unique_ptr<ExportSession> {
        auto made = makeM4AExportSession(std::move(composition), mix, output);
        if (!made) return nullptr;
        return std::make_unique<TimedExport>(std::move(*made), timing);
    };
    const auto start = Clock::now();
    const AudioMixdownResult result = AudioMixdown::mixDownMultiTrackOutputIfNeeded(
        argv[2], {}, std::nullopt, 0, std::nullopt, nullptr,
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }, {}, services);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    double exportSeconds = -1;
    {
        std::lock_guard lock(timing->mutex);
        if (timing->started && timing->ended) {
            exportSeconds =
                std::chrono::duration<double>(*timing->ended - *timing->started).count();
        }
    }
    std::printf("export %.2f mixdown %.2f didMix %d\n", exportSeconds, total,
                result.didMix ? 1 : 0);
    return result.didMix ? 0 : 1;
}
