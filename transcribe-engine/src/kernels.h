// The engine's inner loops: matrix-vector products written so that the compiler keeps several
// independent sums in vector registers. Every product adds in the same order on every machine,
// so a model gives the same scores wherever it runs.
#pragma once

#include <cstddef>

namespace transcribe {

// out[r] = (bias ? bias[r] : 0) + sum_c m[r * stride + c] * v[c], for r < rows and c < cols.
// `out` must not overlap `m` or `v`.
void mat_vec(const float* m, size_t rows, size_t cols, size_t stride, const float* v,
             const float* bias, float* out);

// The same product with `count` vectors, v + k * v_stride for k < count, into
// out + k * out_stride: each result is bit for bit what mat_vec gives for its vector, but the
// matrix is read once for several vectors.
void mat_vecs(const float* m, size_t rows, size_t cols, size_t stride, const float* v,
              size_t v_stride, size_t count, const float* bias, float* out, size_t out_stride);

}  // namespace transcribe
