// A hand-set acoustic model that reads tones: each non-blank token owns one mel band, and a tone
// at that band's centre frequency makes the model emit the token. Used to prove the whole path
// from samples to text through the front end, the network layers and CTC decoding.
#pragma once

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "gguf_writer.h"

namespace transcribe::testing {

inline constexpr uint32_t kToneMels = 40;
inline constexpr uint32_t kToneFft = 400;
inline const std::vector<std::string> kToneTokens = {"<blank>", "h", "i", " ", "o"};
inline const std::vector<uint32_t> kToneBands = {0, 12, 18, 24, 30};  // band of each token

// Centre frequency of a band of the engine's default filter bank (HTK mel, 0 Hz to 8 kHz).
inline double tone_band_centre(uint32_t band) {
    const double top = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
    const double mel = top * (band + 1) / (kToneMels + 1);
    return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
}

enum class ToneNetwork { linear_only, conv_gru, strided_conv_bilstm, reversed_filters };

inline std::vector<float> identity(size_t n, float scale) {
    std::vector<float> m(n * n, 0.0f);
    for (size_t i = 0; i < n; ++i) m[i * n + i] = scale;
    return m;
}

// The model image; the output layer scores token k by the feature of its band, blank by 0.
// extra may add further metadata and tensors.
inline std::string tone_model(ToneNetwork network,
                              const std::function<void(GgufWriter&)>& extra = {}) {
    GgufWriter w;
    w.string("general.architecture", "ctc");
    w.u32("ctc.sample_rate", 16000);
    w.u32("ctc.n_fft", kToneFft);
    w.u32("ctc.hop_length", 160);
    w.u32("ctc.n_mels", kToneMels);
    w.strings("tokenizer.ctc.tokens", kToneTokens);
    w.u32("ctc.blank_id", 0);
    const size_t n = kToneMels;
    const size_t vocab = kToneTokens.size();
    std::vector<uint32_t> bands = kToneBands;

    if (network == ToneNetwork::reversed_filters) {
        // The same filters in reverse band order, given as a tensor: the token bands follow.
        const size_t bins = kToneFft / 2 + 1;
        std::vector<float> filters(n * bins, 0.0f);
        const double top = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
        auto hz = [&](double i) {
            return 700.0 * (std::pow(10.0, top * i / (n + 1) / 2595.0) - 1.0);
        };
        for (size_t m = 0; m < n; ++m) {
            for (size_t b = 0; b < bins; ++b) {
                const double f = 8000.0 * b / (bins - 1);
                const double up = (f - hz(m)) / (hz(m + 1) - hz(m));
                const double down = (hz(m + 2) - f) / (hz(m + 2) - hz(m + 1));
                filters[(n - 1 - m) * bins + b] =
                    static_cast<float>(std::max(0.0, std::min(up, down)));
            }
        }
        w.tensor("frontend.mel_filters", {bins, n}, filters);
        for (size_t k = 1; k < vocab; ++k) bands[k] = static_cast<uint32_t>(n - 1 - bands[k]);
    }

    size_t width = n;
    float feature_scale = 1.0f;
    if (network == ToneNetwork::conv_gru || network == ToneNetwork::strided_conv_bilstm) {
        // Identity convolution (kernel 3, centre tap) lifted by 30 so that ReLU lets it through.
        std::vector<float> conv(3 * n * n, 0.0f);  // [out][in][k]
        for (size_t c = 0; c < n; ++c) conv[(c * n + c) * 3 + 1] = 1.0f;
        w.tensor("conv.0.weight", {3, n, n}, conv);
        w.tensor("conv.0.bias", {n}, std::vector<float>(n, 30.0f));
        if (network == ToneNetwork::strided_conv_bilstm) w.u32s("ctc.conv.stride", {2});
    }
    if (network == ToneNetwork::conv_gru) {
        // z saturates at 0, so h = n = tanh(0.5 * (x + 30) - 15): the sign of the log-mel value.
        w.string("ctc.rnn.type", "gru");
        std::vector<float> wih(3 * n * n, 0.0f), bih(3 * n, 0.0f);
        for (size_t j = 0; j < n; ++j) {
            wih[(2 * n + j) * n + j] = 0.5f;
            bih[n + j] = -20.0f;
            bih[2 * n + j] = -15.0f;
        }
        w.tensor("rnn.weight_ih", {n, 3 * n}, wih);
        w.tensor("rnn.weight_hh", {n, 3 * n}, std::vector<float>(3 * n * n, 0.0f));
        w.tensor("rnn.bias_ih", {3 * n}, bih);
        w.tensor("rnn.bias_hh", {3 * n}, std::vector<float>(3 * n, 0.0f));
        feature_scale = 10.0f;
    }
    if (network == ToneNetwork::strided_conv_bilstm) {
        // i and o saturate at 1, f at 0: c = g and h = tanh(g), in both directions.
        w.string("ctc.rnn.type", "lstm");
        w.boolean("ctc.rnn.bidirectional", true);
        std::vector<float> wih(4 * n * n, 0.0f), bih(4 * n, 0.0f);
        for (size_t j = 0; j < n; ++j) {
            bih[j] = 20.0f;
            bih[n + j] = -20.0f;
            wih[(2 * n + j) * n + j] = 0.5f;
            bih[2 * n + j] = -15.0f;
            bih[3 * n + j] = 20.0f;
        }
        for (const char* suffix : {"", "_reverse"}) {
            w.tensor(std::string("rnn.weight_ih") + suffix, {n, 4 * n}, wih);
            w.tensor(std::string("rnn.weight_hh") + suffix, {n, 4 * n},
                     std::vector<float>(4 * n * n, 0.0f));
            w.tensor(std::string("rnn.bias_ih") + suffix, {4 * n}, bih);
            w.tensor(std::string("rnn.bias_hh") + suffix, {4 * n}, std::vector<float>(4 * n, 0.0f));
        }
        width = 2 * n;
        feature_scale = 5.0f;
    }
    std::vector<float> out(vocab * width, 0.0f);  // [vocab][width]
    for (size_t k = 1; k < vocab; ++k) {
        out[k * width + bands[k]] = feature_scale;
        if (width == 2 * n) out[k * width + n + bands[k]] = feature_scale;
    }
    w.tensor("output.weight", {width, vocab}, out);
    w.tensor("output.bias", {vocab}, std::vector<float>(vocab, 0.0f));
    if (extra) extra(w);
    return w.image();
}

// Samples that spell the text in tones (0.25 s each, amplitude 0.5) with 0.15 s of silence
// before, between and after them.
inline std::vector<float> tone_speech(const std::string& text) {
    std::vector<float> samples(2400, 0.0f);
    for (const char c : text) {
        size_t token = 0;
        for (size_t k = 1; k < kToneTokens.size(); ++k) {
            if (kToneTokens[k] == std::string(1, c)) token = k;
        }
        const double f = tone_band_centre(kToneBands[token]);
        for (size_t i = 0; i < 4000; ++i) {
            samples.push_back(
                static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * f * i / 16000.0)));
        }
        samples.insert(samples.end(), 2400, 0.0f);
    }
    return samples;
}

}  // namespace transcribe::testing
