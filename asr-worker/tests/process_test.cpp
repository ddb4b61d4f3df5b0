// The worker as a process, linked against the stand-in engine.
#include "process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <regex>

#include "line_mutation.h"
#include "text.h"
#include "wav_writer.h"

namespace zelvar::asr {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;
using testing::split_lines;
using testing::TempDir;

// Base64 of n zero samples (2n bytes).
std::string silence_pcm16(size_t n) { return testing::base64(std::string(2 * n, '\0')); }

// Base64 of little-endian 16-bit samples.
std::string encode_pcm16(const std::vector<int16_t>& values) {
    return testing::base64(testing::pcm16_bytes(values));
}

// n samples of a loud square wave between frames of silence: speech from first to last frame.
std::vector<int16_t> speech_frames(size_t total_frames,
                                   const std::vector<std::pair<size_t, size_t>>& loud) {
    // A frame is 480 samples, which is 30 ms at 16 kHz, so 40 frames last 1200 ms.
    std::vector<int16_t> v(total_frames * 480, 0);
    for (const auto& [a, b] : loud) {
        // The last frame is included: {5, 20} fills samples 2400 to 10079.
        for (size_t s = a * 480; s < (b + 1) * 480; ++s) v[s] = (s % 2) ? 8000 : -8000;
    }
    return v;
}

// Replaces the digits of every "ms" member by "N" so that timing does not matter.
std::string mask_ms(const std::string& text) {
    // The quote in front of the name keeps "audioMs" out of the match, so the audio length is
    // still compared exactly.
    return std::regex_replace(text, std::regex("\"(ms|loadMs)\":[0-9]+"), "\"$1\":N");
}

// Runs the worker binary as a child and checks its replies, standard error, exit status and engine
// journal. Several runs within one test append to the same journal, so a test that looks at only
// one of them removes the file first.
class WorkerProcess : public ::testing::Test {
protected:
    ProcessResult run(const std::string& input, std::map<std::string, std::string> env = {},
                      std::vector<std::string> args = {}) {
        // Set last, so it wins over any journal path given by the caller.
        env["TRANSCRIBE_DOUBLE_JOURNAL"] = dir_.file("journal");
        ProcessOptions options{std::move(args), std::move(env), input, false};
        return run_process(ZELVAR_ASR_DOUBLE_BIN, options);
    }
    // Writes the directives as model.gguf in a directory of the given name and returns the
    // directory, which is what a load request expects.
    std::string model(const std::string& name, const std::string& directives) {
        dir_.write(name + "/model.gguf", directives);
        return dir_.file(name);
    }
    std::string load_line(const std::string& model_dir) {
        // The path is pasted in without JSON escaping, so it must contain no quote or backslash.
        return R"({"type":"load","engine":"gguf","modelDir":")" + model_dir + "\"}\n";
    }
    // Handle numbers are kept here, because each worker is a new process that counts from 1: the
    // first model is 1 and its session 2. The full_text lines are dropped.
    std::vector<std::string> journal() {
        std::vector<std::string> lines;
        for (const auto& line : split_lines(dir_.read("journal"))) {
            if (!line.starts_with("full_text")) lines.push_back(line);
        }
        return lines;
    }
    TempDir dir_;
};

