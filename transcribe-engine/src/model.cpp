/*
 * Turns a parsed GGUF file into a ready Model, or into the first failure found. Control runs once
 * from top to bottom in the order data will flow at run time: front end, convolutions, recurrent
 * layer, vocabulary and output layer, then the word decoder and decoding settings. The feature
 * width leaving one stage is carried along, and the next stage's tensor shapes are checked against
 * it. Tensors are copied out of the file by a helper that remembers its first failure, which has
 * to be tested before the optionals it returned are dereferenced.
 */
#include "model.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <tuple>

namespace transcribe {
namespace {

GgufFailure unsupported(std::string message) {
    return {TRANSCRIBE_ERR_MODEL_UNSUPPORTED, std::move(message)};
}

// Typed reads from one file, which is held by reference and must outlive the builder. A read that
// goes wrong returns nullopt and records why, so a run of reads can be made first and failure
// tested once after them.
class Builder {
public:
    explicit Builder(const GgufFile& file) : file_(file) {}

    std::optional<GgufFailure> failure;

    // The fallback stands in for an absent key alone: a key of the wrong type or with a negative
    // value fails even when there is a fallback. When the result is empty, failure is set.
    std::optional<uint64_t> uint_key(const std::string& key, std::optional<uint64_t> fallback) {
        const GgufValue* v = file_.find(key);
        if (v == nullptr) {
            if (!fallback) fail("missing metadata key " + key);
            return fallback;
        }
        switch (v->type) {
            case GgufType::u8:
            case GgufType::u16:
            case GgufType::u32:
            case GgufType::u64:
                return v->u;
            case GgufType::i8:
            case GgufType::i16:
            case GgufType::i32:
            case GgufType::i64:
                if (v->i >= 0) return static_cast<uint64_t>(v->i);
                break;
            default:
                break;
        }
        fail("metadata key " + key + " must be a non-negative integer");
        return std::nullopt;
    }

    // dims lists the fastest-varying dimension first, so a matrix of rows x cols is asked for as
    // {cols, rows} and its values land row by row. An absent optional tensor gives nullopt without
    // a failure, but one that is present with another type or shape fails even when it is not
    // required.
    std::optional<std::vector<float>> tensor(const std::string& name, std::vector<uint64_t> dims,
                                             bool required) {
        const GgufTensor* t = file_.tensor(name);
        if (t == nullptr) {
            if (required) fail("missing tensor " + name);
            return std::nullopt;
        }
        if (t->type != kGgmlTypeF32) {
            fail("tensor " + name + " has type " + std::to_string(t->type) +
                 "; only f32 is supported");
            return std::nullopt;
        }
        if (t->dims != dims) {
            std::string expected, found;
            auto join = [](std::string& out, const std::vector<uint64_t>& values) {
                for (auto v : values) {
                    if (!out.empty()) out += ',';
                    out += std::to_string(v);
                }
            };
            join(expected, dims);
            join(found, t->dims);
            fail("tensor " + name + " has shape [" + found + "], expected [" + expected + "]");
            return std::nullopt;
        }
        std::vector<float> values(static_cast<size_t>(t->element_count()));
        std::memcpy(values.data(), file_.bytes.data() + file_.data_offset + t->offset,
                    values.size() * sizeof(float));
        return values;
    }

    const GgufTensor* find(const std::string& name) const { return file_.tensor(name); }
    const GgufValue* value(const std::string& key) const { return file_.find(key); }

