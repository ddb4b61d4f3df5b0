// AcousticEchoCancellationRenderer: the offline echo cancellation's renderer. So far it holds the
// echo-path estimate of one epoch, the composition of the estimation core's steps for the
// rendering backend the epoch will use.
#pragma once

#include <expected>
#include <optional>
#include <span>

#include "ZelvarAudioSupport/AcousticEchoCancellation.h"
#include "ZelvarAudioSupport/AcousticEchoClockAlignment.h"

namespace zelvar::audio {

struct AcousticEchoCancellationRenderer {
    // Taps per linear echo-path filter.
    static constexpr std::int64_t firLength = 512;
    // Limits of a linear filter's tap norm.
    static constexpr float minimumFilterNorm = 0.001f;
    static constexpr float maximumFilterNorm = 0.35f;

    // The estimate of one epoch at 16 kHz.
    // Without a clock model (the linear backend): a seed without a hint and 512 taps fitted at
    // its base delay, refused when the taps' norm is not finite, below 0.001 or above 0.35.
    // With one (the adaptive backend): a seed around the model's lag at the epoch's start, with
    // no taps and an echo gain of 0.
    static std::expected<AcousticEchoCancellationEstimate, AcousticEchoCancellationRejectionReason>
    estimateResultForBackend(std::span<const float> system, std::span<const float> microphone,
                             const std::optional<AcousticEchoClockModel>& clockAlignment);
};

}  // namespace zelvar::audio
