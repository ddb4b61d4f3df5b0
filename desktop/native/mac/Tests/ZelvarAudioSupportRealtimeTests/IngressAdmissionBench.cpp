// Cost of the real-time side of the audio ingress: one admission plus its completion, alone and
// with a second thread admitting on the same gate (as the microphone and a hand-over candidate
// would), and the cost of a refusal. Run: build/bin/zelvar-ingress-bench
#include <benchmark/benchmark.h>

#include "ZelvarAudioSupport/TypedAudioIngress.h"
#include "zelvar/platform/real_dispatcher.h"

namespace {

using zelvar::audio::AudioIngressDomain;
using zelvar::audio::AudioIngressGeneration;
using zelvar::audio::TypedAudioIngress;

TypedAudioIngress& sharedIngress() {
    static TypedAudioIngress ingress(8, zelvar::platform::RealDispatcher::process());
    static const bool activated =
        ingress.activate(AudioIngressGeneration(AudioIngressDomain::systemTap, 1, 1));
    (void)activated;
    return ingress;
}

void AdmitAndComplete(benchmark::State& state) {
    auto& ingress = sharedIngress();
    const AudioIngressGeneration generation(AudioIngressDomain::systemTap, 1, 1);
    for (auto _ : state) {
        const auto decision = ingress.admit(generation);
        if (decision.isAccepted()) ingress.complete(*decision.permit());
        benchmark::DoNotOptimize(decision);
    }
}
BENCHMARK(AdmitAndComplete)->Threads(1)->Threads(2)->Threads(4);

void RefuseStaleGeneration(benchmark::State& state) {
    auto& ingress = sharedIngress();
    const AudioIngressGeneration retired(AudioIngressDomain::systemTap, 0, 1);
    for (auto _ : state) benchmark::DoNotOptimize(ingress.admit(retired));
}
BENCHMARK(RefuseStaleGeneration);

}  // namespace

BENCHMARK_MAIN();
