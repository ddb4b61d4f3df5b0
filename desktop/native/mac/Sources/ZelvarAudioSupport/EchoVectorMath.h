// Small single-precision vector routines of the offline echo cancellation: plain loops whose
// summation order is fixed, so results do not depend on how a compiler or a library would split
// the work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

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

// Vectors of lane sums are cleared and read lane by lane, so that they can stay in registers
// (a block copy through memory costs more than a short sum).
template <typename V, std::size_t N>
__attribute__((always_inline)) inline void clearAll(V (&v)[N]) {
#pragma GCC unroll 16
    for (std::size_t i = 0; i < N; ++i) v[i] = V{};
}

template <typename T, typename V>
__attribute__((always_inline)) inline void copyLanes(T* out, const V& v, std::size_t count) {
#pragma GCC unroll 8
    for (std::size_t lane = 0; lane < count; ++lane) out[lane] = v[lane];
}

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

inline bool hasWideVectors() {
    static const bool supported = __builtin_cpu_supports("avx");
    return supported;
}

// The lane sums of the M × N dot products a[m]·b[n] over their first `common` elements
// (a multiple of the lane width), in exactly DotLanes' order, so that the caller can go on with
// DotLanes::add to each product's own length and take its total. The body is written once on
// 32-byte vectors; the wide form has it compiled for AVX, the narrow form for two 16-byte
// halves (the same lane-wise operations).
template <typename T, std::size_t M, std::size_t N>
__attribute__((always_inline)) inline void laneSumsBody(const T* const a[M], const T* const b[N],
                                                        std::size_t common,
                                                        DotLanes<T> lanes[M][N]) {
    constexpr std::size_t width = DotLanes<T>::width;
    typedef T Full __attribute__((vector_size(32)));
    static_assert(sizeof(Full) == width * sizeof(T));
    Full s[M][N];
#pragma GCC unroll 4
    for (std::size_t m = 0; m < M; ++m) clearAll(s[m]);
    for (std::size_t i = 0; i < common; i += width) {
        Full x[M];
#pragma GCC unroll 4
        for (std::size_t m = 0; m < M; ++m) __builtin_memcpy(&x[m], a[m] + i, sizeof x[m]);
#pragma GCC unroll 8
        for (std::size_t n = 0; n < N; ++n) {
            Full y;
            __builtin_memcpy(&y, b[n] + i, sizeof y);
#pragma GCC unroll 4
            for (std::size_t m = 0; m < M; ++m) s[m][n] += x[m] * y;
        }
    }
    for (std::size_t m = 0; m < M; ++m) {
        for (std::size_t n = 0; n < N; ++n) {
            lanes[m][n] = DotLanes<T>{};
            copyLanes(lanes[m][n].s, s[m][n], width);
        }
    }
}

template <typename T, std::size_t M, std::size_t N>
__attribute__((target("avx"))) void laneSumsWide(const T* const a[M], const T* const b[N],
                                                 std::size_t common, DotLanes<T> lanes[M][N]) {
    laneSumsBody<T, M, N>(a, b, common, lanes);
}

template <typename T, std::size_t M, std::size_t N>
void laneSumsNarrow(const T* const a[M], const T* const b[N], std::size_t common,
                    DotLanes<T> lanes[M][N]) {
    laneSumsBody<T, M, N>(a, b, common, lanes);
}

template <typename T, std::size_t M, std::size_t N>
inline void laneSums(const T* const a[M], const T* const b[N], std::size_t common,
                     DotLanes<T> lanes[M][N]) {
    if (hasWideVectors()) {
        laneSumsWide<T, M, N>(a, b, common, lanes);
    } else {
        laneSumsNarrow<T, M, N>(a, b, common, lanes);
    }
}

// N dot products that share their first operand: out[r] = dotProduct(a, b[r], count[r]),
// each with exactly the summation order of dotProduct. The N run interleaved over their common
// length, so that one load of `a` serves N independent chains of sums; the tails past the
// common length go on lane by lane. dotProducts takes the wide form where the processor has
// it. Only multiply and add are used (no fused multiply-add), so the sums are bit for bit those
// of the scalar form.
template <typename T, std::size_t N,
          void (*laneSumsForm)(const T* const[1], const T* const[N], std::size_t,
                               DotLanes<T>[1][N])>
