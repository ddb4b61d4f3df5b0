#include "kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace transcribe {
namespace {

// The order the engine promises on every machine: per row, columns in steps of eight, each step's
// first four and last four lanes summed apart, then the halves lane by lane and pairwise, then
// the remaining columns in order, then the bias.
float ordered_product(const float* w, const float* v, size_t cols, const float* bias) {
    float a[4] = {}, b[4] = {};
    const size_t whole = cols - cols % 8;
    for (size_t c = 0; c < whole; c += 8) {
        for (size_t l = 0; l < 4; ++l) {
            a[l] += w[c + l] * v[c + l];
            b[l] += w[c + 4 + l] * v[c + 4 + l];
        }
    }
    float s[4];
    for (size_t l = 0; l < 4; ++l) s[l] = a[l] + b[l];
    float rest = 0.0f;
    for (size_t c = whole; c < cols; ++c) rest += w[c] * v[c];
    return (bias ? *bias : 0.0f) + (((s[0] + s[1]) + (s[2] + s[3])) + rest);
}

// Magnitudes over six decades, so that sums in another order come out in other bits.
std::vector<float> random_values(std::mt19937& rng, size_t n) {
    std::uniform_real_distribution<float> exponent(-3.0f, 3.0f), sign(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = std::copysign(std::pow(10.0f, exponent(rng)), sign(rng));
    return v;
}

TEST(Kernels, EveryProductAddsInTheOrderPromisedAtEverySize) {
    std::mt19937 rng(5);
    const float kGap = -12345.0f;  // in the output rows' padding, which must stay as it is
    bool orders_told_apart = false;
    struct Case {
        size_t rows, cols, count;
        bool bias;
    };
    // Rows around the blocks of four and two, columns around the step of eight, vectors around
    // the pairs the products take together.
    for (const Case& c : {Case{1, 1, 1, true}, Case{3, 7, 2, true}, Case{4, 8, 3, false},
                          Case{5, 9, 4, true}, Case{11, 37, 5, true}, Case{8, 256, 7, true},
                          Case{6, 1280, 2, false}, Case{2, 16, 1, true}}) {
        const size_t stride = c.cols + 3, v_stride = c.cols + 5, out_stride = c.rows + 2;
        const auto m = random_values(rng, c.rows * stride);
        const auto v = random_values(rng, c.count * v_stride);
        const auto bias = random_values(rng, c.rows);
        const float* b = c.bias ? bias.data() : nullptr;
        std::vector<float> out(c.count * out_stride, kGap);
        mat_vecs(m.data(), c.rows, c.cols, stride, v.data(), v_stride, c.count, b, out.data(),
                 out_stride);
        std::vector<float> single(c.rows);
        for (size_t k = 0; k < c.count; ++k) {
            const float* x = v.data() + k * v_stride;
            mat_vec(m.data(), c.rows, c.cols, stride, x, b, single.data());
            for (size_t r = 0; r < c.rows; ++r) {
                const float expected =
                    ordered_product(m.data() + r * stride, x, c.cols, b ? b + r : nullptr);
                EXPECT_EQ(out[k * out_stride + r], expected)
                    << c.rows << "x" << c.cols << " vector " << k << " row " << r;
                EXPECT_EQ(single[r], expected) << "mat_vec, " << c.rows << "x" << c.cols;
                float plain = b ? b[r] : 0.0f;
                for (size_t col = 0; col < c.cols; ++col) plain += m[r * stride + col] * x[col];
                orders_told_apart |= plain != expected;
            }
            for (size_t r = c.rows; r < out_stride; ++r)
                EXPECT_EQ(out[k * out_stride + r], kGap) << "padding written";
        }
    }
    EXPECT_TRUE(orders_told_apart) << "the values cannot tell one order of additions from another";
}

}  // namespace
}  // namespace transcribe