    void fail(std::string message) {
        if (!failure) failure = unsupported(std::move(message));
    }

private:
    const GgufFile& file_;
};

// The periodic form, dividing by n and not n - 1, so the window does not return to 0 at its end: n
// = 4 gives 0, 0.5, 1, 0.5.
std::vector<float> hann_window(size_t n) {
    std::vector<float> w(n);
    for (size_t i = 0; i < n; ++i) {
        w[i] = static_cast<float>(0.5 -
                                  0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                 static_cast<double>(n)));
    }
    return w;
}

double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// Triangular filters on the HTK mel scale from 0 Hz to half the sample rate, peak 1, no area
// normalisation.
Matrix htk_mel_filters(size_t n_mels, size_t n_fft, double sample_rate) {
    const size_t bins = n_fft / 2 + 1;
    Matrix filters{n_mels, bins, std::vector<float>(n_mels * bins, 0.0f)};
    const double top = hz_to_mel(sample_rate / 2.0);
    // Edges and centres are equally spaced in mel: filter m spans points m to m + 2, so neighbours
    // overlap and 40 filters need 42 points.
    std::vector<double> points(n_mels + 2);
    for (size_t i = 0; i < points.size(); ++i)
        points[i] = mel_to_hz(top * static_cast<double>(i) / static_cast<double>(n_mels + 1));
    for (size_t m = 0; m < n_mels; ++m) {
        const double left = points[m], centre = points[m + 1], right = points[m + 2];
        for (size_t b = 0; b < bins; ++b) {
            // Bin b's frequency, from 0 Hz to half the sample rate: with n_fft 400 at 16000 Hz
            // there are 201 bins, 40 Hz apart. The divisor is not zero because build_model
            // requires n_fft to be at least 2.
            const double hz =
                sample_rate / 2.0 * static_cast<double>(b) / static_cast<double>(bins - 1);
            // The rising side is 0 at the left edge and 1 at the centre, the falling side 1 at the
            // centre and 0 at the right edge. The smaller one is the triangle; it is negative
            // outside the edges, which the clamp turns into 0.
            const double up = (hz - left) / (centre - left);
            const double down = (right - hz) / (right - centre);
            filters.row(m)[b] = static_cast<float>(std::max(0.0, std::min(up, down)));
        }
    }
    return filters;
}

// Loads one direction's four tensors, named by the suffix (empty for forward, _reverse for
// backward). All are read before the test; on false, b.failure is set and d is untouched.
bool load_direction(Builder& b, const std::string& suffix, size_t gates, size_t input,
                    size_t hidden, RecurrentDirection& d) {
    auto wih = b.tensor("rnn.weight_ih" + suffix, {input, gates * hidden}, true);
    auto whh = b.tensor("rnn.weight_hh" + suffix, {hidden, gates * hidden}, true);
    auto bih = b.tensor("rnn.bias_ih" + suffix, {gates * hidden}, true);
    auto bhh = b.tensor("rnn.bias_hh" + suffix, {gates * hidden}, true);
    if (!wih || !whh || !bih || !bhh) return false;
    d.weight_ih = Matrix{gates * hidden, input, std::move(*wih)};
    d.weight_hh = Matrix{gates * hidden, hidden, std::move(*whh)};
    d.bias_ih = std::move(*bih);
    d.bias_hh = std::move(*bhh);
    return true;
}

}  // namespace