inline void dotProductsBy(const T* a, const T* const b[N], const std::size_t count[N], T out[N]) {
    constexpr std::size_t width = DotLanes<T>::width;
    const std::size_t common = *std::min_element(count, count + N) / width * width;
    const T* const shared[1] = {a};
    DotLanes<T> lanes[1][N];
    laneSumsForm(shared, b, common, lanes);
    for (std::size_t r = 0; r < N; ++r) {
        lanes[0][r].add(a, b[r], common, count[r]);
        out[r] = lanes[0][r].total();
    }
}

template <typename T, std::size_t N>
void dotProductsWide(const T* a, const T* const b[N], const std::size_t count[N], T out[N]) {
    dotProductsBy<T, N, &laneSumsWide<T, 1, N>>(a, b, count, out);
}

template <typename T, std::size_t N>
void dotProductsNarrow(const T* a, const T* const b[N], const std::size_t count[N], T out[N]) {
    dotProductsBy<T, N, &laneSumsNarrow<T, 1, N>>(a, b, count, out);
}

template <typename T, std::size_t N>
inline void dotProducts(const T* a, const T* const b[N], const std::size_t count[N], T out[N]) {
    if (hasWideVectors()) {
        dotProductsWide<T, N>(a, b, count, out);
    } else {
        dotProductsNarrow<T, N>(a, b, count, out);
    }
}

// N dot products of one shared operand with N others, together with the N others' own
// energies: cross[r] = dotProduct(a, b[r], count[r]) and energy[r] = dotProduct(b[r], b[r],
// count[r]), each with exactly the summation order of dotProduct. The body is written once on
// 32-byte vectors; the wide form has it compiled for AVX, the narrow form for two 16-byte
// halves (the same lane-wise operations).
template <typename T, std::size_t N>
__attribute__((always_inline)) inline void crossAndEnergiesBody(const T* a, const T* const b[N],
                                                                const std::size_t count[N],
                                                                T cross[N], T energy[N]) {
    constexpr std::size_t width = DotLanes<T>::width;
    typedef T Full __attribute__((vector_size(32)));
    static_assert(sizeof(Full) == width * sizeof(T));
    Full c[N];
    Full e[N];
    clearAll(c);
    clearAll(e);
    const std::size_t common = *std::min_element(count, count + N) / width * width;
    for (std::size_t i = 0; i < common; i += width) {
        Full x;
        __builtin_memcpy(&x, a + i, sizeof x);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < N; ++r) {
            Full y;
            __builtin_memcpy(&y, b[r] + i, sizeof y);
            c[r] += x * y;
            e[r] += y * y;
        }
    }
    for (std::size_t r = 0; r < N; ++r) {
        DotLanes<T> crossLanes;
        DotLanes<T> energyLanes;
        copyLanes(crossLanes.s, c[r], width);
        copyLanes(energyLanes.s, e[r], width);
        crossLanes.add(a, b[r], common, count[r]);
        energyLanes.add(b[r], b[r], common, count[r]);
        cross[r] = crossLanes.total();
        energy[r] = energyLanes.total();
    }
}

template <typename T, std::size_t N>
__attribute__((target("avx"))) void crossAndEnergiesWide(const T* a, const T* const b[N],
                                                         const std::size_t count[N], T cross[N],
                                                         T energy[N]) {
    crossAndEnergiesBody<T, N>(a, b, count, cross, energy);
}

template <typename T, std::size_t N>
void crossAndEnergiesNarrow(const T* a, const T* const b[N], const std::size_t count[N], T cross[N],
                            T energy[N]) {
    crossAndEnergiesBody<T, N>(a, b, count, cross, energy);
}

template <typename T, std::size_t N>
inline void crossAndEnergies(const T* a, const T* const b[N], const std::size_t count[N],
                             T cross[N], T energy[N]) {
    if (hasWideVectors()) {
        crossAndEnergiesWide<T, N>(a, b, count, cross, energy);
    } else {
        crossAndEnergiesNarrow<T, N>(a, b, count, cross, energy);
    }
}