TEST_F(WorkerProcess, UnloadWithEmptySlotAndNothingOnStandardError) {
    const auto result = run("{\"type\":\"unload\"}\n");
    EXPECT_EQ(result.out, "{\"type\":\"unloaded\"}\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    // Logging is switched off before anything else; no model is touched.
    EXPECT_EQ(journal(), std::vector<std::string>{"log_set off"});
}

TEST_F(WorkerProcess, ScriptedSessionGivesExactReplies) {
    const std::string dir = model("m", "text  hello {n} \n");
    const std::string loud = encode_pcm16(speech_frames(40, {{5, 20}}));
    // r2 is a second of silence, r3 has no samples, and r4 has 15, less than one millisecond, so
    // its length is rounded down to 0. r4 also puts its members in another order and has a null
    // language. r5 arrives after the unload.
    const std::string input = load_line(dir) + R"({"type":"transcribe","id":"r1","pcm16":")" +
                              loud + "\"}\n" + R"({"type":"transcribe","id":"r2","pcm16":")" +
                              silence_pcm16(16000) + "\"}\n" +
                              R"({"type":"transcribe","id":"r3","pcm16":""})"
                              "\n" +
                              R"({"id":"r4","pcm16":")" + silence_pcm16(15) +
                              R"(","language":null,"type":"transcribe"})"
                              "\n" +
                              "{\"type\":\"unload\"}\n" +
                              R"({"type":"transcribe","id":"r5","pcm16":""})"
                              "\n";
    const auto result = run(input);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    // Speech frames 5..20 with 2400 samples of padding: [0, 12480), 12480 samples.
    EXPECT_EQ(mask_ms(result.out),
              "{\"type\":\"loaded\",\"engine\":\"gguf\",\"ms\":N}\n"
              "{\"type\":\"result\",\"id\":\"r1\",\"text\":\"hello "
              "12480\",\"speech\":true,\"audioMs\":1200,\"ms\":N}\n"
              "{\"type\":\"result\",\"id\":\"r2\",\"text\":\"\",\"speech\":false,\"audioMs\":1000,"
              "\"ms\":N}\n"
              "{\"type\":\"result\",\"id\":\"r3\",\"text\":\"\",\"speech\":false,\"audioMs\":0,"
              "\"ms\":N}\n"
              "{\"type\":\"result\",\"id\":\"r4\",\"text\":\"\",\"speech\":false,\"audioMs\":0,"
              "\"ms\":N}\n"
              "{\"type\":\"unloaded\"}\n"
              "{\"type\":\"error\",\"id\":\"r5\",\"code\":\"not_loaded\",\"message\":\"no model "
              "loaded\"}\n");
    // Only two runs appear: the warm-up and r1. The silent and empty requests are answered without
    // calling the engine.
    const std::vector<std::string> expected = {"log_set off",
                                               "version",
                                               "load " + dir + "/model.gguf",
                                               "model 1",
                                               "session_init model 1",
                                               "run 0 session 2 n 16000",
                                               "run 1 session 2 n 12480",
                                               "session_free 2",
                                               "model_free 1"};
    EXPECT_EQ(journal(), expected);
}

TEST_F(WorkerProcess, BadLinesGetBadRequestAndTheLoopGoesOn) {
    // Eleven lines go in and nine replies come out, because the two blank lines are skipped. The
    // id is null where the line is rejected as a whole, but is returned when only the audio is
    // bad. "AAAA" decodes to three bytes, which is no whole number of samples. In "AB==" the B
    // (character code 66) has bits set that the single decoded byte does not use. A carriage
    // return before the line feed does no harm.
    const std::string input =
        "not json\n"
        "   \t \n"
        "\n"
        "{\"type\":\"unload\"} {}\n"
        "{\"type\":\"load\",\"engine\":\"onnx\",\"modelDir\":\"/x\"}\n"
        "{\"type\":\"sing\"}\n"
        "{\"type\":\"transcribe\",\"id\":\"a\\\"\\nb\",\"pcm16\":\"AAA\"}\n"
        "{\"type\":\"transcribe\",\"id\":\"c\",\"pcm16\":\"AAAA\"}\n"
        "{\"type\":\"transcribe\",\"id\":\"d\",\"pcm16\":\"AB==\"}\n"
        "{\"type\":\"unload\"}\r\n"
        "{\"type\":\"unload\"}";  // no final line feed
    const auto result = run(input);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    const std::vector<std::string> expected = {
        R"({"type":"error","id":null,"code":"bad_request","message":"expected value at line 1 column 2"})",
        R"({"type":"error","id":null,"code":"bad_request","message":"trailing characters at line 1 column 19"})",
        R"({"type":"error","id":null,"code":"bad_request","message":"unknown engine \"onnx\", expected \"gguf\" at line 1 column 25"})",
        R"({"type":"error","id":null,"code":"bad_request","message":"unknown request type \"sing\", expected one of \"load\", \"transcribe\", \"unload\" at line 1 column 9"})",
        R"({"type":"error","id":"a\"\nb","code":"bad_request","message":"pcm16 is not base64: Invalid padding"})",
        R"({"type":"error","id":"c","code":"bad_request","message":"pcm16 has an odd byte count"})",
        R"({"type":"error","id":"d","code":"bad_request","message":"pcm16 is not base64: Invalid last symbol 66, offset 1."})",
        R"({"type":"unloaded"})",
        R"({"type":"unloaded"})",
    };
    EXPECT_EQ(split_lines(result.out), expected);
}

