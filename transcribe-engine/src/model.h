// The acoustic model: log-mel front end, 1-D convolutions, an optional recurrent layer, a final
// linear layer and CTC decoding over the vocabulary stored in the model file: greedy, or a beam
// search over lexicon words when the file holds a lexicon and word bigram model.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "gguf.h"
#include "word_decoder.h"

namespace transcribe {

// Row-major matrix of floats.
struct Matrix {
    size_t rows = 0;
    size_t cols = 0;
    std::vector<float> data;
    float* row(size_t r) { return data.data() + r * cols; }
    const float* row(size_t r) const { return data.data() + r * cols; }
};

struct FrontEnd {
    uint32_t n_fft = 400;
    uint32_t hop = 160;
    uint32_t n_mels = 40;
    float log_floor = 1e-10f;
    std::vector<float> window;  // n_fft
    Matrix mel_filters;         // n_mels x (n_fft/2 + 1)
    std::vector<float> mean;    // n_mels, empty when not normalising
    std::vector<float> istd;    // n_mels
};

struct Conv1d {
    size_t in = 0, out = 0, kernel = 0, stride = 1;
    std::vector<float> weight;  // [out][in][kernel]
    std::vector<float> bias;    // [out]
};

enum class RecurrentKind { none, gru, lstm };

// One direction of a recurrent layer; gate rows follow the usual order (GRU: r, z, n;
// LSTM: i, f, g, o).
struct RecurrentDirection {
    Matrix weight_ih;  // (gates*hidden) x input
    Matrix weight_hh;  // (gates*hidden) x hidden
    std::vector<float> bias_ih;
    std::vector<float> bias_hh;
};

struct Recurrent {
    RecurrentKind kind = RecurrentKind::none;
    size_t input = 0;
    size_t hidden = 0;
    bool bidirectional = false;
    RecurrentDirection forward;
    RecurrentDirection backward;
};

// Decoding settings a model file may carry (ctc.decoder.*); zero switches each off.
struct DecoderSettings {
    uint32_t pause_frames = 0;         // blank frames in a row that end a word
    float min_word_confidence = 0.0f;  // words less certain than this are dropped
    float min_text_confidence = 0.0f;  // texts whose words are on average less certain, too
};

struct Model {
    FrontEnd front_end;
    std::vector<Conv1d> convs;
    Recurrent recurrent;
    Matrix output_weight;  // vocabulary x features
    std::vector<float> output_bias;
    std::vector<std::string> tokens;
    uint32_t blank = 0;
    std::optional<WordDecoder> word_decoder;  // absent: greedy decoding
    std::optional<uint32_t> separator;        // the token whose text is " ", if any
    DecoderSettings decoding;
};

// Builds a model from a parsed file; failures carry TRANSCRIBE_ERR_MODEL_UNSUPPORTED or
// TRANSCRIBE_ERR_MODEL_CORRUPT and a message naming the key or tensor at fault.
std::expected<Model, GgufFailure> build_model(const GgufFile& file);

// Log-mel features, one row per frame. Input shorter than one window is padded with zeros.
Matrix log_mel(const FrontEnd& front_end, const float* samples, size_t count);

// Convolution with zero padding of kernel/2 on each side, followed by ReLU.
Matrix conv1d_relu(const Conv1d& conv, const Matrix& input);

// Runs the recurrent layer over the frames (both directions concatenated when bidirectional).
Matrix run_recurrent(const Recurrent& layer, const Matrix& input);

// Per-frame scores of every token.
Matrix linear(const Matrix& weight, const std::vector<float>& bias, const Matrix& input);

// Best token per frame, repeats merged, blanks removed, token texts concatenated.
std::string ctc_greedy(const Matrix& logits, const std::vector<std::string>& tokens,
                       uint32_t blank);

// The same as tokens, with the confidence of each word: the mean posterior of the frames whose
// best token is one of its letters. With pause_frames > 0, a run of that many blank frames
// between two tokens puts the separator between them unless one of them is the separator.
DecodedText ctc_greedy_tokens(const Matrix& logits, uint32_t blank, uint32_t separator,
                              uint32_t pause_frames);

// The whole pipeline from samples to text.
std::string recognise(const Model& model, const float* samples, size_t count);

}  // namespace transcribe
