// Prints how long the steps of the offline echo cancellation take on a synthetic echo scene:
// the estimation core per 6 s window, and the client's projection and validation per minute of
// epoch. Run: build/bin/echo-cancellation-bench [minutes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "EchoScene.h"
#include "ZelvarAudioSupport/AcousticEchoCancellation.h"
#include "ZelvarAudioSupport/AcousticEchoClockAlignment.h"
#include "ZelvarAudioSupport/AdaptiveEchoCancellationWorker.h"

namespace {

using namespace zelvar::audio;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns the mean over all repetitions, first run included, with no warm-up discarded. The count
// is the divisor, so it must be positive. Anything the step constructs or destroys is part of the
// measured time.
template <class F>
double averageMs(int repetitions, F&& step) {
    const auto start = Clock::now();
    for (int i = 0; i < repetitions; ++i) step();
    return millisecondsSince(start) / repetitions;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for text that is not a number, and the max lifts that to 1; with no argument
    // the epoch is 2 minutes.
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const auto scene = testing::makeEchoScene(5);
    // Both views cover only the first 96000 samples, the section with the far end alone, so the
    // fit is not disturbed by near-end speech. They point into the scene, which must outlive them.
    const std::span<const float> reference(scene.reference.data(), testing::kSectionSamples);
    const std::span<const float> microphone(scene.microphone.data(), testing::kSectionSamples);

    std::printf("per 6 s window at 16 kHz:\n");
    // The timing runs while printf's arguments are evaluated, so no printing falls inside the
    // measured span.
    std::printf("  correlation seed        %8.2f ms\n", averageMs(10, [&] {
                    (void)AcousticEchoCancellation::correlationSeedResult(reference, microphone,
                                                                          16000, std::nullopt);
                }));
    // The timed runs throw their results away, so the seed is computed once more here as input for
    // the fit; the taps below are recomputed for the filter in the same way.
    const auto seed =
        AcousticEchoCancellation::correlationSeedResult(reference, microphone, 16000, std::nullopt);
    std::printf("  512-tap fit             %8.2f ms\n", averageMs(5, [&] {
                    (void)AcousticEchoCancellation::fitFIR(seed->system, seed->microphone,
                                                           seed->baseDelay, 512);
                }));
    const auto taps =
        AcousticEchoCancellation::fitFIR(seed->system, seed->microphone, seed->baseDelay, 512);
    std::printf("  512-tap filter          %8.2f ms\n", averageMs(5, [&] {
                    // A new filter for each repetition keeps state from one run out of the next;
                    // its construction is therefore included in the figure.
                    StreamingEchoReferenceFilter filter(*taps);
                    (void)filter.process(reference);
                }));
    std::printf("  lag measurement         %8.2f ms\n", averageMs(10, [&] {
                    (void)AcousticEchoClockAlignment::measureLag(reference, microphone, 16000);
                }));

    // An epoch of whole minutes made of the scene repeated.
    namespace fs = std::filesystem;
    // mkdtemp overwrites the X characters in place, so the path needs a mutable string and dir can
    // only be taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "echo-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    std::vector<float> mic;
    std::vector<float> ref;
    std::vector<float> processed;
    // The exact echo-free signal stands in for a canceller's output, so the projection can be
    // timed without running an adaptive canceller first.
    const auto ideal = scene.withoutEcho();
    const std::size_t frames = static_cast<std::size_t>(minutes) * 60 * 16000;
    // The three signals grow by the same amount each pass, which keeps them aligned sample for
    // sample; the last pass is cut to fit. One minute is 960000 samples: two whole scenes of
    // 384000 and then 192000 of a third.
    while (mic.size() < frames) {
        const std::size_t take = std::min(scene.microphone.size(), frames - mic.size());
        mic.insert(mic.end(), scene.microphone.begin(), scene.microphone.begin() + take);
        ref.insert(ref.end(), scene.reference.begin(), scene.reference.begin() + take);
        processed.insert(processed.end(), ideal.begin(), ideal.begin() + take);
    }
    testing::writeRawFile(dir / "mic.f32", mic);
    testing::writeRawFile(dir / "ref.f32", ref);
    testing::writeRawFile(dir / "out.f32", processed);
    const AcousticEchoCancellationTask task;
    const auto n = static_cast<std::int64_t>(frames);
    // The clock starts only after the input files are written, so that setup is not counted.
    auto start = Clock::now();
    const auto projected = AdaptiveEchoCancellationWorker::projectCancellationOntoReference(
        dir / "mic.f32", dir / "ref.f32", dir / "out.f32", dir / "projected.f32", n, 16000,
        std::nullopt, task);
    const double projectionMs = millisecondsSince(start);
    start = Clock::now();
    // Reads the projected file named as the destination of the previous step, so the two calls
    // cannot be swapped.
    const auto validation = AdaptiveEchoCancellationWorker::validate(
        dir / "mic.f32", dir / "ref.f32", dir / "projected.f32", n, 16000, 1200, std::nullopt,
        task);
    const double validationMs = millisecondsSince(start);
    std::printf("epoch of %d min: projection %.0f ms (%s), validation %.0f ms (%s)\n", minutes,
                projectionMs, projected ? "written" : "failed", validationMs,
                validation ? "accepted" : "refused");
    std::printf("per minute of epoch: %.0f ms\n", (projectionMs + validationMs) / minutes);
    fs::remove_all(dir);
    return 0;
}