TEST_F(WorkerProcess, InvalidUtf8OrEndOfInputEndsTheLoopQuietly) {
    const std::string dir = model("m", "");
    // 0xC3 followed by a quote is not valid UTF-8. Reading stops at that line, so the valid unload
    // behind it gets no reply either.
    const auto result =
        run(load_line(dir) + "{\"type\":\"unload\",\"x\":\"\xC3\"}\n{\"type\":\"unload\"}\n");
    EXPECT_EQ(mask_ms(result.out), "{\"type\":\"loaded\",\"engine\":\"gguf\",\"ms\":N}\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(journal().back(), "model_free 1") << "model released at the end";

    const auto empty = run("");
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.exit_code, 0);
}

TEST_F(WorkerProcess, FailedLoadKeepsTheOldModelAndNewModelReplacesOldAfterLoading) {
    const std::string good = model("good", "text good\n");
    const std::string other = model("other", "text other\n");
    const std::string broken = model("broken", "session_status 8\n");
    // All 20 frames are loud, so the engine gets all 9600 samples, or 600 ms.
    const std::string loud = encode_pcm16(speech_frames(20, {{0, 19}}));
    const std::string transcribe = R"({"type":"transcribe","id":"t","pcm16":")" + loud + "\"}\n";
    // Two loads fail in different ways, one at session init and one on a missing file, before the
    // first transcribe. That request must still be answered by the "good" model, and the second
    // one by "other".
    const auto result = run(load_line(good) + load_line(broken) + load_line(dir_.file("none")) +
                            transcribe + load_line(other) + transcribe);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(mask_ms(result.out),
              "{\"type\":\"loaded\",\"engine\":\"gguf\",\"ms\":N}\n"
              "{\"type\":\"error\",\"id\":null,\"code\":\"load_failed\",\"message\":\"backend "
              "error: session init: device lost (status 8)\"}\n"
              "{\"type\":\"error\",\"id\":null,\"code\":\"load_failed\",\"message\":\"model file "
              "not found: load " +
                  dir_.file("none") +
                  "/model.gguf: no such file (status 3)\"}\n"
                  "{\"type\":\"result\",\"id\":\"t\",\"text\":\"good\",\"speech\":true,\"audioMs\":"
                  "600,\"ms\":N}\n"
                  "{\"type\":\"loaded\",\"engine\":\"gguf\",\"ms\":N}\n"
                  "{\"type\":\"result\",\"id\":\"t\",\"text\":\"other\",\"speech\":true,"
                  "\"audioMs\":600,\"ms\":N}\n");
    // The numbers show which objects existed. The broken model takes 3 but gets no session, and
    // the missing file takes no number, so the last model is 4 with session 5. The "good" session
    // goes on with run 1 after both failures.
    const std::vector<std::string> expected = {
        "log_set off", "version", "load " + good + "/model.gguf", "model 1", "session_init model 1",
        "run 0 session 2 n 16000", "load " + broken + "/model.gguf", "model 3",
        "session_init model 3", "model_free 3", "load " + dir_.file("none") + "/model.gguf",
        "run 1 session 2 n 9600",
        // The new model loads and warms up before the old one goes, session first.
        "load " + other + "/model.gguf", "model 4", "session_init model 4",
        "run 0 session 5 n 16000", "session_free 2", "model_free 1", "run 1 session 5 n 9600",
        "session_free 5", "model_free 4"};
    EXPECT_EQ(journal(), expected);
}