// Sums of products at N consecutive shifts, one running sum per shift in plain sequential
// order (no lanes): for q < N, cross[q] = Σ a[j]·b[j + first + q] and energy[q] =
// Σ b[j + first + q]², each over j = 0 … count[q] − 1 added from j = 0 upwards in 64-bit
// float. Four shifts share one vector, so every sum is bit for bit that of a scalar loop.
template <std::size_t N>
__attribute__((always_inline)) inline void shiftedSumsBody(const double* a, const double* b,
                                                           std::size_t first,
                                                           const std::size_t count[N],
                                                           double cross[N], double energy[N]) {
    typedef double Quad __attribute__((vector_size(32)));
    static_assert(N % 4 == 0);
    constexpr std::size_t groups = N / 4;
    Quad c[groups];
    Quad e[groups];
    clearAll(c);
    clearAll(e);
    const std::size_t common = *std::min_element(count, count + N);
    const double* const shifted = b + first;
    for (std::size_t j = 0; j < common; ++j) {
        const Quad x = {a[j], a[j], a[j], a[j]};
#pragma GCC unroll 8
        for (std::size_t g = 0; g < groups; ++g) {
            Quad y;
            __builtin_memcpy(&y, shifted + j + 4 * g, sizeof y);
            c[g] += x * y;
            e[g] += y * y;
        }
    }
    for (std::size_t q = 0; q < N; ++q) {
        double crossSum = c[q / 4][q % 4];
        double energySum = e[q / 4][q % 4];
        for (std::size_t j = common; j < count[q]; ++j) {
            const double y = shifted[j + q];
            crossSum += a[j] * y;
            energySum += y * y;
        }
        cross[q] = crossSum;
        energy[q] = energySum;
    }
}

template <std::size_t N>
__attribute__((target("avx"))) void shiftedSumsWide(const double* a, const double* b,
                                                    std::size_t first, const std::size_t count[N],
                                                    double cross[N], double energy[N]) {
    shiftedSumsBody<N>(a, b, first, count, cross, energy);
}

template <std::size_t N>
void shiftedSumsNarrow(const double* a, const double* b, std::size_t first,
                       const std::size_t count[N], double cross[N], double energy[N]) {
    shiftedSumsBody<N>(a, b, first, count, cross, energy);
}

template <std::size_t N>
inline void shiftedSums(const double* a, const double* b, std::size_t first,
                        const std::size_t count[N], double cross[N], double energy[N]) {
    if (hasWideVectors()) {
        shiftedSumsWide<N>(a, b, first, count, cross, energy);
    } else {
        shiftedSumsNarrow<N>(a, b, first, count, cross, energy);
    }
}

// dotProduct(x, x, c) for every c of `counts` (ascending), from one pass over x: the running
// lane sums after c elements are exactly those a sum of c elements ends with.
inline std::vector<float> prefixEnergies(const float* x, std::span<const std::size_t> counts) {
    std::vector<float> out;
    out.reserve(counts.size());
    DotLanes<float> lanes;
    constexpr std::size_t width = DotLanes<float>::width;
    std::size_t done = 0;
    for (const std::size_t c : counts) {
        for (; done < c; ++done) lanes.s[done % width] += x[done] * x[done];
        out.push_back(lanes.total());
    }
    return out;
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
    constexpr std::size_t group = 8;
    const std::size_t taps = filter.size();
    std::size_t counts[group];
    std::fill(counts, counts + group, taps);
    std::size_t n = 0;
    for (; n + group <= out.size(); n += group) {
        const float* windows[group];
        for (std::size_t r = 0; r < group; ++r) windows[r] = signal.data() + n + r;
        dotProducts<float, group>(filter.data(), windows, counts, out.data() + n);
    }
    for (; n < out.size(); ++n) out[n] = dotProduct(signal.data() + n, filter.data(), taps);
}

}  // namespace zelvar::audio::echo_math
