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

}  // namespace transcribe
