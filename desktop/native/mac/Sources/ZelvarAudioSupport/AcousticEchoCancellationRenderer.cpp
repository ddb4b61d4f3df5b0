#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"

#include <algorithm>
#include <cmath>

#include "ZelvarAudioSupport/EchoVectorMath.h"

namespace zelvar::audio {

std::expected<AcousticEchoCancellationEstimate, AcousticEchoCancellationRejectionReason>
AcousticEchoCancellationRenderer::estimateResultForBackend(
    std::span<const float> system, std::span<const float> microphone,
    const std::optional<AcousticEchoClockModel>& clockAlignment) {
    using Reason = AcousticEchoCancellationRejectionReason;
    constexpr std::int64_t kSampleRate = 16000;
    if (clockAlignment) {
        const double hint =
            clockAlignment->lagAtEpochStartSeconds / (1.0 - clockAlignment->driftPPM / 1e6);
        const auto seed =
            AcousticEchoCancellation::correlationSeedResult(system, microphone, kSampleRate, hint);
        if (!seed) return std::unexpected(seed.error());
        return AcousticEchoCancellationEstimate{seed->baseDelay, {}, seed->correlation, 0.0f};
    }

    const auto seed = AcousticEchoCancellation::correlationSeedResult(system, microphone,
                                                                      kSampleRate, std::nullopt);
    if (!seed) return std::unexpected(seed.error());
    auto taps = AcousticEchoCancellation::fitFIR(seed->system, seed->microphone, seed->baseDelay,
                                                 firLength);
    if (!taps) return std::unexpected(taps.error());
    const float energy = echo_math::dotProduct(taps->data(), taps->data(), taps->size());
    const float norm = std::sqrt(std::max(energy, 0.0f));
    if (!std::isfinite(norm)) return std::unexpected(Reason::firNonfiniteSolution);
    if (norm < minimumFilterNorm) return std::unexpected(Reason::gainBelowSafeMinimum);
    if (norm > maximumFilterNorm) return std::unexpected(Reason::gainAboveSafeMaximum);
    const float gainDb = 20.0f * std::log10(std::max(norm, 1e-6f));
    return AcousticEchoCancellationEstimate{seed->baseDelay, std::move(*taps), seed->correlation,
                                            gainDb};
}

}  // namespace zelvar::audio
