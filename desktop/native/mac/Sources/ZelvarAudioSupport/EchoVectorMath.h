// Small single-precision vector routines of the offline echo cancellation: plain loops whose
// summation order is fixed (first element first), so results do not depend on how a compiler or
// a library would split the work.
#pragma once

#include <cstddef>
#include <span>

namespace zelvar::audio::echo_math {

// Σ a[i]·b[i] over the first `count` elements, accumulated in 32-bit float from i = 0 upwards.
inline float dotProduct(const float* a, const float* b, std::size_t count) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

// Σ x[i] over the first `count` elements, in 32-bit float from i = 0 upwards.
inline float sum(const float* x, std::size_t count) {
    float total = 0.0f;
    for (std::size_t i = 0; i < count; ++i) total += x[i];
    return total;
}

// Correlation form of a convolution: out[n] = Σₖ signal[n + k]·filter[k] for k = 0 … taps − 1
// and n = 0 … out.size() − 1; `signal` must hold out.size() + taps − 1 samples.
inline void correlate(std::span<const float> signal, std::span<const float> filter,
                      std::span<float> out) {
    const std::size_t taps = filter.size();
    for (std::size_t n = 0; n < out.size(); ++n) {
        out[n] = dotProduct(signal.data() + n, filter.data(), taps);
    }
}

}  // namespace zelvar::audio::echo_math