std::expected<Model, GgufFailure> build_model(const GgufFile& file) {
    Builder b(file);
    Model model;

    const GgufValue* arch = b.value("general.architecture");
    if (arch == nullptr || arch->type != GgufType::string) {
        return std::unexpected(unsupported("missing metadata key general.architecture"));
    }
    if (arch->s != "ctc")
        return std::unexpected(unsupported("unsupported architecture " + arch->s));

    // Front end.
    const auto rate = b.uint_key("ctc.sample_rate", std::nullopt);
    const auto n_fft = b.uint_key("ctc.n_fft", std::nullopt);
    const auto hop = b.uint_key("ctc.hop_length", std::nullopt);
    const auto n_mels = b.uint_key("ctc.n_mels", std::nullopt);
    if (b.failure) return std::unexpected(*b.failure);
    if (*rate != 16000) return std::unexpected(unsupported("ctc.sample_rate must be 16000"));
    // Even, so that the n_fft / 2 + 1 bins end exactly at half the sample rate. The upper limits
    // here and below also keep the casts to 32 bits exact.
    if (*n_fft < 2 || *n_fft > 8192 || *n_fft % 2 != 0)
        return std::unexpected(unsupported("ctc.n_fft must be even, 2 to 8192"));
    if (*hop == 0 || *hop > *n_fft)
        return std::unexpected(unsupported("ctc.hop_length must be 1 to ctc.n_fft"));
    if (*n_mels == 0 || *n_mels > 1024)
        return std::unexpected(unsupported("ctc.n_mels must be 1 to 1024"));
    FrontEnd& fe = model.front_end;
    fe.n_fft = static_cast<uint32_t>(*n_fft);
    fe.hop = static_cast<uint32_t>(*hop);
    fe.n_mels = static_cast<uint32_t>(*n_mels);
    if (const GgufValue* floor = b.value("ctc.frontend.log_floor")) {
        // Written as a negation so that NaN is refused along with zero and negative values.
        if (floor->type != GgufType::f32 || !(floor->f > 0.0)) {
            return std::unexpected(unsupported("ctc.frontend.log_floor must be a positive f32"));
        }
        fe.log_floor = static_cast<float>(floor->f);
    }
    const size_t bins = fe.n_fft / 2 + 1;
    // A window of the wrong type or shape also lands in the else branch, as does a bad filter
    // matrix below; the recorded failure is tested after the front-end tensors, so the computed
    // default never hides it.
    if (auto window = b.tensor("frontend.window", {fe.n_fft}, false)) {
        fe.window = std::move(*window);
    } else {
        fe.window = hann_window(fe.n_fft);
    }
    if (auto filters = b.tensor("frontend.mel_filters", {bins, fe.n_mels}, false)) {
        fe.mel_filters = Matrix{fe.n_mels, bins, std::move(*filters)};
    } else {
        fe.mel_filters = htk_mel_filters(fe.n_mels, fe.n_fft, 16000.0);
    }
    auto mean = b.tensor("frontend.mean", {fe.n_mels}, false);
    auto istd = b.tensor("frontend.istd", {fe.n_mels}, false);
    if (b.failure) return std::unexpected(*b.failure);
    if (mean.has_value() != istd.has_value()) {
        return std::unexpected(unsupported("frontend.mean and frontend.istd must come together"));
    }
    if (mean) {
        fe.mean = std::move(*mean);
        fe.istd = std::move(*istd);
    }

    // Convolutions: conv.0, conv.1, ... as long as the names continue.
    size_t width = fe.n_mels;
    std::vector<uint64_t> strides;
    if (const GgufValue* s = b.value("ctc.conv.stride")) {
        if (s->type != GgufType::array ||
            (s->element_type != GgufType::u32 && !s->elements.empty())) {
            return std::unexpected(unsupported("ctc.conv.stride must be an array of u32"));
        }
        for (const auto& e : s->elements) strides.push_back(e.u);
    }
    // The first missing index ends the stack: without conv.1.weight, a conv.2.weight is not looked
    // at.
    for (size_t i = 0;; ++i) {
        const std::string prefix = "conv." + std::to_string(i);
        const GgufTensor* w = b.find(prefix + ".weight");
        if (w == nullptr) break;
        // Kernel and channel count come from the tensor itself, so they are bounded here before
        // they size anything; the middle dimension must equal the width left by the previous
        // layer.
        if (w->dims.size() != 3 || w->dims[1] != width || w->dims[0] == 0 || w->dims[0] > 64 ||
            w->dims[2] == 0 || w->dims[2] > 65536) {
            return std::unexpected(unsupported("tensor " + prefix +
                                               ".weight must have shape [kernel (1..64), " +
                                               std::to_string(width) + ", channels]"));
        }
        Conv1d conv;
        conv.kernel = w->dims[0];
        conv.in = width;
        conv.out = w->dims[2];
        // Layers beyond the list take stride 1: strides [2] with two layers gives 2, then 1.
        conv.stride = i < strides.size() ? strides[i] : 1;
        // Zero must be refused because conv1d_relu divides by the stride.
        if (conv.stride == 0 || conv.stride > 16)
            return std::unexpected(unsupported("ctc.conv.stride values must be 1 to 16"));
        auto weight = b.tensor(prefix + ".weight", {conv.kernel, conv.in, conv.out}, true);
        auto bias = b.tensor(prefix + ".bias", {conv.out}, true);
        if (b.failure) return std::unexpected(*b.failure);
        conv.weight = std::move(*weight);
        conv.bias = std::move(*bias);
        width = conv.out;
        model.convs.push_back(std::move(conv));
    }
    if (strides.size() > model.convs.size()) {
        return std::unexpected(
            unsupported("ctc.conv.stride has more entries than there are conv layers"));
    }

    // Recurrent layer.
    Recurrent& rnn = model.recurrent;
    if (const GgufValue* kind = b.value("ctc.rnn.type")) {
        if (kind->type != GgufType::string)
            return std::unexpected(unsupported("ctc.rnn.type must be a string"));
        if (kind->s == "gru") {
            rnn.kind = RecurrentKind::gru;
        } else if (kind->s == "lstm") {
            rnn.kind = RecurrentKind::lstm;
        } else if (kind->s != "none") {
            return std::unexpected(unsupported("unsupported ctc.rnn.type " + kind->s));
        }
    }
    if (rnn.kind != RecurrentKind::none) {
        if (const GgufValue* bi = b.value("ctc.rnn.bidirectional")) {
            if (bi->type != GgufType::boolean)
                return std::unexpected(unsupported("ctc.rnn.bidirectional must be a bool"));
            rnn.bidirectional = bi->u != 0;
        }
        const size_t gates = rnn.kind == RecurrentKind::gru ? 3 : 4;
        const GgufTensor* whh = b.find("rnn.weight_hh");
        // No key gives the hidden size; it is read off this tensor's first dimension and checked
        // against the second. An LSTM with 256 units must have shape [256, 1024].
        if (whh == nullptr || whh->dims.size() != 2 || whh->dims[0] == 0 ||
            whh->dims[1] != gates * whh->dims[0]) {
            return std::unexpected(unsupported("tensor rnn.weight_hh must have shape [hidden, " +
                                               std::to_string(gates) + "*hidden]"));
        }
        rnn.input = width;
        rnn.hidden = whh->dims[0];
        if (!load_direction(b, "", gates, rnn.input, rnn.hidden, rnn.forward))
            return std::unexpected(*b.failure);
        if (rnn.bidirectional &&
            !load_direction(b, "_reverse", gates, rnn.input, rnn.hidden, rnn.backward)) {
            return std::unexpected(*b.failure);
        }
        // Both directions are written side by side, so 256 hidden units in a bidirectional layer
        // give the output layer 512 features.
        width = rnn.hidden * (rnn.bidirectional ? 2 : 1);
    }

    // Vocabulary and output layer.
    const GgufValue* tokens = b.value("tokenizer.ctc.tokens");
    if (tokens == nullptr || tokens->type != GgufType::array ||
        tokens->element_type != GgufType::string || tokens->elements.empty()) {
        return std::unexpected(
            unsupported("tokenizer.ctc.tokens must be a non-empty array of strings"));
    }
    for (const auto& t : tokens->elements) model.tokens.push_back(t.s);
    const auto blank = b.uint_key("ctc.blank_id", 0);
    if (b.failure) return std::unexpected(*b.failure);
    if (*blank >= model.tokens.size())
        return std::unexpected(unsupported("ctc.blank_id is not a token"));
    model.blank = static_cast<uint32_t>(*blank);
    const size_t vocabulary = model.tokens.size();
    auto out_w = b.tensor("output.weight", {width, vocabulary}, true);
    auto out_b = b.tensor("output.bias", {vocabulary}, true);
    if (b.failure) return std::unexpected(*b.failure);
    model.output_weight = Matrix{vocabulary, width, std::move(*out_w)};
    model.output_bias = std::move(*out_b);

    // Success with an empty optional means the file holds no lexicon, and recognise then decodes
    // greedily.
    auto word_decoder = load_word_decoder(file, model.tokens, model.blank);
    if (!word_decoder) return std::unexpected(word_decoder.error());
    model.word_decoder = std::move(*word_decoder);

    // Decoding settings: both need the word separator.
    for (uint32_t t = 0; t < model.tokens.size(); ++t) {
        // The first token that is a single space; a blank with that text does not count. If there
        // is none, separator stays empty.
        if (t != model.blank && model.tokens[t] == " ") {
            model.separator = t;
            break;
        }
    }
    const GgufValue* pause = b.value("ctc.decoder.pause_frames");
    const GgufValue* word_confidence = b.value("ctc.decoder.min_word_confidence");
    const GgufValue* text_confidence = b.value("ctc.decoder.min_text_confidence");
    // Presence is what counts: a confidence setting of 0, which switches nothing on, still needs
    // the separator.
    if ((pause != nullptr || word_confidence != nullptr || text_confidence != nullptr) &&
        !model.separator)
        return std::unexpected(unsupported("ctc.decoder settings need a token \" \""));
    if (pause != nullptr) {
        if (pause->type != GgufType::u32)
            return std::unexpected(unsupported("ctc.decoder.pause_frames must be a u32"));
        // A wrong type is reported as unsupported, a value out of range as corrupt; the
        // confidences below follow the same split.
        if (pause->u == 0 || pause->u > 100000) {
            return std::unexpected(GgufFailure{TRANSCRIBE_ERR_MODEL_CORRUPT,
                                               "ctc.decoder.pause_frames must be 1 to 100000"});
        }
        model.decoding.pause_frames = static_cast<uint32_t>(pause->u);
    }
    // Both thresholds go through the same checks; the tuple carries a pointer to the field to
    // fill, and an absent key leaves that field at 0.
    for (const auto& [value, key, target] :
         {std::tuple{word_confidence, "ctc.decoder.min_word_confidence",
                     &model.decoding.min_word_confidence},
          std::tuple{text_confidence, "ctc.decoder.min_text_confidence",
                     &model.decoding.min_text_confidence}}) {
        if (value == nullptr) continue;
        if (value->type != GgufType::f32)
            return std::unexpected(unsupported(std::string(key) + " must be an f32"));
        // Phrased as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!(value->f >= 0.0 && value->f <= 1.0)) {
            return std::unexpected(
                GgufFailure{TRANSCRIBE_ERR_MODEL_CORRUPT, std::string(key) + " must be 0 to 1"});
        }
        *target = static_cast<float>(value->f);
    }
    return model;
}

}  // namespace transcribe