TEST_F(WorkerProcess, VersionIsCheckedOnceAtTheFirstLoad) {
    const std::string dir = model("m", "");
    struct Case {
        const char* version;
        const char* reply;
    };
    const std::vector<Case> cases = {
        {"0.4.1-beta", R"({"type":"loaded","engine":"gguf","ms":N})"},
        {"0.4.1.", R"({"type":"loaded","engine":"gguf","ms":N})"},
        {"0.4.2",
         R"J({"type":"error","id":null,"code":"load_failed","message":"native library version mismatch: loaded transcribe library is 0.4.2, but these bindings were generated for 0.4.1 (base versions must match pre-1.0)"})J"},
        {"<null>",
         R"J({"type":"error","id":null,"code":"load_failed","message":"native library version mismatch: loaded transcribe library is , but these bindings were generated for 0.4.1 (base versions must match pre-1.0)"})J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        std::remove(dir_.file("journal").c_str());
        const auto result =
            run(load_line(dir) + load_line(dir), {{"TRANSCRIBE_DOUBLE_VERSION", c.version}});
        // Both loads in one process must get the same reply although the version is read once: the
        // outcome is remembered, for a mismatch as well as for a match.
        EXPECT_EQ(split_lines(mask_ms(result.out)), (std::vector<std::string>{c.reply, c.reply}));
        const auto lines = journal();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "version"), 1);
        if (std::string(c.reply).find("mismatch") != std::string::npos) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.starts_with("load "); }),
                      0)
                << "no model is touched after a mismatch";
        }
    }
    // No load, no version check.
    std::remove(dir_.file("journal").c_str());
    // Version 9 would be refused by a load, but an unload does not ask for it.
    run("{\"type\":\"unload\"}\n", {{"TRANSCRIBE_DOUBLE_VERSION", "9"}});
    EXPECT_EQ(journal(), std::vector<std::string>{"log_set off"});
}

TEST_F(WorkerProcess, FailingChunkRepliesOnlyTranscribeFailed) {
    // Two speech stretches more than 20 s apart give two chunks; the second run fails.
    const std::string dir = model("m", "run 1 text first\nrun 2 status 8\nrun 4 status 99\n");
    // Frames 10 to 699 are silent: 690 frames of 30 ms, or 20.7 s.
    const std::string two_chunks = encode_pcm16(speech_frames(800, {{0, 9}, {700, 799}}));
    const std::string input = load_line(dir) + R"({"type":"transcribe","id":"x","pcm16":")" +
                              two_chunks + "\"}\n" + R"({"type":"transcribe","id":"y","pcm16":")" +
                              two_chunks + "\"}\n";
    const auto result = run(input);
    EXPECT_EQ(result.err, "");
    const auto lines = split_lines(mask_ms(result.out));
    // One line for the load and one for each request, so a failing chunk adds no second reply.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(
        lines[1],
        R"J({"type":"error","id":"x","code":"transcribe_failed","message":"backend error: run: device lost (status 8)"})J");
    EXPECT_EQ(
        lines[2],
        R"J({"type":"error","id":"y","code":"transcribe_failed","message":"run: status 99 (status 99)"})J");
}

