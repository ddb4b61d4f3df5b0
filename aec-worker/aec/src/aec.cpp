/*
 * Slides two 512-sample windows over the input in steps of 128, turns them into magnitude spectra,
 * and passes the signal through the mask session, the inverse transform and the time-domain
 * session before overlap-adding it. Construction makes the transform plans and both sessions;
 * process then drives them hop by hop. The windows, the accumulator and the two model states are
 * members that carry one stream from call to call, so chunks must arrive in order and calls on one
 * object must not overlap. The peak limiter works on a call's finished result and leaves that
 * carried state alone.
 */
#include "zelvar/aec/aec.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zelvar/aec/models.h"

namespace zelvar::aec {

static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float), "bins are read as (re, im) pairs");

// Kept out of the header so that its users need no kissfft types. A kissfft plan is fixed to one
// direction when it is allocated, hence one plan each way.
struct AEC::Transforms {
    struct Free {
        void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
    };
    std::unique_ptr<kiss_fftr_state, Free> forward;
    std::unique_ptr<kiss_fftr_state, Free> inverse;
};

namespace {

// The product of each shape must equal the length of the array it describes: 1 * 2 * 128 * 2 = 512
// = kStateSize, and kBins is 512 / 2 + 1 = 257.
constexpr std::array<std::int64_t, 3> kSpectrumShape{1, 1, AEC::kBins};
constexpr std::array<std::int64_t, 4> kStateShape{1, 2, 128, 2};
constexpr std::array<std::int64_t, 3> kBlockShape{1, 1, AEC::kBlockLength};

// Shifts `block` left by one hop and appends the next hop of `source`.
void slide(std::span<float> block, std::span<const float> hop_samples) {
    // Samples 128..511 move to 0..383 and the new hop lands in 384..511. The ranges overlap, which
    // a forward copy permits because the destination starts before the source.
    std::copy(block.begin() + AEC::kHop, block.end(), block.begin());
    std::copy(hop_samples.begin(), hop_samples.end(), block.end() - AEC::kHop);
}

// Forward transform of `block` into `bins` and the magnitudes into `magnitudes`.
void magnitude_spectrum(kiss_fftr_state* forward, std::span<const float> block,
                        std::span<kiss_fft_cpx> bins, std::span<float> magnitudes) {
    kiss_fftr(forward, block.data(), bins.data());
    spectrum_magnitudes(std::span(reinterpret_cast<const float*>(bins.data()), 2 * bins.size()),
                        magnitudes);
}

}  // namespace

// The squares of two finite floats and their sum cannot overflow in double precision, and the
// square root rounded to float is what glibc's hypotf returns for them, at a fraction of its
// cost. A result that is not finite (a bin with an infinity or a NaN, or a magnitude above the
// float range) is computed again by the library, whose rules for those cases it then follows.
void spectrum_magnitudes(std::span<const float> bins, std::span<float> magnitudes) {
    const std::size_t count = std::min(bins.size() / 2, magnitudes.size());
    std::size_t k = 0;
#if defined(__SSE2__)
    // Two bins per step; with 257 bins this covers 0..255 and leaves bin 256 to the scalar loop
    // below, which uses the same formula.
    for (; k + 2 <= count; k += 2) {
        const __m128 pair = _mm_loadu_ps(bins.data() + 2 * k);  // re0 im0 re1 im1
        const __m128d first = _mm_cvtps_pd(pair);
        const __m128d second = _mm_cvtps_pd(_mm_movehl_ps(pair, pair));
        const __m128d squares_first = _mm_mul_pd(first, first);
        const __m128d squares_second = _mm_mul_pd(second, second);
        // The low halves hold re0 and re1 squared, the high halves im0 and im1 squared, so each
        // lane of the sum is one bin's squared magnitude.
        const __m128d sums = _mm_add_pd(_mm_unpacklo_pd(squares_first, squares_second),
                                        _mm_unpackhi_pd(squares_first, squares_second));
        const __m128 roots = _mm_cvtpd_ps(_mm_sqrt_pd(sums));
        _mm_storel_pi(reinterpret_cast<__m64*>(magnitudes.data() + k), roots);
    }
#endif
    for (; k < count; ++k) {
        const double re = bins[2 * k];
        const double im = bins[2 * k + 1];
        magnitudes[k] = static_cast<float>(std::sqrt(re * re + im * im));
    }
    // For example, an infinite real part with a NaN imaginary part gives NaN above, while hypot
    // returns infinity.
    for (k = 0; k < count; ++k) {
        if (!std::isfinite(magnitudes[k])) magnitudes[k] = std::hypot(bins[2 * k], bins[2 * k + 1]);
    }
}

