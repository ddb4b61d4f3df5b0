/*
 * Runs a built model on samples: log-mel frames go through the convolutions, the optional
 * recurrent layer and the output layer, and the scores are decoded into text. Stages pass along a
 * matrix with one row per frame, and the columns of one result are the inputs of the next. Nothing
 * is kept between calls: recurrent and decoding state are locals, and the model is read without
 * being changed.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "kernels.h"
#include "model.h"

namespace transcribe {
namespace {

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Starts from a zero state and writes hidden columns of output, from column on, in the row of the
// frame just read. Kinds other than gru are treated as lstm, so the caller must have ruled out
// none.
void run_direction(RecurrentKind kind, const RecurrentDirection& d, size_t hidden,
                   const Matrix& input, bool reverse, Matrix& output, size_t column) {
    // The input's part of the gates does not depend on the state: it is computed for a block of
    // frames at once, so that each step reads only the recurrent weights, and the memory it
    // takes does not grow with the input.
    constexpr size_t kBlock = 64;
    const Matrix& w = d.weight_hh;
    const size_t width = d.weight_ih.rows;
    std::vector<float> h(hidden, 0.0f), c(hidden, 0.0f), gh(w.rows), input_gates(kBlock * width);
    size_t block_first = 0, block_size = 0;  // the block's frames: [first, first + size)
    for (size_t step = 0; step < input.rows; ++step) {
        const size_t t = reverse ? input.rows - 1 - step : step;
        // A block is computed when t leaves the current one. Backward over 100 frames, t = 99
        // loads frames 36 to 99 and t = 35 then loads 0 to 35; forward it is 0 to 63, then 64 to
        // 99.
        if (t < block_first || t >= block_first + block_size) {
            block_size = std::min(kBlock, input.rows - step);
            block_first = reverse ? t + 1 - block_size : t;
            mat_vecs(d.weight_ih.data.data(), width, d.weight_ih.cols, d.weight_ih.cols,
                     input.row(block_first), input.cols, block_size, d.bias_ih.data(),
                     input_gates.data(), width);
        }
        const float* gx = input_gates.data() + (t - block_first) * width;
        // The state's part is finished from the previous h before the loops below overwrite h in
        // place.
        mat_vec(w.data.data(), w.rows, w.cols, w.cols, h.data(), d.bias_hh.data(), gh.data());
        if (kind == RecurrentKind::gru) {
            for (size_t j = 0; j < hidden; ++j) {
                const float r = sigmoid(gx[j] + gh[j]);
                const float z = sigmoid(gx[hidden + j] + gh[hidden + j]);
                // The reset gate r scales the finished product with its bias, not h before the
                // product, so one mat_vec serves all three gates.
                const float n = std::tanh(gx[2 * hidden + j] + r * gh[2 * hidden + j]);
                h[j] = (1.0f - z) * n + z * h[j];
            }
        } else {
            for (size_t j = 0; j < hidden; ++j) {
                const float i = sigmoid(gx[j] + gh[j]);
                const float f = sigmoid(gx[hidden + j] + gh[hidden + j]);
                const float g = std::tanh(gx[2 * hidden + j] + gh[2 * hidden + j]);
                const float o = sigmoid(gx[3 * hidden + j] + gh[3 * hidden + j]);
                // The cell goes first because h is computed from its new value.
                c[j] = f * c[j] + i * g;
                h[j] = o * std::tanh(c[j]);
            }
        }
        std::copy(h.begin(), h.end(), output.row(t) + column);
    }
}

}  // namespace

Matrix conv1d_relu(const Conv1d& conv, const Matrix& input) {
    const size_t pad = conv.kernel / 2;
    const size_t length = input.rows;
    // Needs at least one input frame, or the unsigned subtraction can wrap. 100 frames with kernel
    // 3 and stride 2 give (100 + 2 - 3) / 2 + 1 = 50; an even kernel of 4 at stride 1 gives 101.
    const size_t out_length = (length + 2 * pad - conv.kernel) / conv.stride + 1;
    // With pad zero frames before and after the input, the frames under output t's window are
    // kernel * in consecutive floats; the weights are laid out to match, [out][kernel][in].
    const size_t window = conv.kernel * conv.in;
    std::vector<float> padded((length + 2 * pad) * conv.in, 0.0f);
    std::copy(input.data.begin(),
              input.data.begin() + static_cast<std::ptrdiff_t>(length * conv.in),
              padded.begin() + static_cast<std::ptrdiff_t>(pad * conv.in));
    std::vector<float> weight(conv.out * window);
    for (size_t o = 0; o < conv.out; ++o) {
        for (size_t i = 0; i < conv.in; ++i) {
            // With kernel 3 and 2 inputs, the weight for i = 1, k = 1 moves from index 4 to index
            // 3 of its output's row.
            for (size_t k = 0; k < conv.kernel; ++k)
                weight[o * window + k * conv.in + i] =
                    conv.weight[(o * conv.in + i) * conv.kernel + k];
        }
    }
    Matrix output{out_length, conv.out, std::vector<float>(out_length * conv.out)};
    mat_vecs(weight.data(), conv.out, window, window, padded.data(), conv.stride * conv.in,
             out_length, conv.bias.data(), output.data.data(), conv.out);
    for (float& x : output.data) x = x > 0.0f ? x : 0.0f;
    return output;
}

Matrix run_recurrent(const Recurrent& layer, const Matrix& input) {
    const size_t width = layer.hidden * (layer.bidirectional ? 2 : 1);
    Matrix output{input.rows, width, std::vector<float>(input.rows * width)};
    run_direction(layer.kind, layer.forward, layer.hidden, input, false, output, 0);
    if (layer.bidirectional)
        run_direction(layer.kind, layer.backward, layer.hidden, input, true, output, layer.hidden);
    return output;
}

Matrix linear(const Matrix& weight, const std::vector<float>& bias, const Matrix& input) {
    Matrix output{input.rows, weight.rows, std::vector<float>(input.rows * weight.rows)};
    mat_vecs(weight.data.data(), weight.rows, weight.cols, weight.cols, input.data.data(),
             input.cols, input.rows, bias.data(), output.data.data(), output.cols);
    return output;
}

DecodedText ctc_greedy_tokens(const Matrix& logits, uint32_t blank, uint32_t separator,
                              uint32_t pause_frames) {
    DecodedText out;
    std::vector<uint32_t>& text = out.tokens;
    size_t previous = std::numeric_limits<size_t>::max();
    size_t blank_run = 0;
    bool pause = false;  // a pause since the last token written
    float sum = 0.0f;    // posteriors of the frames of the word being written
    float count = 0.0f;  // and their number
    // A word without letter frames adds no figure, which keeps confidence in step with the words
    // and avoids dividing by zero.
    auto close_word = [&] {
        if (count > 0.0f) out.confidence.push_back(sum / count);
        sum = count = 0.0f;
    };
    for (size_t t = 0; t < logits.rows; ++t) {
        const float* row = logits.row(t);
        size_t best = 0;
        for (size_t v = 1; v < logits.cols; ++v) {
            if (row[v] > row[best]) best = v;
        }
        if (best == blank) {
            // The equality sets the pause once in a run, at the frame that reaches the limit. At
            // the start of the text or after a separator there is no word to end.
            if (pause_frames > 0 && ++blank_run == pause_frames && !text.empty() &&
                text.back() != separator)
                pause = true;
        } else {
            blank_run = 0;
            // Blanks are recorded in previous too, so a, a, blank, a writes a twice: the direct
            // repeat is merged, the one after the blank is not.
            if (best != previous) {
                if (pause && best != separator) {
                    text.push_back(separator);
                    close_word();
                }
                text.push_back(static_cast<uint32_t>(best));
            }
            pause = false;
            if (best == separator) {
                close_word();
            } else {
                // The softmax posterior of the best token; no exponent is above 0, so exp cannot
                // overflow. Scores 2 and 0 give 1 / (1 + 0.135), about 0.88.
                float total = 0.0f;
                for (size_t v = 0; v < logits.cols; ++v) total += std::exp(row[v] - row[best]);
                sum += 1.0f / total;
                count += 1.0f;
            }
        }
        previous = best;
    }
    close_word();
    return out;
}

std::string ctc_greedy(const Matrix& logits, const std::vector<std::string>& tokens,
                       uint32_t blank) {
    // With the blank passed as separator and no pause limit, no separator is written or
    // recognised; the confidences are dropped.
    return join_tokens(tokens, ctc_greedy_tokens(logits, blank, blank, 0).tokens);
}

std::string recognise(const Model& model, const float* samples, size_t count) {
    Matrix x = log_mel(model.front_end, samples, count);
    for (const Conv1d& conv : model.convs) x = conv1d_relu(conv, x);
    if (model.recurrent.kind != RecurrentKind::none) x = run_recurrent(model.recurrent, x);
    const Matrix logits = linear(model.output_weight, model.output_bias, x);
    // The settings need a separator token; the loader refuses them without one.
    const uint32_t separator = model.separator.value_or(model.blank);
    const DecoderSettings& settings = model.decoding;
    std::optional<DecodedText> decoded;
    // Beam search returns nothing when no hypothesis ends on a whole word or between words; greedy
    // decoding then takes over.
    if (model.word_decoder) {
        decoded = ctc_word_beam_search_tokens(*model.word_decoder, logits, model.blank,
                                              settings.pause_frames);
    }
    if (!decoded)
        decoded = ctc_greedy_tokens(logits, model.blank, separator, settings.pause_frames);
    if (settings.min_word_confidence > 0.0f || settings.min_text_confidence > 0.0f) {
        return join_tokens(model.tokens,
                           drop_unsure_words(*decoded, separator, settings.min_word_confidence,
                                             settings.min_text_confidence));
    }
    return join_tokens(model.tokens, decoded->tokens);
}

}  // namespace transcribe
