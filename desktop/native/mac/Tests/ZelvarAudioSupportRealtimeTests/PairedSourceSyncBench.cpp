// Cost of the paired-source sync evidence: one lag search over a full 3 s window (the work the
// analysis queue does at most once per second of writer time), one whole analysis with its
// materialization, and the caller's side of offering a chunk (reserve and cancel, the critical
// section the engine's state queue pays per accepted buffer).
// Run: build/bin/zelvar-paired-sync-bench
#include <benchmark/benchmark.h>

#include <vector>

#include "../ZelvarAudioSupportTests/PairedSourceSignalFixtures.h"
#include "ZelvarAudioSupport/PairedSourceLagAnalysis.h"
#include "ZelvarAudioSupport/PairedSourceSyncEvidenceAdapter.h"
#include "zelvar/platform/real_dispatcher.h"

namespace {

using zelvar::audio::PairedSourceLagAnalysis;
using zelvar::audio::PairedSourceSyncEvidenceAdapter;
using zelvar::audio::RecorderSourceKind;
namespace fixtures = zelvar::audio::testing;

const fixtures::PairedSignals& window() {
    static const auto signals =
        fixtures::makePairedSignals({.frames = 3 * 16000, .delayFrames = 1600});
    return signals;
}

void CoarseLagOverThreeSeconds(benchmark::State& state) {
    const auto& signals = window();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            PairedSourceLagAnalysis::coarseLag(signals.system, signals.microphone));
    }
}
BENCHMARK(CoarseLagOverThreeSeconds)->Unit(benchmark::kMicrosecond);

void AnalyzeRetainedWindow(benchmark::State& state) {
    static const auto signals =
        fixtures::makePairedSignals({.frames = 8 * 16000, .delayFrames = 1600});
    PairedSourceLagAnalysis analysis;
    fixtures::feedInChunks(
        signals, 160, [&](bool isSystem, std::int64_t start, std::vector<float> samples) {
            analysis.consume(isSystem ? RecorderSourceKind::system : RecorderSourceKind::microphone,
                             1, start, std::move(samples));
        });
    for (auto _ : state) benchmark::DoNotOptimize(analysis.analyze());
}
BENCHMARK(AnalyzeRetainedWindow)->Unit(benchmark::kMicrosecond);

void ReserveAndCancel(benchmark::State& state) {
    static PairedSourceSyncEvidenceAdapter adapter(
        zelvar::platform::RealDispatcher::process(),
        PairedSourceSyncEvidenceAdapter::recorderQueueLabel);
    for (auto _ : state) {
        const auto reservation = adapter.reserve(RecorderSourceKind::microphone, 1);
        if (reservation) adapter.cancel(*reservation);
        benchmark::DoNotOptimize(reservation);
    }
}
BENCHMARK(ReserveAndCancel)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
