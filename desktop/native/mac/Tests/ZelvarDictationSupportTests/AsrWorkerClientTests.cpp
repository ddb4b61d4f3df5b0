// The speech-worker client against a stand-in worker (for the replies and failures the real one
// cannot be made to give) and against the real worker with the shipped model.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MainLoop.h"
#include "ZelvarDictationSupport/AsrWorkerClient.h"
#include "zelvar/base/testing/temp_dir.h"

namespace zelvar::dictation {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<AsrResult, AsrError>;

using base::testing::TempDir;

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The request types in a stand-in's log, with the id of each transcription.
std::vector<std::string> requestSummary(const std::string& logPath) {
    std::vector<std::string> out;
    for (const auto& line : readLines(logPath)) {
        auto request = platform::json::Value::parse(line, nullptr, false);
        std::string text = request.value("type", "?");
        if (text == "transcribe") text += " " + request.value("id", "");
        out.push_back(text);
    }
    return out;
}

class StandInWorker : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ZELVAR_STANDIN_LOG", dir.file("requests.log").c_str(), 1);
        ::unsetenv("ZELVAR_STANDIN_MODE");
    }
    void TearDown() override {
        ::unsetenv("ZELVAR_STANDIN_LOG");
        ::unsetenv("ZELVAR_STANDIN_MODE");
    }
    void mode(const char* words) { ::setenv("ZELVAR_STANDIN_MODE", words, 1); }
    std::shared_ptr<AsrWorkerClient> client(std::string path = ZELVAR_STANDIN_WORKER_BIN) {
        return AsrWorkerClient::make(loop.dispatcher(), std::move(path));
    }
    std::vector<std::string> requests() { return requestSummary(dir.file("requests.log")); }

    // Transcribes and runs the main queue until the completion ran.
    Outcome transcribe(AsrWorkerClient& c, std::vector<float> samples) {
        std::optional<Outcome> outcome;
        c.transcribe(samples, [&](Outcome o) {
            outcome = std::move(o);
            loop.wake();
        });
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(std::unexpected(AsrError{"test timed out"}));
    }
    std::optional<AsrError> load(AsrWorkerClient& c, const std::string& modelDir) {
        bool called = false;
        std::optional<AsrError> error;
        c.load("gguf", modelDir, [&](std::optional<AsrError> e) {
            called = true;
            error = std::move(e);
            loop.wake();
        });
        EXPECT_TRUE(loop.runUntil([&] { return called; }));
        return error;
    }

    TempDir dir{"dictation"};
    testing::MainLoop loop;
};

TEST_F(StandInWorker, NumbersRequestsAndEncodesSamples) {
    auto c = client();
    EXPECT_EQ(load(*c, "/models/a"), std::nullopt);
    EXPECT_EQ(c->loadedModel(), (AsrWorkerClient::Model{"gguf", "/models/a"}));
    auto first = transcribe(*c, {1.5f, 1.0f, 0.5f, -1.0f, -1.5f});
    ASSERT_TRUE(first.has_value()) << first.error().code;
    EXPECT_EQ(first->text, "32767 32767 16384 -32767 -32767");
    EXPECT_TRUE(first->speech);
    auto empty = transcribe(*c, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, (AsrResult{"", false, 0}));
    auto longer = transcribe(*c, std::vector<float>(32000, 0.1f));
    ASSERT_TRUE(longer.has_value());
    EXPECT_EQ(*longer, (AsrResult{"samples=32000", true, 2000}));
    EXPECT_EQ(requests(), (std::vector<std::string>{"load", "transcribe u1", "transcribe u2",
                                                    "transcribe u3"}));
    // The transcription requests carry a null language and an empty "pcm16" for no samples.
    auto lines = readLines(dir.file("requests.log"));
    auto second = platform::json::Value::parse(lines[2]);
    EXPECT_TRUE(second.contains("language") && second["language"].is_null());
    EXPECT_EQ(second["pcm16"], "");
}

TEST_F(StandInWorker, IgnoresRepliesThatAreNotItsOwn) {
    mode("noise");
    auto c = client();
    EXPECT_EQ(load(*c, "/m"), std::nullopt);
    auto result = transcribe(*c, {0.5f});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "16384");
}

TEST_F(StandInWorker, MalformedLoadCompletesWithTheWorkersCode) {
    mode("badload");
    auto c = client();
    EXPECT_EQ(load(*c, "/m"), AsrError{"bad_request"});
    EXPECT_EQ(c->loadedModel(), std::nullopt);
}

