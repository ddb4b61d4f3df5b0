// Figures of the offline echo cancellation on a spoken echo scene, beside a streaming canceller.
//
//   build/bin/offline-echo-cancellation-bench [periods]   (one period is 48 s; default 3)
//
// The scene (two synthetic voices, a fixed room response, see SpokenEchoScene.h) is written as
// a two-track recording through the media layer's AAC writer, with one echo-cancellation epoch
// from 0.5 s to 0.5 s before the end. The whole offline chain (selection, rendering, worker
// where chosen) renders the cancellation track, which is added to the decoded microphone the way
// the mixdown places it. SpeexDSP's canceller (frame 128, filter 2048, with its preprocessor's
// residual suppression) runs on the same decoded system audio and microphone. Echo reduction is
// the microphone's energy over the cancelled signal's in the epoch's far-end-only stretches.
// Times are per minute of the epoch: the render's wall time, the render's own CPU time (this
// process) and the worker's CPU time (its child processes). The worker's own speed is measured
// apart, outside any deadline, on the first two minutes of the decoded scene (at most). A second
// render of the same recording reads a clock that runs twenty times slower, so that its 45 s
// deadline does not cut it short: its row shows what the whole render costs per minute of a long
// epoch, and the reduction it reaches when it is allowed to finish.
// Must run from build/bin (the worker lies beside it).
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "../Tests/EchoScene/SpokenEchoScene.h"
#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "ZelvarAudioSupport/AdaptiveEchoCancellationWorker.h"
#include "zelvar/platform/media/asset.h"

namespace fs = std::filesystem;
using namespace zelvar::audio;
using namespace zelvar::audio::testing;
namespace media = zelvar::platform::media;

