#include "kernels.h"

#include <cstring>

namespace transcribe {
namespace {

// Four floats, one SSE register on every x86-64 machine.
using Lanes = float __attribute__((vector_size(16)));
constexpr size_t kLanes = 4;
constexpr size_t kStep = 2 * kLanes;  // columns per step: two sums per row

inline Lanes load(const float* p) {
    Lanes x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

inline float total(Lanes a, Lanes b) {
    const Lanes s = a + b;
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// The columns past the last whole step, in order.
inline float tail(const float* w, const float* v, size_t from, size_t cols) {
    float sum = 0.0f;
    for (size_t c = from; c < cols; ++c) sum += w[c] * v[c];
    return sum;
}

}  // namespace

void mat_vec(const float* m, size_t rows, size_t cols, size_t stride, const float* v,
             const float* bias, float* out) {
    const size_t whole = cols - cols % kStep;
    size_t r = 0;
    // Four rows at a time share the loads of v; eight sums in flight hide the adds' latency.
    for (; r + 4 <= rows; r += 4) {
        const float* w0 = m + r * stride;
        const float* w1 = w0 + stride;
        const float* w2 = w1 + stride;
        const float* w3 = w2 + stride;
        Lanes a0{}, b0{}, a1{}, b1{}, a2{}, b2{}, a3{}, b3{};
        for (size_t c = 0; c < whole; c += kStep) {
            const Lanes x = load(v + c), y = load(v + c + kLanes);
            a0 += load(w0 + c) * x;
            b0 += load(w0 + c + kLanes) * y;
            a1 += load(w1 + c) * x;
            b1 += load(w1 + c + kLanes) * y;
            a2 += load(w2 + c) * x;
            b2 += load(w2 + c + kLanes) * y;
            a3 += load(w3 + c) * x;
            b3 += load(w3 + c + kLanes) * y;
        }
        const float sums[4] = {
            total(a0, b0) + tail(w0, v, whole, cols), total(a1, b1) + tail(w1, v, whole, cols),
            total(a2, b2) + tail(w2, v, whole, cols), total(a3, b3) + tail(w3, v, whole, cols)};
        for (size_t k = 0; k < 4; ++k) out[r + k] = (bias ? bias[r + k] : 0.0f) + sums[k];
    }
    for (; r < rows; ++r) {
        const float* w = m + r * stride;
        Lanes a{}, b{};
        for (size_t c = 0; c < whole; c += kStep) {
            a += load(w + c) * load(v + c);
            b += load(w + c + kLanes) * load(v + c + kLanes);
        }
        out[r] = (bias ? bias[r] : 0.0f) + (total(a, b) + tail(w, v, whole, cols));
    }
}

}  // namespace transcribe