void limit_peak(std::span<float> samples) {
    float peak = 0.0f;
    for (float s : samples) {
        float a = std::fabs(s);
        if (a > peak) peak = a;  // NaN never compares greater
    }
    // A peak of exactly 1.0 stays untouched; a peak of 2.0 gives a gain of 0.495 and comes out at
    // 0.99.
    if (peak > AEC::kLimiterThreshold) {
        const float gain = AEC::kLimiterTarget / peak;
        for (float& s : samples) s *= gain;
    }
}

AEC::AEC(std::unique_ptr<Transforms> transforms, onnx::Session mask, onnx::Session time_domain)
    : transforms_(std::move(transforms)),
      mask_session_(std::move(mask)),
      time_domain_session_(std::move(time_domain)) {}

// Defaulted here, not in the header, because destroying a unique_ptr to Transforms needs the
// complete type.
AEC::AEC(AEC&&) noexcept = default;
AEC& AEC::operator=(AEC&&) noexcept = default;
AEC::~AEC() = default;

std::expected<AEC, Error> AEC::create() {
    ModelBytes models = embedded_models();
    return from_models(models.mask, models.time_domain);
}

std::expected<AEC, Error> AEC::from_models(std::span<const unsigned char> mask_model,
                                           std::span<const unsigned char> time_domain_model) {
    auto transforms = std::make_unique<Transforms>();
    transforms->forward.reset(kiss_fftr_alloc(static_cast<int>(kBlockLength), 0, nullptr, nullptr));
    transforms->inverse.reset(kiss_fftr_alloc(static_cast<int>(kBlockLength), 1, nullptr, nullptr));
    if (!transforms->forward || !transforms->inverse) {
        return std::unexpected(Error::fft("cannot plan a real transform of length 512"));
    }
    auto mask = onnx::Session::from_bytes(mask_model);
    if (!mask) return std::unexpected(mask.error());
    auto time_domain = onnx::Session::from_bytes(time_domain_model);
    if (!time_domain) return std::unexpected(time_domain.error());
    return AEC(std::move(transforms), std::move(*mask), std::move(*time_domain));
}

