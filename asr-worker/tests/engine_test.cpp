#include "engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "process.h"

namespace zelvar::asr {
namespace {

using testing::split_lines;
using testing::TempDir;

// A status without a category starts straight at the context, as 22 and -1 do. A null description
// is replaced by "status N", so 99 gives "ctx: status 99 (status 99)".
TEST(StatusText, NamesCategoryContextDescriptionAndNumber) {
    struct Case {
        int32_t status;
        const char* description;
        const char* text;
    };
    const std::vector<Case> cases = {
        {1, "bad", "invalid argument: ctx: bad (status 1)"},
        {9, "bad", "invalid argument: ctx: bad (status 9)"},
        {2, "d", "not implemented by this model: ctx: d (status 2)"},
        {3, "d", "model file not found: ctx: d (status 3)"},
        {4, "d", "model load failed: ctx: d (status 4)"},
        {6, "d", "model load failed: ctx: d (status 6)"},
        {7, "d", "out of memory: ctx: d (status 7)"},
        {8, "d", "backend error: ctx: d (status 8)"},
        {10, "d", "unsupported request: ctx: d (status 10)"},
        {16, "d", "unsupported request: ctx: d (status 16)"},
        {13, "d", "operation aborted: ctx: d (status 13)"},
        {14, "d", "ABI struct-size mismatch: ctx: d (status 14)"},
        {17, "d", "input too long: ctx: d (status 17)"},
        {18, "d", "output truncated before end-of-stream: ctx: d (status 18)"},
        {19, "d", "output began repeating before end-of-stream: ctx: d (status 19)"},
        {20, "d", "unsupported role: ctx: d (status 20)"},
        {21, "d", "input too short: ctx: d (status 21)"},
        {22, "d", "ctx: d (status 22)"},
        {-1, "d", "ctx: d (status -1)"},
        {5, nullptr, "model load failed: ctx: status 5 (status 5)"},
        {99, nullptr, "ctx: status 99 (status 99)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_text(c.status, "ctx", c.description), c.text);
    }
}

// The base is the leading run of digits and dots with its trailing dots removed: "0.4.1..x" is
// first cut to "0.4.1.." and then to "0.4.1". A string that starts with another character, or
// holds only dots, gives an empty base.
TEST(BaseVersion, KeepsTheLeadingDigitsAndDots) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"0.4.1", "0.4.1"},   {"0.4.1-rc2", "0.4.1"},
        {"0.4.1.", "0.4.1"},  {"0.4.1..x", "0.4.1"},
        {"v0.4.1", ""},       {"", ""},
        {"10.2+git", "10.2"}, {"...", ""},
    };
    for (const auto& [version, base] : cases) EXPECT_EQ(base_version(version), base) << version;
}

// The engine runs inside the test process, so setenv is enough to direct its journal. Each test
// has its own fixture object and directory, hence a journal that starts empty.
class LoadEngineWithDouble : public ::testing::Test {
protected:
    void SetUp() override { setenv("TRANSCRIBE_DOUBLE_JOURNAL", dir_.file("journal").c_str(), 1); }
    void TearDown() override { unsetenv("TRANSCRIBE_DOUBLE_JOURNAL"); }
    // Journal lines with the double's handle numbers left out.
    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        for (const auto& line : split_lines(dir_.read("journal"))) {
            if (line == "version")
                continue;  // asked once per process, by whichever test loads first
            // Handle numbers come from one counter for the whole process, so they depend on which
            // tests ran earlier. "run 0 session 2 n 16000" becomes "run 0 session n 16000"; run
            // and sample numbers stay.
            lines.push_back(
                std::regex_replace(line, std::regex("(model|session|_free) [0-9]+"), "$1"));
        }
        return lines;
    }
    TempDir dir_;
};