namespace {

std::vector<float> decodeWhole(const std::shared_ptr<media::Asset>& asset,
                               const std::shared_ptr<media::AssetTrack>& track) {
    const auto range = track->loadTimeRange();
    if (!range) return {};
    AcousticEchoCancellationTask task;
    auto samples = AcousticEchoCancellationRenderer::decodeRange(
        asset, track, *range, std::int64_t{1} << 40, std::nullopt, task);
    return samples ? *samples : std::vector<float>{};
}

std::vector<float> runSpeex(const std::vector<float>& microphone,
                            const std::vector<float>& reference) {
    constexpr int frame = 128;
    constexpr int filter = 2048;
    int rate = 16000;
    auto toInt16 = [](float v) {
        return static_cast<spx_int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    };
    const std::size_t n = std::min(microphone.size(), reference.size());
    std::vector<spx_int16_t> mic(n), ref(n), out(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        mic[i] = toInt16(microphone[i]);
        ref[i] = toInt16(reference[i]);
    }
    SpeexEchoState* echo = speex_echo_state_init(frame, filter);
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pp = speex_preprocess_state_init(frame, rate);
    speex_preprocess_ctl(pp, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    for (std::size_t pos = 0; pos + frame <= n; pos += frame) {
        speex_echo_cancellation(echo, &mic[pos], &ref[pos], &out[pos]);
        speex_preprocess_run(pp, &out[pos]);
    }
    speex_preprocess_state_destroy(pp);
    speex_echo_state_destroy(echo);
    std::vector<float> result(n);
    for (std::size_t i = 0; i < n; ++i) result[i] = out[i] / 32768.0f;
    return result;
}

// The host's clocks, with the continuous timeline running `slowdown` times slower from the
// moment of construction.
class SlowedClock final : public zelvar::platform::Clock {
public:
    explicit SlowedClock(std::int64_t slowdown)
        : slowdown_(slowdown), originMs_(real().continuousMs()) {}
    std::int64_t continuousMs() const override {
        return originMs_ + (real().continuousMs() - originMs_) / slowdown_;
    }
    zelvar::platform::AwakeTime awakeNow() const override { return real().awakeNow(); }
    std::int64_t wallMs() const override { return real().wallMs(); }

private:
    static const zelvar::platform::Clock& real() { return zelvar::platform::RealClock::instance(); }
    std::int64_t slowdown_;
    std::int64_t originMs_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User plus system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children.
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool writeRaw(const fs::path& at, std::span<const float> samples) {
    auto file = AcousticEchoCancellationRenderer::createSecureRawFile(at);
    return file && AcousticEchoCancellationRenderer::appendRawSamples(samples, *file);
}

// Seconds of audio the worker processes per CPU second on `frames` frames of the two signals;
// none when it fails.
std::optional<double> workerSpeed(const fs::path& dir, const std::vector<float>& microphone,
                                  const std::vector<float>& reference, std::int64_t frames) {
    const auto mic = dir / "speed-mic.f32";
    const auto ref = dir / "speed-ref.f32";
    const auto out = dir / "speed-out.f32";
    const auto n = static_cast<std::size_t>(frames);
    if (!writeRaw(mic, std::span(microphone).first(n)) ||
        !writeRaw(ref, std::span(reference).first(n))) {
        return std::nullopt;
    }
    const AcousticEchoCancellationTask task;
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    const auto ok = AdaptiveEchoCancellationWorker::process(
        mic, ref, out, frames, task.nowMs() + 3'600'000, std::nullopt, task);
    const double cpu = cpuSeconds(RUSAGE_CHILDREN) - before;
    if (!ok || !(cpu > 0)) return std::nullopt;
    return static_cast<double>(frames) / 16000.0 / cpu;
}

// One render of the epoch's cancellation track on `clock`, the track added to the decoded
// microphone the way the mixdown places it, and the figures per minute of epoch.
struct OfflineRun {
    bool applied = false;
    double reductionDb = 0.0;
    double wallPerMinute = 0.0;
    double renderCpuPerMinute = 0.0;
    double workerCpuPerMinute = 0.0;
    std::string lastLine = "(none)";
};

OfflineRun runOffline(const std::shared_ptr<media::Asset>& asset,
                      const std::vector<std::shared_ptr<media::AssetTrack>>& tracks,
                      const EchoCancellationEpoch& epoch, const fs::path& cancellation,
                      const zelvar::platform::Clock& clock, const std::vector<float>& microphone,
                      const std::vector<std::int64_t>& frames, double minutes) {
    AcousticEchoCancellationRenderer renderer;
    renderer.clock = &clock;
    std::vector<std::string> lines;
    const auto start = std::chrono::steady_clock::now();
    const double selfBefore = cpuSeconds(RUSAGE_SELF);
    const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
    const auto result =
        renderer.render(asset, tracks[0], tracks[1], 0.0, 0.0, {epoch}, cancellation,
                        [&](const std::string& l) { lines.push_back(l); }, {});
    OfflineRun run;
    run.wallPerMinute = secondsSince(start) / minutes;
    run.renderCpuPerMinute = (cpuSeconds(RUSAGE_SELF) - selfBefore) / minutes;
    run.workerCpuPerMinute = (cpuSeconds(RUSAGE_CHILDREN) - childrenBefore) / minutes;
    if (!lines.empty()) run.lastLine = lines.back();

    std::vector<float> cancelled = microphone;
    if (result) {
        run.applied = true;
        auto track = media::openAudioAsset(result->cancellationURL.string());
        auto cancelTracks = track->loadAudioTracks();
        const auto signal = cancelTracks && !cancelTracks->empty()
                                ? decodeWhole(track, (*cancelTracks)[0])
                                : std::vector<float>{};
        for (const auto& model : result->models) {
            const std::int64_t delay =
                model.processingMode ==
                        AcousticEchoCancellationEpochModel::ProcessingMode::linearFIR
                    ? model.estimate.baseDelaySamples
                    : 0;
            for (std::int64_t t = model.epoch.startMs * 16; t < model.epoch.endMs * 16; ++t) {
                const std::int64_t f = t - delay;
                if (t < static_cast<std::int64_t>(cancelled.size()) && f >= 0 &&
                    f < static_cast<std::int64_t>(signal.size())) {
                    cancelled[t] += signal[f];
                }
            }
        }
    }
    run.reductionDb = energyRatioDb(microphone, cancelled, frames);
    std::error_code ec;
    fs::remove(cancellation, ec);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int periods = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path dir =
        fs::temp_directory_path() / ("offline-echo-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto scene = makeSpokenEchoScene(dir, periods);
    if (!scene) {
        std::fprintf(stderr, "scene: %s\n", scene.error().c_str());
        return 1;
    }
    const fs::path recording = dir / "rec.m4a";
    if (auto ok = writeSpokenEchoRecording(*scene, recording); !ok) {
        std::fprintf(stderr, "recording: %s\n", ok.error().c_str());
        return 1;
    }
    const double seconds = static_cast<double>(scene->frames()) / 16000.0;
    const EchoCancellationEpoch epoch{500, static_cast<std::int64_t>(seconds * 1000) - 500};

    auto asset = media::openAudioAsset(recording.string());
    auto tracks = asset->loadAudioTracks();
    if (!tracks || tracks->size() != 2) return 1;
    const auto system = decodeWhole(asset, (*tracks)[0]);
    const auto microphone = decodeWhole(asset, (*tracks)[1]);

    const auto frames = scene->farEndOnlyFrames(epoch.startMs * 16, epoch.endMs * 16);
    const double minutes = static_cast<double>(epoch.endMs - epoch.startMs) / 60000.0;
    const auto offline = [&](const zelvar::platform::Clock& clock) {
        return runOffline(asset, *tracks, epoch, dir / "rec.echo-cancel.caf", clock, microphone,
                          frames, minutes);
    };
    const OfflineRun direct = offline(zelvar::platform::RealClock::instance());
    const SlowedClock slowed(20);
    const OfflineRun lifted = offline(slowed);

    const auto speexStart = std::chrono::steady_clock::now();
    const auto speex = runSpeex(microphone, system);
    const double speexSeconds = secondsSince(speexStart);

    const auto speedFrames = std::min<std::int64_t>({std::int64_t{120} * 16000,
                                                     static_cast<std::int64_t>(microphone.size()),
                                                     static_cast<std::int64_t>(system.size())});
    const auto speed = workerSpeed(dir, microphone, system, speedFrames);

    std::printf("recording: %.1f s, epoch %.1f s, far-end-only frames in the epoch: %zu\n", seconds,
                (epoch.endMs - epoch.startMs) / 1000.0, frames.size());
    std::printf("last renderer line: %s\n", direct.lastLine.c_str());
    std::printf("last renderer line, deadline lifted: %s\n", lifted.lastLine.c_str());
    std::printf("%-42s %8s %12s %10s %10s %10s\n", "canceller (seconds per minute of epoch)",
                "applied", "reduction dB", "wall", "render CPU", "worker CPU");
    for (const auto& [label, run] :
         {std::pair{"offline chain (render and worker)", &direct},
          std::pair{"the same, deadline lifted (clock 20x slow)", &lifted}}) {
        std::printf("%-42s %8s %12.2f %10.3f %10.3f %10.3f\n", label, run->applied ? "yes" : "no",
                    run->reductionDb, run->wallPerMinute, run->renderCpuPerMinute,
                    run->workerCpuPerMinute);
    }
    std::printf("%-42s %8s %12.2f %10.3f %10.3f %10s\n", "SpeexDSP 128/2048 + residual suppression",
                "yes", energyRatioDb(microphone, speex, frames), speexSeconds / minutes,
                speexSeconds / minutes, "-");
    if (speed) {
        std::printf("worker alone: %.1f s of audio per CPU second (on %.0f s)\n", *speed,
                    static_cast<double>(speedFrames) / 16000.0);
    } else {
        std::printf("worker alone: failed\n");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