std::expected<std::vector<float>, Error> AEC::process(std::span<const float> mic,
                                                      std::span<const float> reference) {
    const std::size_t n = mic.size();
    std::vector<float> result(n, 0.0f);
    // The shorter input decides: 300 samples give 2 hops, so 256 samples are processed and the
    // last 44 stay zero.
    const std::size_t hops = std::min(mic.size(), reference.size()) / kHop;
    if (hops == 0) return result;

    // Working storage of this call, reused for every hop.
    std::vector<kiss_fft_cpx> mic_bins(kBins);
    std::vector<kiss_fft_cpx> reference_bins(kBins);
    std::array<float, kBins> mic_magnitudes{};
    std::array<float, kBins> reference_magnitudes{};
    std::array<float, kBlockLength> masked_block{};
    std::array<float, kBlockLength> reference_input{};
    std::array<float, kBins> mask{};
    std::array<float, kBlockLength> output_block{};

    // The tensors are views, so refilling the arrays is enough to feed each hop. They are made
    // anew in every call because the state arrays lie inside the object, and moving it between
    // calls would leave older views pointing at the previous address.
    auto mic_tensor = onnx::Tensor::wrap(mic_magnitudes, kSpectrumShape);
    if (!mic_tensor) return std::unexpected(mic_tensor.error());
    auto mask_state_tensor = onnx::Tensor::wrap(mask_state_, kStateShape);
    if (!mask_state_tensor) return std::unexpected(mask_state_tensor.error());
    auto reference_tensor = onnx::Tensor::wrap(reference_magnitudes, kSpectrumShape);
    if (!reference_tensor) return std::unexpected(reference_tensor.error());
    auto masked_tensor = onnx::Tensor::wrap(masked_block, kBlockShape);
    if (!masked_tensor) return std::unexpected(masked_tensor.error());
    auto time_domain_state_tensor = onnx::Tensor::wrap(time_domain_state_, kStateShape);
    if (!time_domain_state_tensor) return std::unexpected(time_domain_state_tensor.error());
    auto reference_block_tensor = onnx::Tensor::wrap(reference_input, kBlockShape);
    if (!reference_block_tensor) return std::unexpected(reference_block_tensor.error());

    // Inputs are bound by position, and the two magnitude spectra share one shape, so swapping
    // them would raise no error.
    const std::array<const onnx::Tensor*, 3> mask_inputs{&*mic_tensor, &*mask_state_tensor,
                                                         &*reference_tensor};
    const std::array<onnx::OutputSlot, 2> mask_outputs{onnx::OutputSlot{"Identity", mask},
                                                       onnx::OutputSlot{"Identity_1", mask_state_}};
    const std::array<const onnx::Tensor*, 3> time_domain_inputs{
        &*masked_tensor, &*time_domain_state_tensor, &*reference_block_tensor};
    const std::array<onnx::OutputSlot, 2> time_domain_outputs{
        onnx::OutputSlot{"Identity", output_block},
        onnx::OutputSlot{"Identity_1", time_domain_state_}};

    // kissfft does not normalise: forward followed by inverse multiplies a block by 512, which
    // this factor undoes.
    const float inverse_scale = 1.0f / static_cast<float>(kBlockLength);
    for (std::size_t h = 0; h < hops; ++h) {
        const std::size_t start = h * kHop;
        slide(mic_block_, mic.subspan(start, kHop));
        slide(reference_block_, reference.subspan(start, kHop));

        magnitude_spectrum(transforms_->forward.get(), mic_block_, mic_bins, mic_magnitudes);
        magnitude_spectrum(transforms_->forward.get(), reference_block_, reference_bins,
                           reference_magnitudes);

        // The state inputs view the same arrays the state outputs are copied into; the run
        // reads its inputs before any output is copied.
        if (auto ran = mask_session_.run(mask_inputs, mask_outputs); !ran) {
            return std::unexpected(ran.error());
        }

        for (std::size_t k = 0; k < kBins; ++k) {
            mic_bins[k].r *= mask[k];
            mic_bins[k].i *= mask[k];
        }
        // The inverse transform ignores the imaginary parts of the first and last bins; they are
        // zero for a real block unless the mask was not finite there.
        const bool edge_bins_real = mic_bins[0].i == 0.0f && mic_bins[kBins - 1].i == 0.0f;
        kiss_fftri(transforms_->inverse.get(), mic_bins.data(), masked_block.data());
        // NaN also fails the comparison with zero, so an infinite or NaN mask value at an edge bin
        // ends the call here: 0 times infinity is NaN.
        if (!edge_bins_real) {
            return std::unexpected(Error::fft(
                "inverse transform input has a non-zero imaginary part in its first or last bin"));
        }
        for (float& s : masked_block) s *= inverse_scale;
        std::copy(reference_block_.begin(), reference_block_.end(), reference_input.begin());

        if (auto ran = time_domain_session_.run(time_domain_inputs, time_domain_outputs); !ran) {
            return std::unexpected(ran.error());
        }

        // Four successive blocks overlap at a sample (512 / 128). The shift drops the hop already
        // emitted, and the last hop must then be zeroed or its old samples, now also at 256..383,
        // would be counted twice.
        std::copy(accumulator_.begin() + kHop, accumulator_.end(), accumulator_.begin());
        std::fill(accumulator_.end() - kHop, accumulator_.end(), 0.0f);
        for (std::size_t i = 0; i < kBlockLength; ++i) accumulator_[i] += output_block[i];
        // The first hop of the accumulator has now received its last contribution. It belongs to
        // the oldest 128 samples of the window, 384 before the hop just read, which is where the
        // output lag comes from.
        std::copy(accumulator_.begin(), accumulator_.begin() + kHop, result.begin() + start);
    }
    limit_peak(result);
    return result;
}

}  // namespace zelvar::aec
