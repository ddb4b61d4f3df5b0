// The wake request files as the host writes them, and as another process could leave them: the
// records' strict decoding, and a read that takes only a regular file of request size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ZelvarAudio/WakeRequestJournal.h"
#include "zelvar/base/testing/temp_dir.h"

namespace zelvar::audio {
namespace {

namespace fs = std::filesystem;

// The suffix goes after the complete file name, ".json" included, so both requests stay in the
// status file's directory and differ only in the suffix.
TEST(WakeRequestJournal, FilesSitBesideTheStatusFile) {
    EXPECT_EQ(wakeRequestJournalPath("/x/status.json"), "/x/status.json.wake-request.json");
    EXPECT_EQ(fullWakeRequestJournalPath("/x/status.json"),
              "/x/status.json.full-wake-request.json");
}

// Key order and unknown keys do not matter, and a negative wakeAtMs is valid. The literal itself
// must be an integer: 3.0 and 1e3 are refused although their values are whole, and
// 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
TEST(WakeRequestJournal, RequestsDecodeOnlyFromIntegerLiterals) {
    struct Case {
        const char* text;
        std::optional<WakeBoundaryRequest> expected;
    };
    const Case cases[] = {
        {R"({"requestedSequence": 3, "wakeAtMs": 1900000000000})",
         WakeBoundaryRequest{3, 1900000000000}},
        {R"({"wakeAtMs": -5, "requestedSequence": 1, "host": "x", "extra": [1, 2]})",
         WakeBoundaryRequest{1, -5}},
        {R"({"requestedSequence": "3", "wakeAtMs": 1})", std::nullopt},
        {R"({"requestedSequence": 3.0, "wakeAtMs": 1})", std::nullopt},
        {R"({"requestedSequence": 3, "wakeAtMs": 1e3})", std::nullopt},
        {R"({"requestedSequence": 9223372036854775808, "wakeAtMs": 1})", std::nullopt},
        {R"({"requestedSequence": null, "wakeAtMs": 1})", std::nullopt},
        {R"({"requestedSequence": 3})", std::nullopt},
        {R"([3, 1])", std::nullopt},
        {R"({"requestedSequence": 3, "wakeAtMs": 1)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decodeWakeBoundaryRequest(c.text), c.expected);
    }
    EXPECT_EQ(decodeFullWakeRequest(R"({"fullWakeSequence": 12, "other": true})"),
              FullWakeRequest{12});
    // A boolean must not pass as the number 1.
    EXPECT_EQ(decodeFullWakeRequest(R"({"fullWakeSequence": true})"), std::nullopt);
    EXPECT_EQ(decodeFullWakeRequest(R"({"requestedSequence": 12})"), std::nullopt);
}

TEST(WakeRequestJournal, OnlyARegularFileOfRequestSizeIsRead) {
    base::testing::TempDir temp("zelvar-wake-journal");
    const fs::path dir = temp.path();
    const std::string request = R"({"requestedSequence": 3, "wakeAtMs": 1900000000000})";
    // Trailing spaces are JSON whitespace, so the padded text remains a valid request and only its
    // size is under test. The size must be at least the request's length, or resize would cut the
    // JSON short.
    auto padded = [&](std::size_t size) {
        std::string text = request;
        text.resize(size, ' ');
        return text;
    };
    // The limit is inclusive: a file of exactly that size is read, one byte more is refused. Each
    // temporary stream closes at the end of its statement, so the bytes are on file before any
    // read.
    std::ofstream(dir / "exact") << padded(kWakeRequestFileLimitBytes);
    std::ofstream(dir / "over") << padded(kWakeRequestFileLimitBytes + 1);
    // The target is itself readable, so a refusal can only come from the link.
    fs::create_symlink(dir / "exact", dir / "link");
    // Nothing ever opens the pipe for writing, so a plain blocking open for reading would hang the
    // test here instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    std::ofstream(dir / "locked") << request;
    fs::permissions(dir / "locked", fs::perms::none);

    const WakeRequestFileRead exact = readWakeRequestFile(dir / "exact");
    ASSERT_TRUE(exact.bytes.has_value());
    EXPECT_FALSE(exact.refusal.has_value());
    EXPECT_EQ(decodeWakeBoundaryRequest(*exact.bytes), (WakeBoundaryRequest{3, 1900000000000}));

    // A result without bytes has two meanings: with a refusal, something is there that must not be
    // read; without one, as for "missing", there is simply no request.
    struct Case {
        const char* name;
        std::optional<WakeRequestFileRefusal> refusal;
    };
    const Case cases[] = {
        {"over", WakeRequestFileRefusal::tooLarge},
        {"link", WakeRequestFileRefusal::symlink},
        {"pipe", WakeRequestFileRefusal::notRegularFile},
        {"folder", WakeRequestFileRefusal::notRegularFile},
        {"missing", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WakeRequestFileRead read = readWakeRequestFile(dir / c.name);
        EXPECT_FALSE(read.bytes.has_value());
        EXPECT_EQ(read.refusal, c.refusal);
    }
    // Unreadable is simply absent (unless the tests run with privileges that read anything).
    if (::geteuid() != 0) {
        const WakeRequestFileRead locked = readWakeRequestFile(dir / "locked");
        EXPECT_FALSE(locked.bytes.has_value());
        EXPECT_FALSE(locked.refusal.has_value());
    }
    fs::permissions(dir / "locked", fs::perms::owner_all);

    // The same refused file keeps its fingerprint; a changed one gets another.
    const std::string before =
        wakeRequestFileFingerprint(dir / "over", *readWakeRequestFile(dir / "over").refusal);
    EXPECT_EQ(wakeRequestFileFingerprint(dir / "over", WakeRequestFileRefusal::tooLarge), before);
    // The size grows from 1 to 100 bytes past the limit, so the refusal stays tooLarge and only
    // the file's own change can alter the fingerprint.
    std::ofstream(dir / "over") << padded(kWakeRequestFileLimitBytes + 100);
    EXPECT_NE(wakeRequestFileFingerprint(dir / "over", WakeRequestFileRefusal::tooLarge), before);
    const std::string link =
        wakeRequestFileFingerprint(dir / "link", WakeRequestFileRefusal::symlink);
    // create_symlink fails on an existing name, so the old link goes first. The new one has the
    // same path and refusal but another target, and must still count as changed.
    fs::remove(dir / "link");
    fs::create_symlink(dir / "over", dir / "link");
    EXPECT_NE(wakeRequestFileFingerprint(dir / "link", WakeRequestFileRefusal::symlink), link);
}

}  // namespace
}  // namespace zelvar::audio