TEST_F(WorkerProcess, EngineTextIsEscapedAndJoined) {
    const std::string dir =
        model("m", "run 1 text  a \"quote\" \\n\nrun 2 text  \nrun 3 text tab\there/\n");
    // The silent gaps are 690 and 680 frames, 20.7 s and 20.4 s, which gives three chunks in 42 s
    // of audio.
    const std::string three = encode_pcm16(speech_frames(1400, {{0, 9}, {700, 709}, {1390, 1399}}));
    const auto result =
        run(load_line(dir) + R"({"type":"transcribe","id":"\u0001","pcm16":")" + three + "\"}\n");
    const auto lines = split_lines(mask_ms(result.out));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[1],
        R"({"type":"result","id":"\u0001","text":"a \"quote\" tab\there/","speech":true,"audioMs":42000,"ms":N})");
}

TEST_F(WorkerProcess, InteriorNulInModelDirIsALoadFailure) {
    const auto result = run(R"({"type":"load","engine":"gguf","modelDir":"ab\u0000c"})"
                            "\n");
    EXPECT_EQ(
        result.out,
        R"({"type":"error","id":null,"code":"load_failed","message":"string contains an interior NUL byte: nul byte found in provided data at position: 2"})"
        "\n");
}

TEST_F(WorkerProcess, ClosedOutputEndsTheWorkerWithStatusZero) {
    const std::string dir = model("m", "");
    // Calls run_process directly, because run() leaves the reader of standard output in place.
    ProcessOptions options{{},
                           {{"TRANSCRIBE_DOUBLE_JOURNAL", dir_.file("journal")}},
                           load_line(dir) + "{\"type\":\"unload\"}\n",
                           true};
    const auto result = run_process(ZELVAR_ASR_DOUBLE_BIN, options);
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default; a signal
    // of 0 shows that the worker lives on to exit by itself.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const auto lines = journal();
    EXPECT_EQ(lines.back(), "model_free 1") << "the loaded model is released before exit";
}

TEST_F(WorkerProcess, AudioTooLargeForMemoryFailsOnlyThatRequest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "this sanitizer reserves more address space than the limit allows";
#endif
    const std::string dir = model("m", "");
    // 40,000,000 base64 characters decode to 30,000,000 zero bytes, or 15,000,000 samples.
    const std::string input = load_line(dir) + R"({"type":"transcribe","id":"big","pcm16":")" +
                              std::string(40'000'000, 'A') + "\"}\n{\"type\":\"unload\"}\n";
    // Address space limited to about 150 MB: the 30 MB of decoded audio and its samples do not fit.
    ProcessOptions options{{"-c", "ulimit -v 150000; exec \"$0\"", ZELVAR_ASR_DOUBLE_BIN},
                           {{"TRANSCRIBE_DOUBLE_JOURNAL", dir_.file("journal")}},
                           input,
                           false};
    const auto result = run_process("/bin/sh", options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const auto lines = split_lines(mask_ms(result.out));
    ASSERT_EQ(lines.size(), 3u);
    // Memory may run out while the line is being parsed, when the id is not yet known, or later
    // while the audio is handled. Both replies are accepted.
    EXPECT_TRUE(
        lines[1] ==
            R"({"type":"error","id":"big","code":"transcribe_failed","message":"out of memory"})" ||
        lines[1] ==
            R"({"type":"error","id":null,"code":"bad_request","message":"out of memory at line 1 column 1"})")
        << lines[1];
    // The unload that follows is still answered, so the worker outlives the failed request.
    EXPECT_EQ(lines[2], R"({"type":"unloaded"})");
}

