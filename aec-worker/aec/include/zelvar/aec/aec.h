#pragma once

// Streaming neural echo canceller: per hop of 128 samples it takes the last 512 samples of the
// microphone and of the reference, lets the mask model estimate a spectral gain for the
// microphone from both magnitude spectra, returns the masked block to the time domain, lets the
// time-domain model refine it with the raw reference block and overlap-adds the result. The
// output lags the input by 384 samples. Blocks and model states run on from call to call.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "zelvar/aec/error.h"
#include "zelvar/aec/onnx.h"

namespace zelvar::aec {

class AEC {
public:
    static constexpr std::size_t kBlockLength = 512;
    static constexpr std::size_t kHop = 128;
    static constexpr std::size_t kBins = kBlockLength / 2 + 1;
    static constexpr std::size_t kStateSize = 512;  // [1, 2, 128, 2]
    static constexpr float kLimiterThreshold = 1.0f;
    static constexpr float kLimiterTarget = 0.99f;

    // The canceller with the models compiled into the program.
    static std::expected<AEC, Error> create();
    // The canceller with the given serialized models.
    static std::expected<AEC, Error> from_models(std::span<const unsigned char> mask_model,
                                                 std::span<const unsigned char> time_domain_model);

    AEC(AEC&&) noexcept;
    AEC& operator=(AEC&&) noexcept;
    ~AEC();

    // Processes mic and reference (equal length n, a multiple of 128) and returns n samples. Only
    // whole hops are processed: samples past the last whole hop come back as zeros. The result
    // is scaled down as a whole when its peak exceeds 1.0.
    std::expected<std::vector<float>, Error> process(std::span<const float> mic,
                                                     std::span<const float> reference);

private:
    struct Transforms;
    AEC(std::unique_ptr<Transforms> transforms, onnx::Session mask, onnx::Session time_domain);

    std::unique_ptr<Transforms> transforms_;
    onnx::Session mask_session_;
    onnx::Session time_domain_session_;
    std::array<float, kBlockLength> mic_block_{};
    std::array<float, kBlockLength> reference_block_{};
    std::array<float, kBlockLength> accumulator_{};
    std::array<float, kStateSize> mask_state_{};
    std::array<float, kStateSize> time_domain_state_{};
};

// |X[k]| of each (re, im) pair of `bins` into `magnitudes`, without intermediate overflow.
void spectrum_magnitudes(std::span<const float> bins, std::span<float> magnitudes);

// Scales `samples` by 0.99 / peak when their peak absolute value (NaN not counted) exceeds 1.0.
void limit_peak(std::span<float> samples);

}  // namespace zelvar::aec
