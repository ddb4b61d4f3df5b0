#include "kernels.h"

#include <cstring>

namespace transcribe {
namespace {

// Eight floats: the columns of one step. Every sum keeps two partial sums of four lanes, the
// step's first and second halves, added lane by lane and then pairwise. On a machine with AVX a
// value is one register; elsewhere the compiler splits it into two SSE registers, and the sums
// come out bit for bit the same. Neither form multiplies and adds in one rounding.
using Lanes = float __attribute__((vector_size(32)));
constexpr size_t kStep = 8;

// Values of Lanes pass by reference: a function that takes or returns one by value has another
// calling convention with AVX than without, and these are inlined anyway.
[[gnu::always_inline]] inline void load(Lanes& x, const float* p) { std::memcpy(&x, p, sizeof x); }

[[gnu::always_inline]] inline float total(const Lanes& a) {
    const float s0 = a[0] + a[4], s1 = a[1] + a[5], s2 = a[2] + a[6], s3 = a[3] + a[7];
    return (s0 + s1) + (s2 + s3);
}

// The columns past the last whole step, in order.
[[gnu::always_inline]] inline float tail(const float* w, const float* v, size_t from, size_t cols) {
    float sum = 0.0f;
    for (size_t c = from; c < cols; ++c) sum += w[c] * v[c];
    return sum;
}

struct Product {
    const float* m;
    size_t rows, cols, stride;
    const float* v;
    size_t v_stride;
    const float* bias;
    float* out;
    size_t out_stride;
};

// Rows [r, r + R) times vectors [k, k + V): the weights of a step are loaded once for all V
// vectors and each vector's once for all R rows.
template <size_t R, size_t V>
[[gnu::always_inline]] inline void block(const Product& p, size_t r, size_t k) {
    const size_t whole = p.cols - p.cols % kStep;
    const float* w[R];
    const float* x[V];
    // The small loops are unrolled whole, so that the sums stay in registers.
#pragma GCC unroll 8
    for (size_t i = 0; i < R; ++i) w[i] = p.m + (r + i) * p.stride;
#pragma GCC unroll 8
    for (size_t j = 0; j < V; ++j) x[j] = p.v + (k + j) * p.v_stride;
    Lanes acc[R][V] = {};
    for (size_t c = 0; c < whole; c += kStep) {
        Lanes xs[V];
#pragma GCC unroll 8
        for (size_t j = 0; j < V; ++j) load(xs[j], x[j] + c);
#pragma GCC unroll 8
        for (size_t i = 0; i < R; ++i) {
            Lanes ws;
            load(ws, w[i] + c);
#pragma GCC unroll 8
            for (size_t j = 0; j < V; ++j) acc[i][j] += ws * xs[j];
        }
    }
#pragma GCC unroll 8
    for (size_t j = 0; j < V; ++j) {
        float* out = p.out + (k + j) * p.out_stride;
#pragma GCC unroll 8
        for (size_t i = 0; i < R; ++i) {
            const float sum = total(acc[i][j]) + tail(w[i], x[j], whole, p.cols);
            out[r + i] = (p.bias ? p.bias[r + i] : 0.0f) + sum;
        }
    }
}

// Vectors V at a time, rows R at a time, then the remainders one by one.
template <size_t R, size_t V>
[[gnu::always_inline]] inline void products(const Product& p, size_t count) {
    size_t k = 0;
    for (; k + V <= count; k += V) {
        size_t r = 0;
        for (; r + R <= p.rows; r += R) block<R, V>(p, r, k);
        for (; r < p.rows; ++r) block<1, V>(p, r, k);
    }
    for (; k < count; ++k) {
        size_t r = 0;
        for (; r + 4 <= p.rows; r += 4) block<4, 1>(p, r, k);
        for (; r < p.rows; ++r) block<1, 1>(p, r, k);
    }
}

// Sixteen registers of eight lanes hold 4 x 2 sums with the loads beside them; with two
// registers per value, half as many. TRANSCRIBE_KERNELS_PORTABLE leaves the AVX form out (its
// tests build the kernels both ways).
#if defined(__x86_64__) && !defined(TRANSCRIBE_KERNELS_PORTABLE)
#define TRANSCRIBE_KERNELS_AVX 1
__attribute__((target("avx"))) void products_avx(const Product& p, size_t count) {
    products<4, 2>(p, count);
}
#endif

void products_portable(const Product& p, size_t count) { products<2, 2>(p, count); }

void run(const Product& p, size_t count) {
#if defined(TRANSCRIBE_KERNELS_AVX)
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx) return products_avx(p, count);
#endif
    products_portable(p, count);
}

}  // namespace

void mat_vec(const float* m, size_t rows, size_t cols, size_t stride, const float* v,
             const float* bias, float* out) {
    run({m, rows, cols, stride, v, 0, bias, out, 0}, 1);
}

void mat_vecs(const float* m, size_t rows, size_t cols, size_t stride, const float* v,
              size_t v_stride, size_t count, const float* bias, float* out, size_t out_stride) {
    run({m, rows, cols, stride, v, v_stride, bias, out, out_stride}, count);
}

}  // namespace transcribe