TEST_F(WorkerProcess, RandomLinesOnlyEverGetProtocolReplies) {
    const std::string dir = model("m", "text ok\n");
    // The load line loses its line feed here, since one is added to each line below. "AAA="
    // decodes to two bytes, a single sample, and its id is an escaped surrogate pair.
    const std::vector<std::string> seeds = {
        load_line(dir).substr(0, load_line(dir).size() - 1),
        R"({"type":"transcribe","id":"q","pcm16":")" + encode_pcm16(speech_frames(12, {{0, 11}})) +
            R"(","language":null})",
        R"({"type":"unload"})",
        R"({"type":"transcribe","id":"\ud83d\ude00","pcm16":"AAA="})",
    };
    // Without a line feed in the alphabet an edit cannot split a line in two, which would upset
    // the reply count. All characters are ASCII, so edits do not produce the invalid UTF-8 that
    // ends the loop early.
    const std::string alphabet = "{}[]\":,\\ \tuU0123456789abcdefnrtl-+.eE=/AQ\x7f";
    // The fixed seed gives the same lines in each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    std::string input;
    size_t expected_replies = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string line = seeds[rng() % seeds.size()];
        // Zero to four edits, so some lines stay intact and exercise real loads and
        // transcriptions.
        const int edits = static_cast<int>(rng() % 5);
        for (int e = 0; e < edits; ++e) {
            testing::apply_random_edit(line, rng, alphabet, true);
        }
        // Must agree with the worker's own idea of a blank line, because such lines get no reply.
        if (!trim_unicode_space(line).empty()) ++expected_replies;
        input += line + "\n";
    }
    const auto result = run(input);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const auto lines = split_lines(result.out);
    EXPECT_EQ(lines.size(), expected_replies);
    // Within strings the pattern takes either a plain character or a backslash with the character
    // after it, so an unescaped quote in an id or message fails the match. The text is "ok" or,
    // for silence, empty.
    const std::regex reply(
        R"(\{"type":"loaded","engine":"gguf","ms":[0-9]+\})"
        R"(|\{"type":"unloaded"\})"
        R"(|\{"type":"result","id":"([^"\\]|\\.)*","text":"(ok)?","speech":(true|false),"audioMs":[0-9]+,"ms":[0-9]+\})"
        R"J(|\{"type":"error","id":(null|"([^"\\]|\\.)*"),"code":"(bad_request|not_loaded|load_failed|transcribe_failed)","message":"([^"\\]|\\.)*"\})J");
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, reply)) << line;
        EXPECT_TRUE(is_valid_utf8(line));
    }
}

// transcribe-file with the stand-in engine.
class TranscribeFileProcess : public WorkerProcess {
protected:
    // Puts the subcommand in front of the arguments and runs with empty standard input.
    ProcessResult file(std::vector<std::string> args) {
        args.insert(args.begin(), "transcribe-file");
        return run("", {}, std::move(args));
    }
};

TEST_F(TranscribeFileProcess, UsageAndUnknownEngineExitTwoBeforeAnyLoad) {
    const std::string usage =
        "usage: zelvar-asr-mac transcribe-file --engine gguf --model-dir <dir> <file.wav>\n";
    // In turn: no arguments, --model-dir without a value, --engine without a value, no --engine,
    // and no --model-dir.
    const std::vector<std::vector<std::string>> usage_cases = {
        {},
        {"--engine", "gguf", "--model-dir"},
        {"--model-dir", "/m", "--engine"},
        {"--model-dir", "/m", "a.wav"},
        {"--engine", "gguf", "a.wav"},
    };
    for (const auto& args : usage_cases) {
        const auto result = file(args);
        EXPECT_EQ(result.err, usage);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exit_code, 2);
    }
    // The usage cases above have already written to the journal.
    std::remove(dir_.file("journal").c_str());
    const auto unknown = file({"--engine", "onnx", "--model-dir", dir_.file("m"), "a.wav"});
    EXPECT_EQ(unknown.err, "unknown engine onnx\n");
    EXPECT_EQ(unknown.exit_code, 2);
    // The model directory was not created, yet the message is about the engine: the name is
    // checked before the model is touched.
    EXPECT_EQ(journal(), std::vector<std::string>{"log_set off"});
}

