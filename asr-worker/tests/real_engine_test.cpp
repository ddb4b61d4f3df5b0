// The shipped worker with the engine library, on a hand-set model that reads tones as text.
#include <gtest/gtest.h>

#include <regex>

#include "process.h"
#include "tone_model.h"
#include "wav_writer.h"

namespace zelvar::asr {
namespace {

using testing::ProcessOptions;
using testing::run_process;
using testing::TempDir;

// Samples must lie within -1 to 1: those ends scale to -32767 and 32767, which fit in 16 bits,
// while larger values would not survive the cast.
std::string pcm16_of(const std::vector<float>& samples) {
    std::vector<int16_t> values;
    for (const float s : samples) values.push_back(static_cast<int16_t>(std::lround(s * 32767.0f)));
    return testing::base64(testing::pcm16_bytes(values));
}

// Timings differ between runs, so their digits become N before comparison. The pattern needs a
// quote right before ms or loadMs, so audioMs is left alone and its exact value is still checked.
std::string mask_ms(const std::string& text) {
    return std::regex_replace(text, std::regex("\"(ms|loadMs)\":[0-9]+"), "\"$1\":N");
}

// One process serves the whole session, so the loaded model has to last from the load line through
// both transcriptions until the unload.
TEST(WorkerWithEngine, LoadTranscribeUnloadSession) {
    TempDir dir;
    dir.write("model/model.gguf",
              transcribe::testing::tone_model(transcribe::testing::ToneNetwork::conv_gru));
    const auto speech = transcribe::testing::tone_speech("hi oh");  // 34400 samples
    // Five request lines: load, speech, half a second of silence, unload, and a load from the
    // parent directory, which holds no model.gguf of its own. The paths are pasted into the JSON
    // unescaped, so they must not contain quotes or backslashes.
    const std::string input =
        R"({"type":"load","engine":"gguf","modelDir":")" + dir.file("model") + "\"}\n" +
        R"({"type":"transcribe","id":"d1","pcm16":")" + pcm16_of(speech) + "\"}\n" +
        R"({"type":"transcribe","id":"d2","pcm16":")" + pcm16_of(std::vector<float>(8000, 0.0f)) +
        "\"}\n" + "{\"type\":\"unload\"}\n" + R"({"type":"load","engine":"gguf","modelDir":")" +
        dir.path() + "\"}\n";
    const auto result = run_process(ZELVAR_ASR_BIN, ProcessOptions{{}, {}, input, false});
    // The last load fails, yet the exit code is 0: in a session a failed request is answered on
    // standard output and does not end the worker with an error.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "") << "the engine's own logging is off";
    // Answers come in request order. At 16 samples per millisecond, 34400 samples make 2150 ms and
    // 8000 make 500 ms. Silence is a normal result with empty text and speech false. A load
    // request carries no id, so its error has null there.
    EXPECT_EQ(mask_ms(result.out),
              "{\"type\":\"loaded\",\"engine\":\"gguf\",\"ms\":N}\n"
              "{\"type\":\"result\",\"id\":\"d1\",\"text\":\"hi "
              "oh\",\"speech\":true,\"audioMs\":2150,\"ms\":N}\n"
              "{\"type\":\"result\",\"id\":\"d2\",\"text\":\"\",\"speech\":false,\"audioMs\":500,"
              "\"ms\":N}\n"
              "{\"type\":\"unloaded\"}\n"
              "{\"type\":\"error\",\"id\":null,\"code\":\"load_failed\",\"message\":\"model file "
              "not found: load " +
                  dir.path() + "/model.gguf: file not found (status 3)\"}\n");
}

TEST(WorkerWithEngine, BrokenModelFileIsALoadFailure) {
    TempDir dir;
    // The magic is followed by a little-endian version number of 7. The explicit length of 8 keeps
    // the zero bytes, at which a plain literal would stop.
    dir.write("bad/model.gguf", std::string("GGUF\x07\0\0\0", 8));
    const auto result = run_process(
        ZELVAR_ASR_BIN,
        ProcessOptions{{},
                       {},
                       R"({"type":"load","engine":"gguf","modelDir":")" + dir.file("bad") + "\"}\n",
                       false});
    // The file exists but is refused, which gives status 4 and the prefix "model load failed",
    // where an absent file gives status 3 and "model file not found".
    EXPECT_EQ(result.out,
              "{\"type\":\"error\",\"id\":null,\"code\":\"load_failed\",\"message\":\"model load "
              "failed: load " +
                  dir.file("bad") +
                  "/model.gguf: not a GGUF file or unsupported GGUF version (status 4)\"}\n");
    EXPECT_EQ(result.err, "");
}

TEST(WorkerWithEngine, TranscribeFilePrintsTheSortedObject) {
    TempDir dir;
    // This model uses a different network from the session test, so both kinds run through the
    // worker.
    dir.write("model/model.gguf", transcribe::testing::tone_model(
                                      transcribe::testing::ToneNetwork::strided_conv_bilstm));
    const std::string wav =
        dir.write("speech.wav", testing::wav_from_floats(transcribe::testing::tone_speech("ohio")));
    const auto result =
        run_process(ZELVAR_ASR_BIN, ProcessOptions{{"transcribe-file", "--engine", "gguf",
                                                    "--model-dir", dir.file("model"), wav},
                                                   {},
                                                   "",
                                                   false});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    // Keys are in alphabetical order, unlike the fixed order of session responses, and loading has
    // its own time, loadMs.
    EXPECT_EQ(mask_ms(result.out), "{\"audioMs\":1750,\"loadMs\":N,\"ms\":N,\"text\":\"ohio\"}\n");
}

// The options come in the opposite order from the previous test and must work just the same.
TEST(WorkerWithEngine, TranscribeFileLoadFailureExitsOne) {
    TempDir dir;
    const auto result =
        run_process(ZELVAR_ASR_BIN, ProcessOptions{{"transcribe-file", "--model-dir", dir.path(),
                                                    "--engine", "gguf", dir.file("a.wav")},
                                                   {},
                                                   "",
                                                   false});
    // Unlike a session, the one-shot command reports failure through exit code 1 and plain text on
    // standard error, and leaves standard output empty so that no partial result can be read from
    // it.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "load failed: model file not found: load " + dir.path() +
                              "/model.gguf: file not found (status 3)\n");
}

}  // namespace
}  // namespace zelvar::asr