TEST_F(LoadEngineWithDouble, WarmsUpAndFreesSessionBeforeModel) {
    dir_.write("m/model.gguf", "text hello {n}\n");
    auto engine = load_engine(dir_.file("m"));
    ASSERT_TRUE(engine.has_value()) << engine.error();
    const std::vector<float> samples(320, 0.0f);
    EXPECT_EQ(*(*engine)->transcribe(samples), "hello 320");
    // Destroys the engine before the journal is read, so that the two free calls are already in
    // it.
    engine->reset();
    const std::vector<std::string> expected = {
        "load " + dir_.file("m") + "/model.gguf",
        "model",
        "session_init model",
        "run 0 session n 16000",  // the warm-up: one second of silence
        "full_text session",
        "run 1 session n 320",
        "full_text session",
        "session_free",
        "model_free",
    };
    EXPECT_EQ(journal(), expected);
}

TEST_F(LoadEngineWithDouble, ReportsEachLoadFailure) {
    dir_.write("session/model.gguf", "session_status 8\n");
    dir_.write("load/model.gguf", "load_status 99\n");
    dir_.write("slash/model.gguf", "");

    const auto missing = load_engine(dir_.file("none"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "model file not found: load " + dir_.file("none") +
                                   "/model.gguf: no such file (status 3)");

    const auto unknown = load_engine(dir_.file("load"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "load " + dir_.file("load") + "/model.gguf: status 99 (status 99)");

    const auto session = load_engine(dir_.file("session"));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), "backend error: session init: device lost (status 8)");
    // This snapshot serves twice: its last line shows the cleanup after the failed session, and
    // its length is later the index of the first line written by the next load.
    const auto lines = journal();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "model_free") << "model freed after a failed session";

    // The trailing slash must not be doubled in the path handed to the engine. An empty directive
    // file is a valid model.
    EXPECT_TRUE(load_engine(dir_.file("slash") + "/").has_value());
    EXPECT_EQ(journal()[lines.size()], "load " + dir_.file("slash") + "/model.gguf");

    // The explicit length keeps the NUL and the "c" behind it; built from the literal alone, the
    // string would end at "ab".
    const auto nul = load_engine(std::string("ab\0c", 4));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(
        nul.error(),
        "string contains an interior NUL byte: nul byte found in provided data at position: 2");

    // An empty directory gives the bare name model.gguf, with no slash in front, so the working
    // directory must not hold a file of that name.
    const auto empty = load_engine("");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "model file not found: load model.gguf: no such file (status 3)");
}

TEST_F(LoadEngineWithDouble, FailingWarmUpDoesNotFailTheLoad) {
    // Run 0 is the warm-up. It fails with status 8, yet the engine is returned and run 1 gives the
    // general text.
    dir_.write("m/model.gguf", "run 0 status 8\ntext fine\n");
    auto engine = load_engine(dir_.file("m"));
    ASSERT_TRUE(engine.has_value()) << engine.error();
    EXPECT_EQ(*(*engine)->transcribe(std::vector<float>(4, 0.0f)), "fine");
}

TEST_F(LoadEngineWithDouble, RunFailureGivesTheRunStatusText) {
    dir_.write("m/model.gguf", "run 1 status 17\nrun 2 status 42\ntext ok\n");
    auto engine = load_engine(dir_.file("m"));
    ASSERT_TRUE(engine.has_value());
    const std::vector<float> samples(10, 0.0f);
    EXPECT_EQ((*engine)->transcribe(samples).error(),
              "input too long: run: too many samples (status 17)");
    EXPECT_EQ((*engine)->transcribe(samples).error(), "run: status 42 (status 42)");
    EXPECT_EQ(*(*engine)->transcribe(samples), "ok");
}

TEST_F(LoadEngineWithDouble, InvalidUtf8FromTheEngineIsRepaired) {
    // 0xC3 opens a two-byte sequence, but a space follows. Only the stray byte is replaced by
    // U+FFFD (EF BF BD); the space after it survives.
    dir_.write("m/model.gguf", "text caf\xC3 ok\n");
    auto engine = load_engine(dir_.file("m"));
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(*(*engine)->transcribe(std::vector<float>(4, 0.0f)), "caf\xEF\xBF\xBD ok");
}

}  // namespace
}  // namespace zelvar::asr