TEST_F(StandInWorker, OnlyTheReplyToTheLastLoadCompletesIt) {
    mode("failsecondload");
    auto c = client();
    int firstCalls = 0;
    std::vector<std::optional<AsrError>> secondCalls;
    c->load("gguf", "/first", [&](std::optional<AsrError>) { ++firstCalls; });
    c->load("gguf", "/second", [&](std::optional<AsrError> e) {
        secondCalls.push_back(e);
        loop.wake();
    });
    ASSERT_TRUE(loop.runUntil([&] { return !secondCalls.empty(); }));
    // The first load succeeded, but that does not answer the second, which failed.
    EXPECT_EQ(secondCalls, (std::vector<std::optional<AsrError>>{AsrError{"load_failed"}}));
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(c->loadedModel(), std::nullopt);
}

TEST_F(StandInWorker, WorkerExitFailsTheRequestAndTheNextOneStartsAnotherWithTheModel) {
    mode("exit3");
    auto c = client();
    EXPECT_EQ(load(*c, "/m"), std::nullopt);
    auto firstPid = c->workerPid();
    auto first = transcribe(*c, {0.1f});
    EXPECT_EQ(first, std::unexpected(AsrError{"worker_exit_3"}));
    EXPECT_EQ(c->loadedModel(), std::nullopt);
    EXPECT_EQ(c->wantedModel(), (AsrWorkerClient::Model{"gguf", "/m"}));
    auto second = transcribe(*c, {0.1f});
    EXPECT_EQ(second, std::unexpected(AsrError{"worker_exit_3"}));
    EXPECT_NE(firstPid, std::nullopt);
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"load", "transcribe u1", "load", "transcribe u2"}));
}

TEST_F(StandInWorker, KilledWorkerFailsEveryPendingRequestWithItsSignal) {
    mode("silent");
    auto c = client();
    EXPECT_EQ(load(*c, "/m"), std::nullopt);
    std::vector<Outcome> outcomes;
    for (int i = 0; i < 3; ++i) {
        c->transcribe(std::vector<float>{0.1f}, [&](Outcome o) {
            outcomes.push_back(std::move(o));
            loop.wake();
        });
    }
    ASSERT_TRUE(c->workerPid());
    ::kill(*c->workerPid(), SIGKILL);
    ASSERT_TRUE(loop.runUntil([&] { return outcomes.size() == 3; }));
    for (const auto& o : outcomes) EXPECT_EQ(o, std::unexpected(AsrError{"worker_signal_9"}));
    EXPECT_EQ(c->workerPid(), std::nullopt);
}

// A reply past the client's line limit cannot be read: the worker that sent it is ended, so the
// request it answered fails instead of waiting for ever.
TEST_F(StandInWorker, AWorkerWhoseReplyIsTooLongIsEndedAndItsRequestFails) {
    mode("hugereply");
    auto c = client();
    EXPECT_EQ(load(*c, "/m"), std::nullopt);
    EXPECT_EQ(transcribe(*c, {0.1f}), std::unexpected(AsrError{"worker_signal_15"}));
    EXPECT_EQ(c->workerPid(), std::nullopt);
}

