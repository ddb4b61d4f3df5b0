// Small single-precision vector routines of the offline echo cancellation: plain loops whose
// summation order is fixed, so results do not depend on how a compiler or a library would split
// the work.
#pragma once

#include <cstddef>
#include <span>

namespace zelvar::audio::echo_math {

// Σ a[i]·b[i] over the first `count` elements in 32-bit float. Eight running sums take the
// elements i ≡ 0 … 7 (mod 8) in increasing order, the tail joins them by position, and the
// eight are then added pairwise ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)). The order is
// fixed; the independent sums let the compiler use vector registers without reassociating.
inline float dotProduct(const float* a, const float* b, std::size_t count) {
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (std::size_t lane = 0; lane < 8; ++lane) s[lane] += a[i + lane] * b[i + lane];
    }
    for (std::size_t lane = 0; i + lane < count; ++lane) s[lane] += a[i + lane] * b[i + lane];
    return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

// The same in 64-bit float, with four running sums (i ≡ 0 … 3 mod 4) joined as
// (s0 + s2) + (s1 + s3).
inline double dotProduct(const double* a, const double* b, std::size_t count) {
    double s[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) s[lane] += a[i + lane] * b[i + lane];
    }
    for (std::size_t lane = 0; i + lane < count; ++lane) s[lane] += a[i + lane] * b[i + lane];
    return (s[0] + s[2]) + (s[1] + s[3]);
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
