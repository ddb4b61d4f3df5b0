/*
 * Tests the worker first in process, through its sample decoding, path comparison and file
 * handling, and then as a real executable started as a child process. A good job leaves an output
 * as long as its inputs, readable by the owner only, and exits 0; a failed one exits 1 with one
 * fixed line and removes the output it created. A supervised job whose standard input closes exits
 * 70 and leaves its partial output. The supervision and replacement tests depend on order: wait
 * for the first output bytes, act, and confirm that the child was still running.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "test_support.h"
#include "worker.h"
#include "zelvar/base/utf8.h"

namespace zelvar::aec_worker {
namespace {

namespace fs = std::filesystem;
using aec_test::delayed;
using aec_test::noise;
using aec_test::read_samples;
using aec_test::run_program;
using aec_test::TempDir;
using aec_test::write_bytes;
using aec_test::write_samples;

// The paths of three executables, set by the build. They are run with the same arguments but give
// different results: normal processing, a pure delay, and an output that fails the finite check.
const std::string kWorker = ZELVAR_AEC_WORKER;
const std::string kPassthroughWorker = ZELVAR_AEC_WORKER_PASSTHROUGH;
const std::string kNonFiniteWorker = ZELVAR_AEC_WORKER_NONFINITE;
const std::string kUsage = std::string(kUsageLine);
const std::string kFailed = std::string(kFailureLine);

std::vector<unsigned char> float_bytes(const std::vector<float>& samples) {
    std::vector<unsigned char> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Makes a sparse file of `size` bytes.
void sparse_file(const fs::path& path, off_t size) {
    write_bytes(path, {});
    // Extending with truncate leaves a hole that reads as zeros, so a file at the size limit needs
    // hardly any disk space or time.
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    // Keeps the permission, set-id and sticky bits and drops the file type, so the result compares
    // directly with 0600.
    return st.st_mode & 07777;
}

// Uses lstat because fs::exists follows links and reports a dangling one as absent, although its
// name is taken.
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(DecodeSamples, RejectsPartialAndNonFiniteSamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<unsigned char> bytes;
        std::string failure;  // empty: accepted
    };
    std::vector<unsigned char> three = float_bytes({1.0f});
    three.pop_back();
    // The largest finite float is accepted: decoding rejects NaN, infinities and a byte count that
    // is no multiple of four, but sets no limit on level. Empty input decodes to no samples.
    const std::vector<Case> cases{
        {float_bytes({0.25f, -1.5f}), ""},
        {{}, ""},
        {three, "partial sample"},
        {float_bytes({0.5f, nan}), "nonfinite sample"},
        {float_bytes({-inf}), "nonfinite sample"},
        {float_bytes({std::numeric_limits<float>::max()}), ""},
    };
    for (const Case& c : cases) {
        std::vector<float> out;
        auto decoded = decode_samples(c.bytes, out);
        if (c.failure.empty()) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
            ASSERT_EQ(out.size(), c.bytes.size() / 4);
            // memcmp must not see the null data pointer of an empty vector.
            if (!out.empty()) {
                EXPECT_EQ(0, std::memcmp(out.data(), c.bytes.data(), c.bytes.size()));
            }
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().text, c.failure);
        }
    }
    // Byte order is little-endian: 0x3f800000 is 1.0.
    std::vector<float> one;
    // Written out as bytes because float_bytes copies the host's own layout and so could not show
    // which byte order the decoder expects.
    ASSERT_TRUE(decode_samples(std::vector<unsigned char>{0x00, 0x00, 0x80, 0x3f}, one));
    EXPECT_EQ(one, std::vector<float>{1.0f});
}

TEST(SamePathComponents, IgnoresOnlyRedundantSeparatorsAndInteriorDots) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // The ".." case counts as different although it may name the same file: if x were a link,
    // dropping "x/.." would lead somewhere else.
    const std::vector<Case> cases{
        {"/tmp/mic.f32", "/tmp//mic.f32", true},
        {"/tmp/mic.f32", "/tmp/./mic.f32", true},
        {"dir/mic.f32", "dir/mic.f32/", true},
        {"dir/mic.f32", "./dir/mic.f32", false},  // a leading "." counts
        {"/tmp/mic.f32", "/tmp/x/../mic.f32", false},
        {"/tmp/mic.f32", "tmp/mic.f32", false},
        {"/tmp/mic.f32", "/tmp/out.f32", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

TEST(IsUtf8, AcceptsTextAndRejectsBrokenSequences) {
    EXPECT_TRUE(base::is_valid_utf8("plain/path.f32"));
    // Two-, three- and four-byte sequences.
    EXPECT_TRUE(base::is_valid_utf8("caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x8e\xa4"));
    EXPECT_FALSE(base::is_valid_utf8("bad\xff"));
    EXPECT_FALSE(base::is_valid_utf8("cut\xc3"));
    // These two bytes are an overlong spelling of "/", which must be written as the single byte
    // 0x2f. The next case encodes half of a surrogate pair, which UTF-8 does not allow.
    EXPECT_FALSE(base::is_valid_utf8("overlong\xc0\xaf"));
    EXPECT_FALSE(base::is_valid_utf8("surrogate\xed\xa0\x80"));
}

// File checks and failure texts of one job, run in process with the pass-through pair.
class ProcessFiles : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }
    // GoogleTest builds a new fixture for each test, so each starts with its own folder and no
    // output left by another.
    TempDir dir_;
};

TEST_F(ProcessFiles, InputChecksFailWithTheirTextsAndLeaveNoOutput) {
    write_samples(dir_.file("good.f32"), noise(1000, 1, 0.5f));
    write_samples(dir_.file("longer.f32"), noise(1001, 2, 0.5f));
    write_bytes(dir_.file("empty.f32"), {});
    write_bytes(dir_.file("three.f32"), {1, 2, 3});
    write_bytes(dir_.file("five.f32"), {1, 2, 3, 4, 5});
    fs::create_directory(dir_.file("folder"));
    // The target is a valid input, so the refusal is due to the link itself.
    fs::create_symlink(dir_.file("good.f32"), dir_.file("link.f32"));
    // Four bytes over the limit, not one, so the file still holds whole samples and only the
    // length check can refuse it.
    sparse_file(dir_.file("too-long.f32"), static_cast<off_t>(kMaxInputBytes) + 4);
    sparse_file(dir_.file("longest.f32"), static_cast<off_t>(kMaxInputBytes));
    std::vector<float> with_nan = noise(1000, 3, 0.5f);
    // Placed in the last sample, so a check that stopped early would miss it.
    with_nan[999] = std::numeric_limits<float>::quiet_NaN();
    write_samples(dir_.file("nan.f32"), with_nan);

    struct Case {
        std::string mic;
        std::string reference;
        std::string failure;
    };
    // Size decides between two texts: an empty or oversized file is an "invalid length", while 3
    // or 5 bytes, no multiple of four, are an "invalid input". The text for the missing file is
    // the system's own.
    const std::vector<Case> cases{
        {"empty.f32", "good.f32", "invalid length"},
        {"good.f32", "empty.f32", "invalid length"},
        {"three.f32", "good.f32", "invalid input"},
        {"five.f32", "good.f32", "invalid input"},
        {"folder", "good.f32", "invalid input"},
        {"link.f32", "good.f32", "invalid input"},
        {"good.f32", "link.f32", "invalid input"},
        {"too-long.f32", "good.f32", "invalid length"},
        // The largest accepted size passes its own check; the lengths then differ.
        {"longest.f32", "good.f32", "input lengths differ"},
        {"good.f32", "longer.f32", "input lengths differ"},
        {"missing.f32", "good.f32", "No such file or directory"},
        {"nan.f32", "good.f32", "nonfinite sample"},
        {"good.f32", "nan.f32", "nonfinite sample"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mic + " / " + c.reference);
        auto result = process_files(path(c.mic), path(c.reference), path("out.f32"));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, c.failure);
        // Checked without following links, so even a dangling link left at the output path would
        // count.
        EXPECT_FALSE(exists_no_follow(dir_.file("out.f32")));
    }
}

TEST_F(ProcessFiles, ExistingOutputsAndAliasesAreNeverTouched) {
    std::vector<float> mic = noise(1000, 4, 0.5f);
    write_samples(dir_.file("mic.f32"), mic);
    write_samples(dir_.file("ref.f32"), noise(1000, 5, 0.5f));
    write_bytes(dir_.file("taken.f32"), {9, 9, 9, 9});
    // Its target does not exist, so a check that follows links would take the name for free.
    fs::create_symlink(dir_.file("nowhere.f32"), dir_.file("dangling.f32"));

    struct Case {
        std::string output;
        std::string failure;
    };
    // The last two name an input in another spelling. Those files exist as well, so the alias
    // check has to come before the existence check for this text to appear.
    const std::vector<Case> cases{
        {dir_.file("taken.f32"), "output already exists"},
        {dir_.file("dangling.f32"), "output already exists"},
        {dir_.file("") + "/mic.f32", "output aliases input"},
        {dir_.file("./ref.f32"), "output aliases input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        auto result = process_files(path("mic.f32"), path("ref.f32"), c.output);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, c.failure);
    }
    EXPECT_EQ(aec_test::read_bytes(dir_.file("taken.f32")),
              (std::vector<unsigned char>{9, 9, 9, 9}));
    EXPECT_TRUE(fs::is_symlink(dir_.file("dangling.f32")));
    EXPECT_EQ(read_samples(dir_.file("mic.f32")), mic);
}

TEST_F(ProcessFiles, OutputIsTheMicrophoneDelayedWithTheInputsLength) {
    // 1 sample, a partial hop, exactly one chunk, and one chunk plus one sample.
    for (std::size_t count : {1u, 300u, 4096u, 4097u, 9000u}) {
        SCOPED_TRACE(count);
        std::vector<float> mic = noise(count, 6, 0.5f);
        write_samples(dir_.file("mic.f32"), mic);
        write_samples(dir_.file("ref.f32"), noise(count, 7, 0.5f));
        // An existing output is refused, so the file from the previous round has to go first.
        fs::remove(dir_.file("out.f32"));
        auto result = process_files(path("mic.f32"), path("ref.f32"), path("out.f32"));
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ(*result, count);
        EXPECT_EQ(mode_of(dir_.file("out.f32")), 0600u);
        std::vector<float> out = read_samples(dir_.file("out.f32"));
        // With 1 or 300 samples the whole file lies inside the delay and silence is expected; the
        // longer counts check real microphone samples.
        std::vector<float> expected = delayed(mic, 384);
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 2e-6f) << i;
    }
}

// The real executable: lines, statuses and file rules.
TEST(WorkerProgram, WrongArgumentCountsPrintUsageAndTouchNothing) {
    TempDir dir;
    const std::string out = dir.file("out.f32");
    // Every count from 0 to 5 except 3, the valid one. Supervision is requested too, and must not
    // change the usage status, 64, which keeps misuse apart from a failed job's 1.
    const std::vector<std::vector<std::string>> arg_lists{
        {}, {out}, {out, out}, {out, out, out, out}, {out, out, out, out, out}};
    for (const auto& args : arg_lists) {
        auto r = run_program(kWorker, args, "1");
        EXPECT_EQ(r.status, 64) << args.size();
        EXPECT_EQ(r.err, kUsage);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists_no_follow(out));
    }
}

TEST(WorkerProgram, CompletesWithTheShippedModels) {
    TempDir dir;
    // 125 whole hops plus 17 samples, so the frame count and file size below also show that the
    // padding is cut off again.
    const std::size_t count = 16000 + 17;
    write_samples(dir.file("mic.f32"), noise(count, 8, 0.3f));
    write_samples(dir.file("ref.f32"), noise(count, 9, 0.3f));
    auto r = run_program(kWorker, {dir.file("mic.f32"), dir.file("ref.f32"), dir.file("out.f32")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "aec-worker: complete frames=16017\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs::file_size(dir.file("out.f32")), 4 * count);
    EXPECT_EQ(mode_of(dir.file("out.f32")), 0600u);
    for (float s : read_samples(dir.file("out.f32"))) ASSERT_TRUE(std::isfinite(s));
}

// The runtime would otherwise keep a log in the temporary folder and a per-user store under the
// home folder (making the home folder when it is missing), even when the parent asks for that.
TEST(WorkerProgram, CreatesNoFileButItsOutput) {
    TempDir dir;
    const std::size_t count = 1600;
    write_samples(dir.file("mic.f32"), noise(count, 8, 0.3f));
    write_samples(dir.file("ref.f32"), noise(count, 9, 0.3f));
    fs::create_directory(dir.file("home"));
    fs::create_directory(dir.file("tmp"));
    // Lists everything below the folder recursively, so a file inside home or tmp would show as an
    // extra name. Sorted because directory iteration has no fixed order.
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            names.push_back(fs::relative(e.path(), dir.path()).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // The second home does not exist; it would appear in the listing if the worker or its runtime
    // made it.
    for (const std::string& home : {dir.file("home"), dir.file("missing-home")}) {
        SCOPED_TRACE(home);
        fs::remove(dir.file("out.f32"));
        auto r = run_program(
            kWorker, {dir.file("mic.f32"), dir.file("ref.f32"), dir.file("out.f32")}, std::nullopt,
            {"HOME=" + home, "TMPDIR=" + dir.file("tmp"), "ORT_DISABLE_TELEMETRY=0"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(entries(),
                  (std::vector<std::string>{"home", "mic.f32", "out.f32", "ref.f32", "tmp"}));
    }
}

TEST(WorkerProgram, FailuresPrintTheCategoryLineAndExitOne) {
    TempDir dir;
    write_samples(dir.file("mic.f32"), noise(1000, 10, 0.3f));
    write_samples(dir.file("ref.f32"), noise(1000, 11, 0.3f));
    write_bytes(dir.file("odd.f32"), {1, 2, 3, 4, 5});
    write_bytes(dir.file("taken.f32"), {7, 7, 7, 7});
    const std::string mic = dir.file("mic.f32");
    const std::string ref = dir.file("ref.f32");
    // Five different causes: a partial sample, a taken output, an output that is also an input, a
    // missing folder and a name that is not UTF-8. All must give the same line, so a caller cannot
    // tell them apart from it.
    const std::vector<std::vector<std::string>> arg_lists{
        {dir.file("odd.f32"), ref, dir.file("out.f32")},
        {mic, ref, dir.file("taken.f32")},
        {mic, ref, dir.file("") + "//mic.f32"},
        {mic, ref, dir.file("no-such-dir/out.f32")},
        {mic, ref, dir.file("bad\xff.f32")},
    };
    for (const auto& args : arg_lists) {
        SCOPED_TRACE(args[2]);
        auto r = run_program(kWorker, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kFailed);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(exists_no_follow(dir.file("out.f32")));
    EXPECT_FALSE(exists_no_follow(dir.file("bad\xff.f32")));
    EXPECT_EQ(aec_test::read_bytes(dir.file("taken.f32")),
              (std::vector<unsigned char>{7, 7, 7, 7}));
    // 1000 samples of 4 bytes: the microphone file was not truncated when it was also named as the
    // output.
    EXPECT_EQ(fs::file_size(dir.file("mic.f32")), 4000u);
}

TEST(WorkerProgram, NonFiniteSampleInTheLastChunkFailsAndRemovesTheOutput) {
    // The pass-through worker with a NaN in the last chunk of the microphone.
    TempDir dir;
    std::vector<float> mic = noise(9000, 12, 0.3f);
    // Index 8999 is in the third chunk, after two good ones of 4096, so the job fails late and has
    // to take back an output already begun.
    mic[8999] = std::numeric_limits<float>::quiet_NaN();
    write_samples(dir.file("mic.f32"), mic);
    write_samples(dir.file("ref.f32"), noise(9000, 13, 0.3f));
    auto r = run_program(kPassthroughWorker,
                         {dir.file("mic.f32"), dir.file("ref.f32"), dir.file("out.f32")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kFailed);
    EXPECT_FALSE(exists_no_follow(dir.file("out.f32")));
}

TEST(WorkerProgram, NonFiniteProcessorOutputFailsAndRemovesTheOutput) {
    TempDir dir;
    // Both inputs are finite, so the failure must come from checking what the processor returns,
    // not from decoding.
    write_samples(dir.file("mic.f32"), noise(5000, 18, 0.3f));
    write_samples(dir.file("ref.f32"), noise(5000, 19, 0.3f));
    auto r = run_program(kNonFiniteWorker,
                         {dir.file("mic.f32"), dir.file("ref.f32"), dir.file("out.f32")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists_no_follow(dir.file("out.f32")));
}

TEST(WorkerProgram, PassthroughWorkerDelaysTheMicrophone) {
    TempDir dir;
    std::vector<float> mic = noise(5000, 14, 0.5f);
    write_samples(dir.file("mic.f32"), mic);
    write_samples(dir.file("ref.f32"), noise(5000, 15, 0.5f));
    auto r = run_program(kPassthroughWorker,
                         {dir.file("mic.f32"), dir.file("ref.f32"), dir.file("out.f32")});
    // Fatal, because without a finished job there is no output to read and compare.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "aec-worker: complete frames=5000\n");
    std::vector<float> out = read_samples(dir.file("out.f32"));
    std::vector<float> expected = delayed(mic, 384);
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 2e-6f) << i;
}

// A long job for the supervision tests: about a minute of audio keeps the worker busy for a
// while after its output appears.
struct LongJob {
    explicit LongJob(std::size_t seconds = 60) {
        // 16000 samples per second, so the default is 960000 samples and an output of 3840000
        // bytes.
        const std::size_t count = 16000 * seconds;
        write_samples(dir.file("mic.f32"), noise(count, 16, 0.3f));
        write_samples(dir.file("ref.f32"), noise(count, 17, 0.3f));
        expected_bytes = 4 * count;
    }
    std::vector<std::string> args() const {
        return {dir.file("mic.f32"), dir.file("ref.f32"), dir.file("out.f32")};
    }
    // Waits until the worker has written something.
    void wait_for_output() const {
        // Polls every 5 ms for up to 2000 rounds, about ten seconds. It waits for a size above
        // zero because a file can exist before anything is written to it.
        for (int i = 0; i < 2000; ++i) {
            std::error_code ec;
            if (fs::exists(dir.file("out.f32")) && fs::file_size(dir.file("out.f32"), ec) > 0) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "the worker wrote nothing";
    }
    TempDir dir;
    std::uintmax_t expected_bytes = 0;
};

bool still_running(pid_t pid) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. If the child has ended, this call
    // collects its status and a later wait would find nothing, so callers stop the test on false.
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

TEST(WorkerSupervision, ClosedPipeEndsTheJobAtOnceWithSeventy) {
    LongJob job;
    auto child =
        aec_test::spawn(kWorker, job.args(), "1", job.dir.file("stdout"), job.dir.file("stderr"));
    // Bytes on the pipe must not end the job; only its closing does.
    ASSERT_EQ(::write(child.stdin_fd, "keepalive", 9), 9);  // what it reads is discarded
    job.wait_for_output();
    // Without this check a job that had already finished would be mistaken for one that ignored
    // the pipe.
    ASSERT_TRUE(still_running(child.pid)) << "the job ended before the pipe closed";
    ::close(child.stdin_fd);
    EXPECT_EQ(aec_test::wait_status(child.pid), 70);
    // The partial output stays for the client to remove; no line was printed.
    ASSERT_TRUE(fs::exists(job.dir.file("out.f32")));
    // A size below the full one shows that the job stopped midway instead of finishing first and
    // then reporting 70.
    EXPECT_LT(fs::file_size(job.dir.file("out.f32")), job.expected_bytes);
    EXPECT_EQ(aec_test::read_text(job.dir.file("stdout")), "");
    EXPECT_EQ(aec_test::read_text(job.dir.file("stderr")), "");
}

TEST(WorkerSupervision, OnlyTheExactValueOneSupervises) {
    // Near misses of "1": a leading zero, a word, nothing, and a trailing space. Standard input is
    // already closed, which would end a supervised job with 70, so status 0 and a full output show
    // that no supervision took place.
    for (std::string value : {"01", "yes", "", "1 "}) {
        SCOPED_TRACE("ZELVAR_AEC_SUPERVISED=" + value);
        LongJob job(5);
        auto r = run_program(kWorker, job.args(), value);  // standard input closed at once
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::file_size(job.dir.file("out.f32")), job.expected_bytes);
    }
}

TEST(WorkerSupervision, SupervisedJobCompletesWhileThePipeStaysOpen) {
    LongJob job(2);
    auto child =
        aec_test::spawn(kWorker, job.args(), "1", job.dir.file("stdout"), job.dir.file("stderr"));
    // Waits before closing the pipe. The other order could end the job with 70, and this one also
    // shows that the worker exits by itself while its input is still open.
    EXPECT_EQ(aec_test::wait_status(child.pid), 0);
    ::close(child.stdin_fd);
    EXPECT_EQ(aec_test::read_text(job.dir.file("stdout")), "aec-worker: complete frames=32000\n");
    EXPECT_EQ(fs::file_size(job.dir.file("out.f32")), job.expected_bytes);
}

TEST(WorkerFiles, FailureRemovesOnlyTheFileThisRunCreated) {
    // While the worker writes, another party puts its own file at the output path; the job then
    // fails on a NaN at the end of the microphone and must leave that file alone.
    LongJob job;
    std::vector<float> tail(1, std::numeric_limits<float>::quiet_NaN());
    {
        std::vector<float> mic = read_samples(job.dir.file("mic.f32"));
        // Only the last sample is bad, so the worker writes almost a minute of output before it
        // fails, which leaves time to swap the file.
        mic.back() = tail[0];
        write_samples(job.dir.file("mic.f32"), mic);
    }
    auto child = aec_test::spawn(kWorker, job.args(), std::nullopt, job.dir.file("stdout"),
                                 job.dir.file("stderr"));
    ::close(child.stdin_fd);
    job.wait_for_output();
    write_bytes(job.dir.file("theirs.tmp"), {1, 2, 3, 4});
    // The rename puts another file under the same name in one step. The file the worker created
    // loses its name, but a descriptor open on it would stay valid, so writing can go on without
    // an error.
    ASSERT_EQ(::rename(job.dir.file("theirs.tmp").c_str(), job.dir.file("out.f32").c_str()), 0);
    // Checked after the swap: had the job ended earlier, its cleanup would have run before the
    // foreign file was in place and the test would prove nothing.
    ASSERT_TRUE(still_running(child.pid)) << "the job ended before the output was replaced";
    EXPECT_EQ(aec_test::wait_status(child.pid), 1);
    EXPECT_EQ(aec_test::read_text(job.dir.file("stderr")), kFailed);
    // Cleanup by name alone would have deleted these four bytes, so the worker has to tell its own
    // file from another at the same path.
    EXPECT_EQ(aec_test::read_bytes(job.dir.file("out.f32")),
              (std::vector<unsigned char>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace zelvar::aec_worker