// A client replaced while its transcription is in flight still completes it, once; its load,
// which no one waits for any more, is dropped.
TEST_F(StandInWorker, ReleasedClientStillCompletesWhatItWasAsked) {
    mode("silent,silentload");
    auto c = client();
    int calls = 0;
    int loadCalls = 0;
    std::optional<Outcome> outcome;
    c->load("gguf", "/m", [&](std::optional<AsrError>) { ++loadCalls; });
    c->transcribe(std::vector<float>{0.1f}, [&](Outcome o) {
        ++calls;
        outcome = std::move(o);
        loop.wake();
    });
    c.reset();
    ASSERT_TRUE(loop.runUntil([&] { return calls > 0; }));
    ASSERT_FALSE(outcome->has_value());
    // The worker ends on SIGTERM, or on its closed input first.
    std::set<std::string> codes = {"worker_signal_15", "worker_exit_0"};
    EXPECT_TRUE(codes.contains(outcome->error().code)) << outcome->error().code;
    // Nothing more arrives later.
    bool settled = false;
    loop.dispatcher().mainQueue().asyncAfter(std::chrono::milliseconds(0), [&] {
        settled = true;
        loop.wake();
    });
    ASSERT_TRUE(loop.runUntil([&] { return settled; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loadCalls, 0);
}

TEST_F(StandInWorker, StoppedWorkerCompletesItsRequestAndTheNextOneRunsOnANewWorker) {
    mode("silent");
    auto c = client();
    std::optional<Outcome> outcome;
    c->transcribe(std::vector<float>{0.1f}, [&](Outcome o) {
        outcome = std::move(o);
        loop.wake();
    });
    auto firstPid = c->workerPid();
    c->stop();
    ::unsetenv("ZELVAR_STANDIN_MODE");
    // A new worker is started at once, before the first one's end is reported; that report
    // must not touch the new worker's request.
    auto next = transcribe(*c, {0.5f});
    ASSERT_TRUE(next.has_value()) << next.error().code;
    EXPECT_EQ(next->text, "16384");
    EXPECT_NE(c->workerPid(), firstPid);
    ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(outcome->has_value());
    auto again = transcribe(*c, {0.5f});
    EXPECT_TRUE(again.has_value());
}

TEST_F(StandInWorker, UnloadForgetsTheModelAndTellsARunningWorker) {
    auto idle = client();
    idle->unload();  // no worker: nothing is started
    EXPECT_EQ(idle->workerPid(), std::nullopt);
    auto c = client();
    EXPECT_EQ(load(*c, "/m"), std::nullopt);
    c->unload();
    EXPECT_EQ(c->loadedModel(), std::nullopt);
    EXPECT_EQ(c->wantedModel(), std::nullopt);
    auto result = transcribe(*c, {0.5f});  // no load is re-sent for a model no longer wanted
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(requests(), (std::vector<std::string>{"load", "unload", "transcribe u1"}));
}

// The owner gave the load up: the worker's "loaded" for it, which comes before its "unloaded",
// neither answers the owner nor stands for a model the worker still holds; a load asked for
// after the unload is answered by its own reply only.
TEST_F(StandInWorker, UnloadGivesUpTheLoadInFlight) {
    auto c = client();
    int givenUpCalls = 0;
    c->load("gguf", "/a", [&](std::optional<AsrError>) { ++givenUpCalls; });
    c->unload();
    auto result = transcribe(*c, {0.5f});  // answered after the load's and the unload's replies
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(givenUpCalls, 0);
    EXPECT_EQ(c->loadedModel(), std::nullopt);

    c->load("gguf", "/b", [&](std::optional<AsrError>) { ++givenUpCalls; });
    c->unload();
    EXPECT_EQ(load(*c, "/c"), std::nullopt);
    EXPECT_EQ(givenUpCalls, 0);
    EXPECT_EQ(c->loadedModel(), (AsrWorkerClient::Model{"gguf", "/c"}));
    EXPECT_EQ(requests(), (std::vector<std::string>{"load", "unload", "transcribe u1", "load",
                                                    "unload", "load"}));
}

TEST_F(StandInWorker, WorkerThatCannotStart) {
    auto missing = client(dir.file("no-such-worker"));
    EXPECT_EQ(load(*missing, "/m"), AsrError{"worker_launch_failed"});
    EXPECT_EQ(transcribe(*missing, {0.1f}), std::unexpected(AsrError{"worker_unavailable"}));

    // A relative name is looked for beside the running executable only: a program of that
    // name in the current directory or on PATH is never started.
    fs::copy_file(ZELVAR_STANDIN_WORKER_BIN, dir.file("decoy-worker"));
    fs::permissions(dir.file("decoy-worker"), fs::perms::owner_all);
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    auto decoy = client("decoy-worker");
    EXPECT_EQ(load(*decoy, "/m"), AsrError{"worker_launch_failed"});
    auto dotted = client("./decoy-worker");
    EXPECT_EQ(load(*dotted, "/m"), AsrError{"worker_launch_failed"});
    ::setenv("PATH", oldPath.c_str(), 1);
    fs::current_path(cwd);
    EXPECT_TRUE(requests().empty());

    // The stand-in is built beside this test program, so its bare name finds it.
    auto beside = client(fs::path(ZELVAR_STANDIN_WORKER_BIN).filename().string());
    EXPECT_EQ(load(*beside, "/m"), std::nullopt);
}

TEST(AsrWorkerPath, ResolvedAgainstTheExecutablesDirectory) {
    struct Case {
        std::string configured;
        std::string directory;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/opt/zelvar/zelvar-asr-mac", "/app/bin", "/opt/zelvar/zelvar-asr-mac"},
        {"zelvar-asr-mac", "/app/bin", "/app/bin/zelvar-asr-mac"},
        {"", "/app/bin/", "/app/bin/zelvar-asr-mac"},
        {"helpers/asr", "/app", "/app/helpers/asr"},
        {"../x", "/app/bin", "/app/bin/../x"},
        {"zelvar-asr-mac", "", ""},  // no executable directory: nothing to start
        {"zelvar-asr-mac", "/", "/zelvar-asr-mac"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveWorkerPath(c.configured, c.directory), c.expected) << c.configured;
    }
    EXPECT_EQ(runningExecutableDirectory(),
              fs::path(ZELVAR_STANDIN_WORKER_BIN).parent_path().string());
}

#ifdef ZELVAR_ASR_BIN

// Spoken sentences made with espeak-ng and sox at test time, read as 16 kHz mono samples.
class RealWorker : public StandInWorker {
protected:
    void SetUp() override {
        StandInWorker::SetUp();
        if (std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") !=
            0) {
            GTEST_SKIP() << "espeak-ng and sox are needed";
        }
    }

    std::vector<float> speak(const std::string& text, const std::string& name) {
        std::string wav = dir.file(name + ".wav");
        std::string raw = dir.file(name + ".raw");
        std::ofstream(dir.file(name + ".txt")) << text;
        std::string command = "espeak-ng -v en-us -s 150 -f '" + dir.file(name + ".txt") +
                              "' -w '" + wav + "' && sox -D '" + wav +
                              "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(raw, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> samples;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            auto value = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
            samples.push_back(static_cast<float>(value) / 32768.0f);
        }
        return samples;
    }

    static std::vector<std::string> words(const std::string& text) {
        std::istringstream in(text);
        std::vector<std::string> out;
        for (std::string w; in >> w;) out.push_back(w);
        return out;
    }

    // The share of the sentence's words found in the transcript.
    static double overlap(const std::string& sentence, const std::string& transcript) {
        auto expected = words(sentence);
        auto heard = words(transcript);
        std::multiset<std::string> pool(heard.begin(), heard.end());
        int found = 0;
        for (const auto& w : expected) {
            if (auto it = pool.find(w); it != pool.end()) {
                pool.erase(it);
                ++found;
            }
        }
        return expected.empty() ? 0 : static_cast<double>(found) / expected.size();
    }

    // Bytes the process has read so far.
    static std::uint64_t bytesRead(int pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/io");
        std::string key;
        std::uint64_t value = 0;
        while (in >> key >> value) {
            if (key == "rchar:") return value;
        }
        return 0;
    }

    const std::string modelDir = std::string(ZELVAR_SOURCE_DIR) + "/speech-model/model";
    const std::string sentence = "we need to keep the doctor on wednesday";
};

TEST_F(RealWorker, SpokenSentenceComesBackAsItsTranscript) {
    auto samples = speak(sentence, "sentence");
    ASSERT_GT(samples.size(), 16000u);
    auto c = client(ZELVAR_ASR_BIN);
    ASSERT_EQ(load(*c, modelDir), std::nullopt);
    auto result = transcribe(*c, samples);
    ASSERT_TRUE(result.has_value()) << result.error().code;
    EXPECT_TRUE(result->speech);
    EXPECT_EQ(result->audioMs, static_cast<std::int64_t>(samples.size() / 16));
    EXPECT_GE(overlap(sentence, result->text), 0.6) << result->text;
}

TEST_F(RealWorker, WorkerErrorsReachTheRequestsTheyAnswer) {
    auto c = client(ZELVAR_ASR_BIN);
    EXPECT_EQ(transcribe(*c, {0.1f}), std::unexpected(AsrError{"not_loaded"}));
    EXPECT_EQ(load(*c, dir.file("no-model-here")), AsrError{"load_failed"});
    EXPECT_EQ(c->loadedModel(), std::nullopt);
    ASSERT_EQ(load(*c, modelDir), std::nullopt);
    EXPECT_EQ(c->loadedModel(), (AsrWorkerClient::Model{"gguf", modelDir}));
    auto silence = transcribe(*c, std::vector<float>(16000, 0.0f));
    ASSERT_TRUE(silence.has_value());
    EXPECT_EQ(*silence, (AsrResult{"", false, 1000}));
}

TEST_F(RealWorker, KilledMidTranscriptionFailsAndTheNextRequestStartsANewWorker) {
    std::string longText;
    for (int i = 0; i < 40; ++i) longText += sentence + ". ";
    auto longSamples = speak(longText, "long");
    auto samples = speak(sentence, "sentence");
    auto c = client(ZELVAR_ASR_BIN);
    ASSERT_EQ(load(*c, modelDir), std::nullopt);
    int pid = *c->workerPid();
    std::uint64_t before = bytesRead(pid);

    std::optional<Outcome> outcome;
    std::atomic<bool> finished{false};
    c->transcribe(longSamples, [&](Outcome o) {
        outcome = std::move(o);
        finished = true;
        loop.wake();
    });
    // Once the worker has read the whole request line it is transcribing: kill it then.
    const std::uint64_t requestBytes = longSamples.size() * 2 * 4 / 3;
    std::thread killer([&] {
        while (!finished && bytesRead(pid) - before < requestBytes) std::this_thread::yield();
        ::kill(pid, SIGKILL);
    });
    ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
    killer.join();
    ASSERT_FALSE(outcome->has_value()) << "the transcription finished before the kill";
    EXPECT_EQ(outcome->error().code, "worker_signal_9");

    auto next = transcribe(*c, samples);
    ASSERT_TRUE(next.has_value()) << next.error().code;
    EXPECT_NE(c->workerPid(), pid);
    EXPECT_GE(overlap(sentence, next->text), 0.6) << next->text;
    EXPECT_EQ(c->loadedModel(), (AsrWorkerClient::Model{"gguf", modelDir}));
}

#endif

}  // namespace
}  // namespace zelvar::dictation
