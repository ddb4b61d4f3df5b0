// The engine must compute what the training framework computed for the shipped model: the same
// features, the same per-frame scores and the same greedy text on a fixed clip. The reference
// outputs in data/ are written by pipeline/export.py together with model/model.gguf.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model.h"
#include "transcribe.h"

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Mono 16-bit 16 kHz WAV samples scaled as the worker scales them (v / 32767).
std::vector<float> read_clip(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    std::vector<float> samples;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        ADD_FAILURE() << path << " is not a WAV file";
        return samples;
    }
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const uint32_t size = le32(bytes.data() + pos + 4);
        if (std::memcmp(bytes.data() + pos, "fmt ", 4) == 0) {
            EXPECT_EQ(bytes[pos + 10], 1) << "channels";
            EXPECT_EQ(le32(bytes.data() + pos + 12), 16000u) << "sample rate";
            EXPECT_EQ(bytes[pos + 22], 16) << "bits per sample";
        } else if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
            for (size_t i = 0; i + 1 < size && pos + 8 + i + 1 < bytes.size(); i += 2) {
                const auto v = static_cast<int16_t>(bytes[pos + 8 + i] | (bytes[pos + 9 + i] << 8));
                samples.push_back(static_cast<float>(v) / 32767.0f);
            }
            break;
        }
        pos += 8 + size + (size & 1);
    }
    return samples;
}

transcribe::Matrix read_matrix(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    transcribe::Matrix m;
    if (bytes.size() < 8) {
        ADD_FAILURE() << path << " is too short";
        return m;
    }
    m.rows = le32(bytes.data());
    m.cols = le32(bytes.data() + 4);
    if (bytes.size() != 8 + m.rows * m.cols * sizeof(float)) {
        ADD_FAILURE() << path << " has " << bytes.size() << " bytes for " << m.rows << "x"
                      << m.cols;
        m.rows = m.cols = 0;
        return m;
    }
    m.data.resize(m.rows * m.cols);
    std::memcpy(m.data.data(), bytes.data() + 8, m.data.size() * sizeof(float));
    return m;
}

std::string reference_text() {
    std::ifstream in(std::string(SPEECH_FIXTURE_DIR) + "/reference_text.txt");
    std::string line;
    std::getline(in, line);
    return line;
}

class ShippedModel : public ::testing::Test {
protected:
    void SetUp() override {
        auto file = transcribe::read_gguf(SPEECH_MODEL_FILE);
        ASSERT_TRUE(file.has_value()) << file.error().message;
        auto model = transcribe::build_model(*file);
        ASSERT_TRUE(model.has_value()) << model.error().message;
        model_ = std::move(*model);
        clip_ = read_clip(std::string(SPEECH_FIXTURE_DIR) + "/clip.wav");
        ASSERT_GT(clip_.size(), 16000u);
    }

    transcribe::Model model_;
    std::vector<float> clip_;
};

// Largest absolute difference; the shapes must agree.
float max_difference(const transcribe::Matrix& actual, const transcribe::Matrix& expected) {
    EXPECT_EQ(actual.rows, expected.rows);
    EXPECT_EQ(actual.cols, expected.cols);
    if (actual.rows != expected.rows || actual.cols != expected.cols) return INFINITY;
    float worst = 0.0f;
    for (size_t i = 0; i < actual.data.size(); ++i) {
        const float d = std::fabs(actual.data[i] - expected.data[i]);
        if (!(d <= worst)) worst = d;  // NaN wins
    }
    return worst;
}

// The network's per-frame scores for the features.
transcribe::Matrix scores(const transcribe::Model& model, const transcribe::Matrix& features) {
    transcribe::Matrix x = features;
    for (const auto& conv : model.convs) x = transcribe::conv1d_relu(conv, x);
    x = transcribe::run_recurrent(model.recurrent, x);
    return transcribe::linear(model.output_weight, model.output_bias, x);
}

TEST_F(ShippedModel, FeaturesAndScoresMatchTheTrainingFramework) {
    const transcribe::Matrix features =
        transcribe::log_mel(model_.front_end, clip_.data(), clip_.size());
    const transcribe::Matrix logits = scores(model_, features);

    // Normalised features are of order 1 and the scores of order 10; float32 rounding in a
    // different FFT and summation order stays far below these bounds, a wrong window, filter,
    // floor, gate order or direction does not.
    struct Stage {
        const char* name;
        const transcribe::Matrix& actual;
        const char* reference;
        float tolerance;
    };
    const Stage stages[] = {
        {"log-mel features", features, "reference_features.bin", 1e-3f},
        {"per-frame scores", logits, "reference_logits.bin", 1e-3f},
    };
    for (const Stage& stage : stages) {
        const transcribe::Matrix expected =
            read_matrix(std::string(SPEECH_FIXTURE_DIR) + "/" + stage.reference);
        ASSERT_GT(expected.rows, 0u) << stage.name;
        EXPECT_LE(max_difference(stage.actual, expected), stage.tolerance) << stage.name;
    }
}

// The framework's text is its greedy decoding of its scores, which the engine's greedy decoding
// of its own scores must repeat. The file's word search may write other text (it spells
// dictionary words where the letters are unsure); the library's interface must give what the
// engine's pipeline gives.
TEST_F(ShippedModel, DecodesTheSameTextAsTheTrainingFramework) {
    const std::string expected = reference_text();
    ASSERT_FALSE(expected.empty());
    const transcribe::Matrix logits =
        scores(model_, transcribe::log_mel(model_.front_end, clip_.data(), clip_.size()));
    EXPECT_EQ(transcribe::ctc_greedy(logits, model_.tokens, model_.blank), expected);
    const std::string recognised = transcribe::recognise(model_, clip_.data(), clip_.size());
    EXPECT_FALSE(recognised.empty());

    // The same through the library's interface, as the worker calls it.
    transcribe_log_set(nullptr, nullptr);
    transcribe_model_load_params load;
    transcribe_model_load_params_init(&load);
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(SPEECH_MODEL_FILE, &load, &model), TRANSCRIBE_OK);
    transcribe_session_params session_params;
    transcribe_session_params_init(&session_params);
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, &session_params, &session), TRANSCRIBE_OK);
    transcribe_run_params run;
    transcribe_run_params_init(&run);
    EXPECT_EQ(transcribe_run(session, clip_.data(), static_cast<int32_t>(clip_.size()), &run),
              TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_full_text(session)), recognised);
    transcribe_session_free(session);
    transcribe_model_free(model);
}

}  // namespace
