// Small single-precision vector routines of the offline echo cancellation: plain loops whose
// summation order is fixed, so results do not depend on how a compiler or a library would split
// the work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

namespace zelvar::audio::echo_math {

// Σ a[i]·b[i] over the first `count` elements in 32-bit float. Eight running sums take the
// elements i ≡ 0 … 7 (mod 8) in increasing order, the tail joins them by position, and the
// eight are then added pairwise ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)). The order is
// fixed; the independent sums let the compiler use vector registers without reassociating.
// The 64-bit form has four running sums (i ≡ 0 … 3 mod 4) joined as (s0 + s2) + (s1 + s3).
template <typename T>
struct DotLanes {
    static constexpr std::size_t width = sizeof(T) == 4 ? 8 : 4;
    T s[width] = {};

    // Adds a[i]·b[i] for i = begin … count − 1; `begin` is a multiple of the width.
    void add(const T* a, const T* b, std::size_t begin, std::size_t count) {
        std::size_t i = begin;
        for (; i + width <= count; i += width) {
            for (std::size_t lane = 0; lane < width; ++lane) s[lane] += a[i + lane] * b[i + lane];
        }
        for (std::size_t lane = 0; i + lane < count; ++lane) s[lane] += a[i + lane] * b[i + lane];
    }

    T total() const {
        if constexpr (width == 8) {
            return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
        } else {
            return (s[0] + s[2]) + (s[1] + s[3]);
        }
    }
};

inline float dotProduct(const float* a, const float* b, std::size_t count) {
    DotLanes<float> lanes;
    lanes.add(a, b, 0, count);
    return lanes.total();
}

inline double dotProduct(const double* a, const double* b, std::size_t count) {
    DotLanes<double> lanes;
    lanes.add(a, b, 0, count);
    return lanes.total();
}

// Four dot products that share their first operand: out[r] = dotProduct(a, b[r], count[r]),
// each with exactly the summation order of dotProduct. The four run interleaved over their
// common length, so that one load of `a` serves four independent chains of sums; the tails
// past the common length go on lane by lane. dotProducts4 takes the wide form where the
// processor has it.
//
// Wide form: 32-byte vectors, one holding every lane of a product. Only multiply and add are
// used (no fused multiply-add), so the sums are bit for bit those of the narrow form.
template <typename T>
__attribute__((target("avx"))) void dotProducts4Wide(const T* a, const T* const b[4],
                                                     const std::size_t count[4], T out[4]) {
    constexpr std::size_t width = DotLanes<T>::width;
    typedef T Full __attribute__((vector_size(32)));
    static_assert(sizeof(Full) == width * sizeof(T));
    const T* const b0 = b[0];
    const T* const b1 = b[1];
    const T* const b2 = b[2];
    const T* const b3 = b[3];
    Full s0 = {}, s1 = {}, s2 = {}, s3 = {}, x, y;
    const std::size_t common = std::min({count[0], count[1], count[2], count[3]}) / width * width;
    for (std::size_t i = 0; i < common; i += width) {
        __builtin_memcpy(&x, a + i, sizeof x);
        __builtin_memcpy(&y, b0 + i, sizeof y);
        s0 += x * y;
        __builtin_memcpy(&y, b1 + i, sizeof y);
        s1 += x * y;
        __builtin_memcpy(&y, b2 + i, sizeof y);
        s2 += x * y;
        __builtin_memcpy(&y, b3 + i, sizeof y);
        s3 += x * y;
    }
    DotLanes<T> lanes[4];
    __builtin_memcpy(lanes[0].s, &s0, sizeof s0);
    __builtin_memcpy(lanes[1].s, &s1, sizeof s1);
    __builtin_memcpy(lanes[2].s, &s2, sizeof s2);
    __builtin_memcpy(lanes[3].s, &s3, sizeof s3);
    for (std::size_t r = 0; r < 4; ++r) {
        lanes[r].add(a, b[r], common, count[r]);
        out[r] = lanes[r].total();
    }
}

inline bool hasWideVectors() {
    static const bool supported = __builtin_cpu_supports("avx");
    return supported;
}

// Narrow form: 16-byte vectors, two per product.
template <typename T>
inline void dotProducts4Narrow(const T* a, const T* const b[4], const std::size_t count[4],
                               T out[4]) {
    constexpr std::size_t width = DotLanes<T>::width;
    // The lanes' running sums live in two 16-byte vectors per product; lane-wise multiply and
    // add are exactly the scalar operations of DotLanes.
    typedef T Half __attribute__((vector_size(16)));
    constexpr std::size_t half = 16 / sizeof(T);
    static_assert(2 * half == width);
    const auto load = [](const T* p) {
        Half v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    // Written out for the four products so that all eight sums stay in registers.
    const T* const b0 = b[0];
    const T* const b1 = b[1];
    const T* const b2 = b[2];
    const T* const b3 = b[3];
    Half low[4] = {};
    Half high[4] = {};
    Half l0 = {}, l1 = {}, l2 = {}, l3 = {}, h0 = {}, h1 = {}, h2 = {}, h3 = {};
    const std::size_t common = std::min({count[0], count[1], count[2], count[3]}) / width * width;
    for (std::size_t i = 0; i < common; i += width) {
        const Half x0 = load(a + i);
        const Half x1 = load(a + i + half);
        l0 += x0 * load(b0 + i);
        h0 += x1 * load(b0 + i + half);
        l1 += x0 * load(b1 + i);
        h1 += x1 * load(b1 + i + half);
        l2 += x0 * load(b2 + i);
        h2 += x1 * load(b2 + i + half);
        l3 += x0 * load(b3 + i);
        h3 += x1 * load(b3 + i + half);
    }
    low[0] = l0, low[1] = l1, low[2] = l2, low[3] = l3;
    high[0] = h0, high[1] = h1, high[2] = h2, high[3] = h3;
    for (std::size_t r = 0; r < 4; ++r) {
        DotLanes<T> lanes;
        std::memcpy(lanes.s, &low[r], sizeof(Half));
        std::memcpy(lanes.s + half, &high[r], sizeof(Half));
        lanes.add(a, b[r], common, count[r]);
        out[r] = lanes.total();
    }
}

template <typename T>
inline void dotProducts4(const T* a, const T* const b[4], const std::size_t count[4], T out[4]) {
    if (hasWideVectors()) {
        dotProducts4Wide(a, b, count, out);
    } else {
        dotProducts4Narrow(a, b, count, out);
    }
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
    const std::size_t counts[4] = {taps, taps, taps, taps};
    std::size_t n = 0;
    for (; n + 4 <= out.size(); n += 4) {
        const float* const windows[4] = {signal.data() + n, signal.data() + n + 1,
                                         signal.data() + n + 2, signal.data() + n + 3};
        dotProducts4(filter.data(), windows, counts, out.data() + n);
    }
    for (; n < out.size(); ++n) out[n] = dotProduct(signal.data() + n, filter.data(), taps);
}

}  // namespace zelvar::audio::echo_math