TEST_F(TranscribeFileProcess, FailuresPrintOneLineAndExitOne) {
    // With the warm-up as run 0 and the first chunk as run 1, status 8 falls on the second chunk
    // of two.wav.
    const std::string dir = model("m", "run 2 status 8\n");
    const std::string stereo =
        dir_.write("stereo.wav", testing::wav_image({1, 2, 16000, 16}, std::string(64, '\0')));
    const std::string two_chunks = dir_.write(
        "two.wav",
        testing::wav_image({}, testing::pcm16_bytes(speech_frames(800, {{0, 9}, {700, 799}}))));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--engine", "gguf", "--model-dir", dir_.file("none"), "a.wav"},
         "load failed: model file not found: load " + dir_.file("none") +
             "/model.gguf: no such file (status 3)\n"},
        {{"--engine", "gguf", "--model-dir", dir},  // the directory is taken as the WAV file
         "cannot read wav: audio error: failed to open " + dir + ": Is a directory\n"},
        {{"--model-dir", dir, "--engine", "gguf", stereo},
         "cannot read wav: audio error: Expected 1 channels, found 2\n"},
        {{"--model-dir", dir, "--engine", "gguf", two_chunks},
         "transcribe failed: backend error: run: device lost (status 8)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // Makes the last journal line below belong to this case.
        std::remove(dir_.file("journal").c_str());
        const auto result = file(c.args);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exit_code, 1);
        const auto lines = journal();
        // With the model file missing no model was created, so there is no release to look for.
        if (c.err.starts_with("load failed")) continue;
        EXPECT_EQ(lines.back(), "model_free 1") << "model released after a failure";
    }
}

TEST_F(TranscribeFileProcess, PrintsSortedObjectAndKeepsEmptyChunkTexts) {
    // The first text is trimmed to "first" and the second is empty. Here the empty text is still
    // joined, which leaves the space at the end of "first ", whereas the request loop leaves blank
    // chunks out. Two chunks never reach run 3.
    const std::string dir = model("m", "run 1 text  first \nrun 2 text \nrun 3 text third\n");
    const std::string two = dir_.write(
        "two.wav",
        testing::wav_image({}, testing::pcm16_bytes(speech_frames(800, {{0, 9}, {700, 799}}))));
    // 8001 samples are just over 500 ms, and the reported length is rounded down to 500.
    const std::string silent = dir_.write(
        "silent.wav", testing::wav_image({}, testing::pcm16_bytes(std::vector<int16_t>(8001, 0))));

    // The first --engine counts and the later "other" is ignored, as is the stray "extra"; the
    // last argument is the audio file.
    const auto result =
        file({"--model-dir", dir, "extra", "--engine", "gguf", "--engine", "other", two});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(mask_ms(result.out),
              "{\"audioMs\":24000,\"loadMs\":N,\"ms\":N,\"text\":\"first \"}\n");

    // Leaves just the silent run's lines to be counted.
    std::remove(dir_.file("journal").c_str());
    const auto quiet = file({"--engine", "gguf", "--model-dir", dir, silent});
    EXPECT_EQ(mask_ms(quiet.out), "{\"audioMs\":500,\"loadMs\":N,\"ms\":N,\"text\":\"\"}\n");
    EXPECT_EQ(quiet.exit_code, 0);
    const auto lines = journal();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("run "); }),
              1)
        << "only the warm-up runs on a silent file";
}

TEST_F(TranscribeFileProcess, UnwritableResultIsNoSuccess) {
    const std::string dir = model("m", "");
    const std::string silent = dir_.write(
        "silent.wav", testing::wav_image({}, testing::pcm16_bytes(std::vector<int16_t>(100, 0))));
    // The last member is true, so standard output has no reader from the start. The silent file
    // needs no engine run beyond the warm-up, which leaves writing the result as the step that
    // fails.
    ProcessOptions options{
        {"transcribe-file", "--engine", "gguf", "--model-dir", dir, silent}, {}, "", true};
    const auto result = run_process(ZELVAR_ASR_DOUBLE_BIN, options);
    EXPECT_EQ(result.signal, 0);
    // Unlike the request loop, which ends with 0 when its output is gone, this command reports the
    // lost result through its exit status.
    EXPECT_EQ(result.exit_code, 1);
}

}  // namespace
}  // namespace zelvar::asr
