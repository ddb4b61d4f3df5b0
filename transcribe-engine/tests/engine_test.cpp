/*
 * Checks the transcription engine at two levels: through its C interface with whole model images
 * built in memory, and by calling the parser, front end, layers and greedy decoder directly on
 * small inputs whose results are worked out beside them. An image goes from a GgufWriter or
 * tone_model to load, which hands it to the C loader as a temporary file; run_model carries it on
 * through session, run and text. Sessions are freed before the model they were made from. The log
 * target is shared by the process, so EngineTest switches it off, and the log test installs its
 * own and removes it again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <tuple>

#include "gguf_writer.h"
#include "kernels.h"
#include "model.h"
#include "tone_model.h"
#include "transcribe.h"
#include "zelvar/base/testing/temp_dir.h"

namespace transcribe {
namespace {

using testing::GgufWriter;
using testing::ToneNetwork;

// Goes through a real file because the C loader takes a path. The directory object lasts only for
// this call, so callers use the model after it has been destroyed.
transcribe_status load(const std::string& image, transcribe_model** model) {
    const zelvar::base::testing::TempDir dir("engine-test");
    return transcribe_model_load_file(dir.write("model.gguf", image).c_str(), nullptr, model);
}

// Loads an image, runs it on the samples and returns the text ("<status N>" on failure).
std::string run_model(const std::string& image, const std::vector<float>& samples) {
    transcribe_model* model = nullptr;
    const transcribe_status loaded = load(image, &model);
    // A failure comes back as text with its status number, so a test comparing the result with the
    // words it expects shows the status in its message.
    if (loaded != TRANSCRIBE_OK) return "<load " + std::to_string(loaded) + ">";
    transcribe_session_params session_params;
    transcribe_session_params_init(&session_params);
    transcribe_session* session = nullptr;
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and would not
    // compile in a function that returns a string.
    EXPECT_EQ(transcribe_session_init(model, &session_params, &session), TRANSCRIBE_OK);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    const transcribe_status ran =
        transcribe_run(session, samples.data(), static_cast<int32_t>(samples.size()), &params);
    // The text is copied into a string while the session still exists; the frees below must stay
    // after it.
    std::string text =
        ran == TRANSCRIBE_OK ? transcribe_full_text(session) : "<run " + std::to_string(ran) + ">";
    transcribe_session_free(session);
    transcribe_model_free(model);
    return text;
}

class EngineTest : public ::testing::Test {
protected:
    // Runs once before the first test of this suite. The setting is not undone afterwards, so it
    // also holds for suites that run later in the same process.
    static void SetUpTestSuite() { transcribe_log_set(nullptr, nullptr); }
};

TEST_F(EngineTest, HandSetNetworksReadTheTonesAsText) {
    const auto speech = testing::tone_speech("hi oh");
    for (const auto network : {ToneNetwork::linear_only, ToneNetwork::conv_gru,
                               ToneNetwork::strided_conv_bilstm, ToneNetwork::reversed_filters}) {
        // Adds the network's number to a failure message, since the four variants share the same
        // expectations.
        SCOPED_TRACE(static_cast<int>(network));
        const std::string image = testing::tone_model(network);
        EXPECT_EQ(run_model(image, speech), "hi oh");
        EXPECT_EQ(run_model(image, testing::tone_speech("ohio")), "ohio");
        // Silence must be a successful run with no text: a failed one would give "<run N>" here,
        // not the empty string.
        EXPECT_EQ(run_model(image, std::vector<float>(16000, 0.0f)), "");
        EXPECT_EQ(run_model(image, std::vector<float>(10, 0.0f)), "") << "shorter than one window";
    }
}

// Writes values through both the typed helpers and raw, then reads them back from the field for
// their kind: u for unsigned and bool, i for signed, f for both float widths, s for strings and
// elements for arrays.
TEST_F(EngineTest, ReadsEveryMetadataTypeAndHonoursAlignment) {
    GgufWriter w;
    w.u32("a.u32", 7);
    w.i32("a.i32", -7);
    w.f32("a.f32", 1.5f);
    w.boolean("a.bool", true);
    w.string("a.string", "text");
    w.u64("a.u64", 1ull << 40);
    w.f64("a.f64", -2.25);
    w.strings("a.strings", {"x", "", "yz"});
    w.raw("a.u8", 0, std::string(1, '\x09'));
    w.raw("a.i16", 3, GgufWriter::pod(int16_t{-300}));
    // An array of one array: element type 9 and count 1 outside, then element type 4 (u32) and
    // count 2, then the values 1 and 2. That is why elements[0].elements[1] reads 2 below.
    w.raw("a.nested", 9,
          GgufWriter::pod(uint32_t{9}) + GgufWriter::pod(uint64_t{1}) +
              GgufWriter::pod(uint32_t{4}) + GgufWriter::pod(uint64_t{2}) +
              GgufWriter::pod(uint32_t{1}) + GgufWriter::pod(uint32_t{2}));
    // This key only tells the reader the alignment. The writer pads by the argument of image(), so
    // the two 64s have to agree.
    w.u32("general.alignment", 64);
    w.tensor("t.one", {3}, {1.0f, 2.0f, 3.0f});
    w.tensor("t.two", {2, 2}, {4.0f, 5.0f, 6.0f, 7.0f});
    const std::string image = w.image(3, 64);
    auto file = parse_gguf(std::vector<uint8_t>(image.begin(), image.end()));
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ(file->version, 3u);
    EXPECT_EQ(file->alignment, 64u);
    EXPECT_EQ(file->data_offset % 64, 0u);
    EXPECT_EQ(file->find("a.u32")->u, 7u);
    EXPECT_EQ(file->find("a.i32")->i, -7);
    EXPECT_EQ(file->find("a.f32")->f, 1.5);
    EXPECT_EQ(file->find("a.bool")->u, 1u);
    EXPECT_EQ(file->find("a.string")->s, "text");
    EXPECT_EQ(file->find("a.u64")->u, 1ull << 40);
    EXPECT_EQ(file->find("a.f64")->f, -2.25);
    EXPECT_EQ(file->find("a.strings")->elements.size(), 3u);
    EXPECT_EQ(file->find("a.strings")->elements[2].s, "yz");
    EXPECT_EQ(file->find("a.u8")->u, 9u);
    // A negative value narrower than the field it is read into shows that the sign is extended
    // from 16 bits.
    EXPECT_EQ(file->find("a.i16")->i, -300);
    EXPECT_EQ(file->find("a.nested")->elements[0].elements[1].u, 2u);
    const GgufTensor* two = file->tensor("t.two");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->dims, (std::vector<uint64_t>{2, 2}));
    // t.one holds three floats, 12 bytes, which round up to 64, so t.two starts 64 bytes into the
    // data section.
    EXPECT_EQ(two->offset, 64u);
    EXPECT_EQ(file->f32_data(*two)[3], 7.0f);

    // Version 2 has the same layout.
    EXPECT_TRUE(parse_gguf(std::vector<uint8_t>(image.begin(), image.end())).has_value());
    const std::string v2 = w.image(2, 64);
    EXPECT_TRUE(parse_gguf(std::vector<uint8_t>(v2.begin(), v2.end())).has_value());
}

// One faulty image, the status its load must return, and a name for the failure trace.
struct BadModel {
    const char* name;
    std::string image;
    transcribe_status status;
};

// Builds the smallest model that loads, with room for one change. The callback can append pairs or
// tensors, and with_output = false leaves out the output layer.
std::string with_tone_header(const std::function<void(GgufWriter&)>& extra,
                             bool with_output = true) {
    GgufWriter w;
    w.string("general.architecture", "ctc");
    w.u32("ctc.sample_rate", 16000);
    w.u32("ctc.n_fft", 400);
    w.u32("ctc.hop_length", 160);
    w.u32("ctc.n_mels", 4);
    w.strings("tokenizer.ctc.tokens", {"_", "a"});
    // Runs after the standard keys are written, and the writer keeps repeats, so giving one of
    // those keys again produces a duplicate and not a replacement.
    extra(w);
    if (with_output) {
        // Four inputs by two outputs, matching the 4 mel bands and the 2 tokens above; with no
        // layers between, the features feed the output directly.
        w.tensor("output.weight", {4, 2}, std::vector<float>(8, 0.0f));
        w.tensor("output.bias", {2}, {0.0f, 0.0f});
    }
    return w.image();
}

// The statuses fall into three groups: FORMAT for a wrong magic or version, CORRUPT for bytes that
// are cut off or contradict each other, UNSUPPORTED for a readable file whose network cannot be
// built.
TEST_F(EngineTest, LoadFailuresGiveTheirStatus) {
    const std::string good = with_tone_header([](GgufWriter&) {});
    std::string bad_version = good;
    // The version follows the 4 magic bytes, so byte 4 is its low byte and 3 becomes 4.
    bad_version[4] = 4;
    std::string version_one = good;
    version_one[4] = 1;
    std::string huge_count = good;
    // 4 bytes of magic, 4 of version and 8 of tensor count put the pair count at byte 16. Its low
    // byte becomes 127 while the file holds six pairs.
    huge_count[16] = '\x7f';  // pair count

    // The image ends with the 8 bytes of output.bias and 24 of padding, so cutting 30 bytes leaves
    // only 2 of the bias. Cutting 24 or fewer would remove nothing but padding.
    const std::vector<BadModel> cases = {
        {"empty file", "", TRANSCRIBE_ERR_MODEL_FORMAT},
        {"bad magic", "GGUG" + good.substr(4), TRANSCRIBE_ERR_MODEL_FORMAT},
        {"unknown version 4", bad_version, TRANSCRIBE_ERR_MODEL_FORMAT},
        {"old version 1", version_one, TRANSCRIBE_ERR_MODEL_FORMAT},
        {"header cut short", good.substr(0, 10), TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"counts beyond the file", huge_count, TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"tensor data cut off", good.substr(0, good.size() - 30), TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"unknown value type", with_tone_header([](GgufWriter& w) { w.raw("x", 13, ""); }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"string longer than the file",
         with_tone_header([](GgufWriter& w) { w.raw("x", 8, GgufWriter::pod(uint64_t{1} << 60)); }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"alignment not a power of two",
         with_tone_header([](GgufWriter& w) { w.u32("general.alignment", 24); }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"wrong architecture",
         [] {
             // Starts from an empty writer, because a second architecture key added to the usual
             // header would fail as a duplicate first.
             GgufWriter w;
             w.string("general.architecture", "llama");
             return w.image();
         }(),
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"duplicate metadata key",
         with_tone_header([](GgufWriter& w) { w.u32("ctc.sample_rate", 8000); }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"missing output layer", with_tone_header([](GgufWriter&) {}, false),
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"f16 tensor", with_tone_header([](GgufWriter& w) {
             // 200 floats fill 800 bytes, just what 400 two-byte values need, so the size is
             // consistent and the type is the only reason to refuse it.
             w.tensor("frontend.window", {400}, std::vector<float>(200), 1);
         }),
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"wrong window shape", with_tone_header([](GgufWriter& w) {
             // One short of the 400 samples that ctc.n_fft asks for.
             w.tensor("frontend.window", {399}, std::vector<float>(399));
         }),
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"conv input width does not chain", with_tone_header([](GgufWriter& w) {
             // Kernel 3, 5 inputs, 4 outputs: the 4 outputs fit both the bias and the output
             // layer, but the 5 inputs do not fit the 4 mel bands.
             w.tensor("conv.0.weight", {3, 5, 4}, std::vector<float>(60));
             w.tensor("conv.0.bias", {4}, std::vector<float>(4));
         }),
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"gru without its tensors",
         with_tone_header([](GgufWriter& w) { w.string("ctc.rnn.type", "gru"); }),
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"blank outside the vocabulary",
         with_tone_header([](GgufWriter& w) { w.u32("ctc.blank_id", 2); }),
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transcribe_model* model = nullptr;
        const transcribe_status status = load(c.image, &model);
        EXPECT_EQ(status, c.status);
        // A failed load must leave the caller's pointer null, so there is nothing to free.
        EXPECT_EQ(model, nullptr);
    }

    transcribe_model* model = nullptr;
    // The unchanged image loads, which ties the failures above to the one change made in each
    // case.
    EXPECT_EQ(load(good, &model), TRANSCRIBE_OK);
    transcribe_model_free(model);
    EXPECT_EQ(transcribe_model_load_file("/nonexistent/model.gguf", nullptr, &model),
              TRANSCRIBE_ERR_FILE_NOT_FOUND);
    // A directory exists but holds no model bytes, so it counts as corrupt and not as missing.
    EXPECT_EQ(
        transcribe_model_load_file(std::filesystem::temp_directory_path().c_str(), nullptr, &model),
        TRANSCRIBE_ERR_MODEL_CORRUPT);
    // A FIFO with no writer is refused rather than waited on.
    const zelvar::base::testing::TempDir dir("engine-test");
    const std::string fifo = dir.file("model.gguf");
    // mkfifo fails when the name is already taken, so the path must be one that nothing has been
    // written to.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A blocking open for reading waits for a writer, so if this check were lost the test would
    // hang instead of reporting a wrong status.
    EXPECT_EQ(transcribe_model_load_file(fifo.c_str(), nullptr, &model),
              TRANSCRIBE_ERR_MODEL_CORRUPT);
}

TEST_F(EngineTest, EveryTruncationOfAModelFailsCleanly) {
    const std::string image = testing::tone_model(ToneNetwork::conv_gru);
    // Cuts at every byte of the first 2048, where the header and its lengths begin, then at every
    // 97th. As 97 is odd, the later cuts fall at varying positions relative to the alignment. The
    // full length is never tried, so every load must fail.
    for (size_t length = 0; length < image.size(); length += (length < 2048 ? 1 : 97)) {
        transcribe_model* model = nullptr;
        const transcribe_status status = load(image.substr(0, length), &model);
        // UNSUPPORTED is not accepted: a cut file has to be noticed as cut before its network is
        // judged.
        ASSERT_TRUE(status == TRANSCRIBE_ERR_MODEL_FORMAT || status == TRANSCRIBE_ERR_MODEL_CORRUPT)
            << length << ": " << status;
    }
}

TEST_F(EngineTest, MutatedModelsLoadOrFailButNeverBreak) {
    const std::string image = testing::tone_model(ToneNetwork::strided_conv_bilstm);
    const auto speech = testing::tone_speech("hi");
    // The fixed seed and the plain use of rng() % n make the same mutations on every run, so a
    // failing round can be repeated.
    std::mt19937 rng(99);
    const size_t header_end = 4096;  // mutations concentrate on the header, keys and tensor table
    for (int round = 0; round < 400; ++round) {
        std::string mutated = image;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Every fourth round may change any byte, tensor data included; the other rounds stay
            // within the first 4096.
            const size_t at =
                rng() % (round % 4 == 0 ? mutated.size() : std::min(header_end, mutated.size()));
            // About one edit in three writes 0xFF, which turns counts, lengths and offsets into
            // very large values far more often than random bytes would.
            mutated[at] = static_cast<char>(rng() % 3 == 0 ? 0xFF : rng() % 256);
        }
        transcribe_model* model = nullptr;
        const transcribe_status status = load(mutated, &model);
        // Either outcome is fine. A refusal must carry a status from the range of load errors; a
        // model that loads must also run, though its text may be anything.
        if (status != TRANSCRIBE_OK) {
            EXPECT_GE(status, TRANSCRIBE_ERR_MODEL_FORMAT);
            EXPECT_LE(status, TRANSCRIBE_ERR_OUT_OF_MEMORY);
            continue;
        }
        transcribe_session* session = nullptr;
        ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
        EXPECT_EQ(
            transcribe_run(session, speech.data(), static_cast<int32_t>(speech.size()), nullptr),
            TRANSCRIBE_OK);
        EXPECT_NE(transcribe_full_text(session), nullptr);
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
}

// Each refused call has one thing wrong and the rest valid, so the status can only come from that
// one thing.
TEST_F(EngineTest, RunRefusesWhatItCannotDo) {
    transcribe_model* model = nullptr;
    ASSERT_EQ(load(testing::tone_model(ToneNetwork::linear_only), &model), TRANSCRIBE_OK);
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
    const std::vector<float> samples(1000, 0.0f);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    EXPECT_EQ(transcribe_run(nullptr, samples.data(), 1000, &params),
              TRANSCRIBE_ERR_INVALID_HANDLE);
    EXPECT_EQ(transcribe_run(session, samples.data(), -1, &params),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_run(session, nullptr, 10, &params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // A count of zero is a legal argument with too little audio, unlike the negative count above.
    // Ten samples are already enough for an empty text, as the tone test shows.
    EXPECT_EQ(transcribe_run(session, samples.data(), 0, &params), TRANSCRIBE_ERR_INPUT_TOO_SHORT);
    params.language = "en";
    EXPECT_EQ(transcribe_run(session, samples.data(), 1000, &params),
              TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    // Initialised again so that the language set above is gone and the size is the only fault
    // left.
    transcribe_run_params_init(&params);
    params.struct_size = 8;
    EXPECT_EQ(transcribe_run(session, samples.data(), 1000, &params), TRANSCRIBE_ERR_STRUCT_SIZE);
    transcribe_session_params bad_session;
    transcribe_session_params_init(&bad_session);
    bad_session.struct_size = 4;
    transcribe_session* other = nullptr;
    EXPECT_EQ(transcribe_session_init(model, &bad_session, &other), TRANSCRIBE_ERR_STRUCT_SIZE);
    EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &other), TRANSCRIBE_ERR_INVALID_HANDLE);
    transcribe_session_free(session);
    transcribe_model_free(model);

    // The version is pinned here, so raising it means changing this line too.
    EXPECT_STREQ(transcribe_version(), "0.4.1");
    EXPECT_EQ(transcribe_status_string(999), nullptr);
    // Status numbers 1 to 21 each need a text; a new status has to extend this range to be
    // covered.
    for (transcribe_status s = 1; s <= 21; ++s)
        EXPECT_NE(transcribe_status_string(s), nullptr) << s;
}

TEST(EngineLog, GoesToStandardErrorUntilSwitchedOff) {
    // In this style the child process starts the test binary afresh and runs only this test. A
    // plain fork would inherit the log switched off by EngineTest, and the default output could
    // not be seen.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            transcribe_model* model = nullptr;
            transcribe_model_load_file("/nonexistent/model.gguf", nullptr, &model);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "transcribe: load /nonexistent/model.gguf: cannot open");
    // The pattern is anchored at both ends, so a single log line besides "end" would fail it.
    // Writing "end" shows that the child got past the load.
    EXPECT_EXIT(
        {
            transcribe_log_set(nullptr, nullptr);
            transcribe_model* model = nullptr;
            transcribe_model_load_file("/nonexistent/model.gguf", nullptr, &model);
            std::fputs("end", stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^end$");

    std::vector<std::string> lines;
    // A lambda without captures converts to a plain function pointer; the vector reaches it
    // through the user pointer instead.
    transcribe_log_set(
        [](int32_t, const char* text, void* user) {
            static_cast<std::vector<std::string>*>(user)->push_back(text);
        },
        &lines);
    transcribe_model* model = nullptr;
    transcribe_model_load_file("/nonexistent/x.gguf", nullptr, &model);
    // Removed before the assertions, which may return early: a callback left in place would write
    // into a vector that no longer exists.
    transcribe_log_set(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    // The callback gets the bare message; the "transcribe: " prefix seen above belongs to the
    // standard error output.
    EXPECT_EQ(lines[0], "load /nonexistent/x.gguf: cannot open: No such file or directory");
}

TEST(EngineLayers, GruAndLstmFollowTheirEquations) {
    // One input, one hidden unit, two steps, every weight distinct.
    const auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
    Recurrent gru;
    gru.kind = RecurrentKind::gru;
    gru.input = 1;
    gru.hidden = 1;
    // The rows are in the order r, z, n of the equations below: reset gate, update gate,
    // candidate. Distinct weights make a swapped row change the result.
    gru.forward.weight_ih = Matrix{3, 1, {0.5f, -0.25f, 0.75f}};
    gru.forward.weight_hh = Matrix{3, 1, {0.3f, 0.2f, -0.6f}};
    gru.forward.bias_ih = {0.1f, -0.1f, 0.05f};
    gru.forward.bias_hh = {0.02f, 0.03f, -0.04f};
    const Matrix x{2, 1, {1.0f, -2.0f}};
    const Matrix h = run_recurrent(gru, x);
    double hp = 0.0;
    for (int t = 0; t < 2; ++t) {
        const double xt = x.data[t];
        const double r = sigmoid(0.5 * xt + 0.1 + 0.3 * hp + 0.02);
        const double z = sigmoid(-0.25 * xt - 0.1 + 0.2 * hp + 0.03);
        // The reset gate scales the whole recurrent term, its bias -0.04 included, so the two
        // biases cannot be merged into one. In the first step r is about 0.650 and n is
        // tanh(0.774), about 0.649.
        const double n = std::tanh(0.75 * xt + 0.05 + r * (-0.6 * hp - 0.04));
        // z is the share of the old state that is kept. In the first step z is about 0.421 and the
        // old state 0, which gives about 0.579 * 0.649 = 0.376.
        hp = (1 - z) * n + z * hp;
        EXPECT_NEAR(h.data[t], hp, 1e-6) << t;
    }

    Recurrent lstm;
    lstm.kind = RecurrentKind::lstm;
    lstm.input = 1;
    lstm.hidden = 1;
    lstm.bidirectional = true;
    // Here the rows are in the order i, f, g, o: input gate, forget gate, cell candidate, output
    // gate.
    lstm.forward.weight_ih = Matrix{4, 1, {0.5f, -0.25f, 0.75f, 0.4f}};
    lstm.forward.weight_hh = Matrix{4, 1, {0.3f, 0.2f, -0.6f, 0.1f}};
    lstm.forward.bias_ih = {0.1f, -0.1f, 0.05f, 0.0f};
    lstm.forward.bias_hh = {0.0f, 0.0f, 0.0f, 0.2f};
    // Equal weights in both directions let one reference function check both; only the order of
    // the inputs differs.
    lstm.backward = lstm.forward;
    const Matrix y = run_recurrent(lstm, x);
    // One hidden unit per direction, with the forward one in column 0 and the backward one in
    // column 1.
    ASSERT_EQ(y.cols, 2u);
    const auto lstm_run = [&](const std::vector<double>& xs) {
        std::vector<double> out;
        double hh = 0.0, c = 0.0;
        for (const double xt : xs) {
            const double i = sigmoid(0.5 * xt + 0.1 + 0.3 * hh);
            const double f = sigmoid(-0.25 * xt - 0.1 + 0.2 * hh);
            const double g = std::tanh(0.75 * xt + 0.05 - 0.6 * hh);
            const double o = sigmoid(0.4 * xt + 0.1 * hh + 0.2);
            c = f * c + i * g;
            hh = o * std::tanh(c);
            out.push_back(hh);
        }
        return out;
    };
    const auto forward = lstm_run({1.0, -2.0});
    // The inputs are reversed, so backward[0] belongs to the last frame and backward[1] to the
    // first.
    const auto backward = lstm_run({-2.0, 1.0});
    EXPECT_NEAR(y.row(0)[0], forward[0], 1e-6);
    EXPECT_NEAR(y.row(1)[0], forward[1], 1e-6);
    EXPECT_NEAR(y.row(1)[1], backward[0], 1e-6)
        << "the backward direction starts at the last frame";
    EXPECT_NEAR(y.row(0)[1], backward[1], 1e-6);
}

TEST(EngineLayers, ConvolutionPadsAndStrides) {
    // One channel in, one out, kernel 3 = [1, 2, 3], bias -1, over [1, 2, 3, 4, 5].
    Conv1d conv{1, 1, 3, 1, {1.0f, 2.0f, 3.0f}, {-1.0f}};
    const Matrix x{5, 1, {1, 2, 3, 4, 5}};
    const Matrix y = conv1d_relu(conv, x);
    // Half the kernel, one zero, is padded at each end, which keeps five outputs: 7, 13, 19, 25,
    // 13. The uneven kernel also shows that it is not flipped: the second output is 1*1 + 2*2 +
    // 3*3 - 1 = 13, where a flipped one would give 9.
    EXPECT_EQ(y.data, (std::vector<float>{0 + 2 + 6 - 1, 1 + 4 + 9 - 1, 2 + 6 + 12 - 1,
                                          3 + 8 + 15 - 1, 4 + 10 + 0 - 1}));
    conv.stride = 2;
    // Stride 2 keeps outputs 0, 2 and 4 of the five above.
    EXPECT_EQ(conv1d_relu(conv, x).data, (std::vector<float>{7, 19, 13}));
    conv.bias = {-100.0f};
    EXPECT_EQ(conv1d_relu(conv, x).data, (std::vector<float>{0, 0, 0})) << "ReLU";
}

// The vector loops take rows four at a time and columns eight at a time; every other size has
// a remainder, and each must come out as the plain sum.
TEST(EngineLayers, ProductsAndConvolutionsMatchPlainSumsAtEverySize) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    auto random = [&](size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = value(rng);
        return v;
    };
    // The sizes lie below, at and above the block sizes: 11 rows are two blocks of four and three
    // left over, 37 columns are four blocks of eight and five left over.
    for (const size_t rows : {1, 3, 4, 5, 11}) {
        for (const size_t cols : {1, 7, 8, 9, 16, 37}) {
            const size_t stride = cols + 3;  // the rows' padding must be left alone
            // The padding is filled with random values too, so a product that read into it would
            // miss the expected sum.
            const auto m = random(rows * stride), v = random(cols), bias = random(rows);
            std::vector<float> out(rows);
            mat_vec(m.data(), rows, cols, stride, v.data(), bias.data(), out.data());
            for (size_t r = 0; r < rows; ++r) {
                double sum = bias[r];
                for (size_t c = 0; c < cols; ++c) sum += double{m[r * stride + c]} * v[c];
                EXPECT_NEAR(out[r], sum, 1e-5) << rows << "x" << cols << " row " << r;
            }
            // A null bias counts as zero. Checking row 0 is enough to see that it is not read.
            mat_vec(m.data(), rows, cols, stride, v.data(), nullptr, out.data());
            double first = 0.0;
            for (size_t c = 0; c < cols; ++c) first += double{m[c]} * v[c];
            EXPECT_NEAR(out[0], first, 1e-5) << "no bias, " << rows << "x" << cols;
        }
    }

    // Each row is input channels, output channels, kernel, stride, length. The second has an even
    // kernel longer than its input: 4 over 2 frames with 2 zeros at each end gives (2 + 4 - 4) / 1
    // + 1 = 3 frames.
    for (const auto& [in, out, kernel, stride, length] :
         {std::tuple<size_t, size_t, size_t, size_t, size_t>{13, 6, 5, 2, 9},
          {3, 9, 4, 1, 2},
          {8, 4, 3, 3, 10},
          {40, 5, 1, 1, 3}}) {
        Conv1d conv{in, out, kernel, stride, random(out * in * kernel), random(out)};
        const Matrix x{length, in, random(length * in)};
        const Matrix y = conv1d_relu(conv, x);
        const size_t pad = kernel / 2;
        ASSERT_EQ(y.rows, (length + 2 * pad - kernel) / stride + 1);
        for (size_t t = 0; t < y.rows; ++t) {
            for (size_t o = 0; o < out; ++o) {
                double sum = conv.bias[o];
                for (size_t k = 0; k < kernel; ++k) {
                    const size_t at = t * stride + k;
                    // at counts from the start of the left padding. Testing at < pad first keeps
                    // the unsigned at - pad from wrapping, and positions in the padding add
                    // nothing to the sum.
                    if (at < pad || at - pad >= length) continue;
                    for (size_t i = 0; i < in; ++i)
                        sum += double{conv.weight[(o * in + i) * kernel + k]} * x.row(at - pad)[i];
                }
                EXPECT_NEAR(y.row(t)[o], std::max(sum, 0.0), 1e-5)
                    << "kernel " << kernel << " frame " << t << " channel " << o;
            }
        }
    }
}

TEST(EngineLayers, GreedyCtcMergesRepeatsAndDropsBlanks) {
    const std::vector<std::string> tokens = {"_", "a", "b"};
    // Best per frame: a a _ a b b _ _ b
    const std::vector<int> best = {1, 1, 0, 1, 2, 2, 0, 0, 2};
    Matrix logits{best.size(), 3, std::vector<float>(best.size() * 3, 0.0f)};
    for (size_t t = 0; t < best.size(); ++t) logits.row(t)[best[t]] = 1.0f;
    // Repeats merge only when they are adjacent: the blank between the first two runs of a keeps
    // them as two letters, and the blanks before the last b do the same for b.
    EXPECT_EQ(ctc_greedy(logits, tokens, 0), "aabb");
    // With b as the blank, "_" is an ordinary token: a a _ a b b _ _ b becomes a, _, a, _, the
    // last two parted by b.
    EXPECT_EQ(ctc_greedy(logits, tokens, 2), "a_a_") << "another blank id";
}

TEST(EngineLayers, FrontEndPutsAToneInItsBand) {
    GgufWriter w;
    const std::string image = testing::tone_model(ToneNetwork::linear_only);
    auto file = parse_gguf(std::vector<uint8_t>(image.begin(), image.end()));
    ASSERT_TRUE(file.has_value());
    auto model = build_model(*file);
    ASSERT_TRUE(model.has_value()) << model.error().message;
    for (const uint32_t band : {5u, 20u, 35u}) {
        std::vector<float> tone(1600);
        const double f = testing::tone_band_centre(band);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * i / 16000.0));
        const Matrix features = log_mel(model->front_end, tone.data(), tone.size());
        // Only whole windows count: 1200 / 160 rounds down to 7, so there are 8 frames.
        EXPECT_EQ(features.rows, 1 + (1600 - 400) / 160u);
        // Frame 3 covers samples 480 to 879, well inside the tone.
        const float* row = features.row(3);
        EXPECT_EQ(std::max_element(row, row + features.cols) - row, band);
    }
    // 400 samples are exactly one window, so there is a single frame, and its power is raised to
    // 1e-10 before the logarithm, about -23.03.
    const std::vector<float> silence(400, 0.0f);
    const Matrix floor = log_mel(model->front_end, silence.data(), silence.size());
    EXPECT_FLOAT_EQ(floor.row(0)[0], std::log(1e-10f));

    // A NaN or an infinity in a frame puts every band of that frame at the floor, so nothing
    // non-finite reaches the network; the frames around it are untouched.
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        std::vector<float> tone(800);
        const double f = testing::tone_band_centre(20);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * f * i / 16000.0));
        // 800 samples give frames starting at 0, 160 and 320. Sample 200 lies in the first two, so
        // only the third keeps its tone.
        tone[200] = bad;
        const Matrix features = log_mel(model->front_end, tone.data(), tone.size());
        ASSERT_EQ(features.rows, 3u);
        for (size_t m = 0; m < features.cols; ++m) {
            EXPECT_FLOAT_EQ(features.row(0)[m], std::log(1e-10f)) << bad << " band " << m;
            EXPECT_FLOAT_EQ(features.row(1)[m], std::log(1e-10f)) << bad << " band " << m;
        }
        const float* clean = features.row(2);  // samples 320-719
        EXPECT_EQ(std::max_element(clean, clean + features.cols) - clean, 20) << bad;
    }
}

}  // namespace
}  // namespace transcribe
