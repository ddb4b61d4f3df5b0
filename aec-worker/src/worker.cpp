/*
 * Streams two equally long sample files through the echo canceller into a newly created file, one
 * chunk at a time, so memory use does not grow with the length of the recording. `run` checks the
 * arguments, starts the optional supervision thread and calls `process_files`, which owns the
 * output file while `process_into` does the work. Both inputs are checked before the output is
 * created, and buffered bytes must be flushed before the file is synchronised and closed. Errors
 * travel up as `Failure` values; on the way `process_files` removes the output, and `run` replaces
 * the text with one fixed line.
 */
#include "worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "zelvar/aec/aec.h"
#include "zelvar/base/fd.h"
#include "zelvar/base/utf8.h"

namespace zelvar::aec_worker {
namespace {

// Processed floats are copied to the output bytes as they lie in memory, so the file format
// depends on this. Decoding assembles its values byte by byte and does not.
static_assert(std::endian::native == std::endian::little, "samples are stored little-endian");

Failure io_failure(int error) { return Failure{std::system_category().message(error)}; }

Failure end_of_file_failure() { return Failure{"unexpected end of file"}; }

using base::UniqueFd;

// Reads a file through a fixed 8 KiB buffer.
class BufferedReader {
public:
    explicit BufferedReader(UniqueFd fd) : fd_(std::move(fd)) {}

    // Fills `out` completely; a file that ends first is an error.
    std::expected<void, Failure> read_exact(std::span<unsigned char> out) {
        std::size_t filled = 0;
        while (filled < out.size()) {
            if (pos_ == len_) {
                // A full chunk is 16384 bytes, so with an empty buffer it is read straight into
                // `out`. If that read brings only 10000 bytes, the remaining 6384 are fewer than
                // 8192 and go through the buffer.
                if (out.size() - filled >= buffer_.size()) {
                    // Large remainder: read straight into the destination.
                    auto n = read_some(out.subspan(filled));
                    if (!n) return std::unexpected(n.error());
                    filled += *n;
                    continue;
                }
                // This may fetch more than the call needs; the surplus stays between `pos_` and
                // `len_` for the next call. Both are updated only after a successful read, so a
                // failure leaves the buffer marked empty.
                auto n = read_some(buffer_);
                if (!n) return std::unexpected(n.error());
                pos_ = 0;
                len_ = *n;
            }
            std::size_t take = std::min(len_ - pos_, out.size() - filled);
            std::memcpy(out.data() + filled, buffer_.data() + pos_, take);
            pos_ += take;
            filled += take;
        }
        return {};
    }

private:
    // Success means at least one byte, because end of file is turned into an error. The loop in
    // `read_exact` relies on this to make progress.
    std::expected<std::size_t, Failure> read_some(std::span<unsigned char> dest) {
        const ssize_t n = base::read_some(fd_.get(), dest.data(), dest.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return std::unexpected(end_of_file_failure());
        return std::unexpected(io_failure(errno));
    }

    UniqueFd fd_;
    std::array<unsigned char, kIoBufferBytes> buffer_{};
    // The unread bytes are those from `pos_` up to `len_`; the buffer is used up when the two are
    // equal.
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

// Writes to a file descriptor it does not own through a fixed 8 KiB buffer.
class BufferedWriter {
public:
    explicit BufferedWriter(int fd) : fd_(fd) {}

    // Copies into the buffer and empties it as soon as it is full, so there is room for at least
    // one byte at the top of the loop. A 16384-byte chunk causes two flushes of 8192; a shorter
    // remainder waits for a later write or for `flush`.
    std::expected<void, Failure> write(std::span<const unsigned char> bytes) {
        while (!bytes.empty()) {
            std::size_t take = std::min(buffer_.size() - len_, bytes.size());
            std::memcpy(buffer_.data() + len_, bytes.data(), take);
            len_ += take;
            bytes = bytes.subspan(take);
            if (len_ == buffer_.size()) {
                if (auto flushed = flush(); !flushed) return flushed;
            }
        }
        return {};
    }

    // Must be called after the last write, as there is no destructor that would write the
    // remainder. `len_` is reset only when the write succeeded.
    std::expected<void, Failure> flush() {
        if (const int error = base::write_all(fd_, buffer_.data(), len_); error != 0) {
            return std::unexpected(io_failure(error));
        }
        len_ = 0;
        return {};
    }

private:
    int fd_;
    std::array<unsigned char, kIoBufferBytes> buffer_{};
    std::size_t len_ = 0;
};

// `samples` comes from the size found when the path was checked. If the file has become shorter
// since, `read_exact` reports the early end.
struct OpenInput {
    BufferedReader reader;
    std::uint64_t samples;
};

// Checks one input path without following links and opens it.
std::expected<OpenInput, Failure> open_input(const std::string& path) {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) return std::unexpected(io_failure(errno));
    // lstat describes a link itself, so a symbolic link fails the regular-file test. A size such
    // as 10 bytes is refused because it does not hold whole 4-byte samples.
    if (!S_ISREG(before.st_mode) || before.st_size % 4 != 0) {
        return std::unexpected(Failure{"invalid input"});
    }
    const auto size = static_cast<std::uint64_t>(before.st_size);
    if (size == 0 || size > kMaxInputBytes) return std::unexpected(Failure{"invalid length"});

    // O_NOFOLLOW: a link swapped in after the check is refused rather than followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // With O_NOFOLLOW, ELOOP is the error for a link as the last component, so it gets the
        // same text as a link found by lstat.
        if (errno == ELOOP) return std::unexpected(Failure{"invalid input"});
        return std::unexpected(io_failure(errno));
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return std::unexpected(io_failure(errno));
    // Device and inode number together identify a file. If they differ, the path was pointed at
    // something else between the lstat and the open, and the size checked above belongs to another
    // file.
    if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
        !S_ISREG(opened.st_mode)) {
        return std::unexpected(Failure{"invalid input"});
    }
    // Regular files never block; clear the flag that kept a swapped-in FIFO from hanging open().
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return OpenInput{BufferedReader(std::move(fd)), size / 4};
}

// Also true for a dangling link, since the link itself is examined. Any lstat error counts as
// absent, which leaves the decision to the exclusive open in `create`.
bool path_exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The output file this run created, removed again on failure only while the path still names it.
class CreatedOutput {
public:
    // O_CREAT with O_EXCL fails when the path already exists, even as a link, so success proves
    // that this run made the file. Only then is its identity recorded, which is what allows
    // `discard` to remove it.
    std::expected<void, Failure> create(const std::string& path) {
        fd_ = UniqueFd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_.get() < 0) return std::unexpected(io_failure(errno));
        path_ = path;
        struct stat st {};
        if (::fstat(fd_.get(), &st) == 0) {
            identity_ = std::pair{st.st_dev, st.st_ino};
        }
        return {};
    }

    int fd() const { return fd_.get(); }

    // Closes the file and removes the path if it still is the file this run created.
    void discard() {
        fd_.close();
        // Empty when no file was created or its identity could not be read; nothing is removed
        // then.
        if (!identity_) return;
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == identity_->first &&
            st.st_ino == identity_->second) {
            (void)::unlink(path_.c_str());
        }
    }

    std::expected<void, Failure> finish() {
        // Full device flush where the platform has one (it also forces the drive's cache).
#ifdef F_FULLFSYNC
        if (::fcntl(fd_.get(), F_FULLFSYNC) != 0 && ::fsync(fd_.get()) != 0) {
            // Reached only when both flushes fail: a file system that refuses the full flush can
            // still succeed through fsync.
            return std::unexpected(io_failure(errno));
        }
#else
        if (::fsync(fd_.get()) != 0) return std::unexpected(io_failure(errno));
#endif
        // The mode given to open is reduced by the process umask; this sets exactly 0600 whatever
        // the umask was.
        if (::fchmod(fd_.get(), 0600) != 0) return std::unexpected(io_failure(errno));
        // An error on closing can be the first sign that written data was lost, so it fails the
        // job too.
        if (const int error = fd_.close(); error != 0) return std::unexpected(io_failure(error));
        return {};
    }

private:
    UniqueFd fd_;
    std::string path_;
    std::optional<std::pair<dev_t, ino_t>> identity_;
};

// The returned views point into `path`, which must outlive them. A leading "/" becomes a component
// of its own, so "/a" and "a" differ. "a//b/./c/" gives "a", "b", "c", while "./a" gives "." and
// "a". A ".." is kept like any other name.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (!path.empty() && path.front() == '/') parts.emplace_back("/");
    std::size_t i = 0;
    bool first = true;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        // Repeated and trailing separators produce empty parts, which are dropped here.
        if (!part.empty()) {
            // A leading "." of a relative path counts; interior ones do not.
            if (part != "." || (first && parts.empty())) parts.push_back(part);
            first = false;
        }
        i = j + 1;
    }
    return parts;
}

// Steps of one job from the aliasing check on; `output` holds the created file, if any.
std::expected<std::uint64_t, Failure> process_into(const std::string& mic_path,
                                                   const std::string& reference_path,
                                                   const std::string& output_path,
                                                   CreatedOutput& output) {
    // Compares only the text of the paths, before any file is touched. An output that names an
    // input by another spelling is stopped later, because that input already exists.
    if (same_path_components(output_path, mic_path) ||
        same_path_components(output_path, reference_path)) {
        return std::unexpected(Failure{"output aliases input"});
    }
    auto mic = open_input(mic_path);
    if (!mic) return std::unexpected(mic.error());
    auto reference = open_input(reference_path);
    if (!reference) return std::unexpected(reference.error());
    if (mic->samples != reference->samples) {
        return std::unexpected(Failure{"input lengths differ"});
    }
    // Gives this case its own error text. A file that appears after this test is still caught by
    // the exclusive open in `create`.
    if (path_exists_no_follow(output_path))
        return std::unexpected(Failure{"output already exists"});
    if (auto created = output.create(output_path); !created)
        return std::unexpected(created.error());
    // Borrows the descriptor, so `output` must stay open until the writer's last flush.
    BufferedWriter writer(output.fd());

    auto canceller = aec::AEC::create();
    if (!canceller) return std::unexpected(Failure{canceller.error().text()});

    const std::uint64_t total = mic->samples;
    std::array<unsigned char, kChunkSamples * 4> mic_bytes{};
    std::array<unsigned char, kChunkSamples * 4> reference_bytes{};
    std::vector<float> mic_samples;
    std::vector<float> reference_samples;
    std::vector<unsigned char> out_bytes;
    mic_samples.reserve(kChunkSamples);
    reference_samples.reserve(kChunkSamples);
    out_bytes.reserve(kChunkSamples * 4);

    // 10000 samples are handled as chunks of 4096, 4096 and 1808.
    for (std::uint64_t position = 0; position < total;) {
        const auto chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(total - position, kChunkSamples));
        auto mic_chunk = std::span(mic_bytes).first(chunk * 4);
        auto reference_chunk = std::span(reference_bytes).first(chunk * 4);
        if (auto r = mic->reader.read_exact(mic_chunk); !r) return std::unexpected(r.error());
        if (auto r = reference->reader.read_exact(reference_chunk); !r) {
            return std::unexpected(r.error());
        }
        // `decode_samples` appends, so the previous chunk has to be cleared first; the reserved
        // capacity is kept.
        mic_samples.clear();
        reference_samples.clear();
        if (auto d = decode_samples(mic_chunk, mic_samples); !d) return std::unexpected(d.error());
        if (auto d = decode_samples(reference_chunk, reference_samples); !d) {
            return std::unexpected(d.error());
        }
        // Rounds the chunk up to whole hops, the rest being filled with zeros. With a hop of 128,
        // a last chunk of 1808 becomes 1935 / 128 = 15 hops, or 1920 samples.
        const std::size_t padded = (chunk + aec::AEC::kHop - 1) / aec::AEC::kHop * aec::AEC::kHop;
        mic_samples.resize(padded, 0.0f);
        reference_samples.resize(padded, 0.0f);

        auto processed = canceller->process(mic_samples, reference_samples);
        if (!processed) return std::unexpected(Failure{processed.error().text()});
        // The copy below reads `chunk` samples from the result, so its size must be confirmed
        // first.
        if (processed->size() != padded)
            return std::unexpected(Failure{"invalid processor output"});
        for (float s : *processed) {
            if (!std::isfinite(s)) return std::unexpected(Failure{"invalid processor output"});
        }

        // Only the samples that match real input are written, not those for the padding, so the
        // output is as long as each input. No shift is applied here; a delay added by the
        // canceller stays in the file.
        out_bytes.resize(chunk * 4);
        std::memcpy(out_bytes.data(), processed->data(), chunk * 4);
        if (auto w = writer.write(out_bytes); !w) return std::unexpected(w.error());
        position += chunk;
    }
    // The last bytes must leave the buffer before `finish` synchronises and closes the descriptor.
    if (auto f = writer.flush(); !f) return std::unexpected(f.error());
    if (auto f = output.finish(); !f) return std::unexpected(f.error());
    return total;
}

}  // namespace

std::expected<void, Failure> decode_samples(std::span<const unsigned char> bytes,
                                            std::vector<float>& out) {
    if (bytes.size() % 4 != 0) return std::unexpected(Failure{"partial sample"});
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // The casts come before the shifts because a byte would otherwise promote to signed int,
        // which 0x80 shifted by 24 does not fit. The bytes 00 00 80 3F give 0x3F800000, which is
        // 1.0.
        std::uint32_t bits = static_cast<std::uint32_t>(bytes[i]) |
                             static_cast<std::uint32_t>(bytes[i + 1]) << 8 |
                             static_cast<std::uint32_t>(bytes[i + 2]) << 16 |
                             static_cast<std::uint32_t>(bytes[i + 3]) << 24;
        float sample = std::bit_cast<float>(bits);
        // Samples decoded before the bad one remain in `out`; `process_into` gives up on the whole
        // job in that case.
        if (!std::isfinite(sample)) return std::unexpected(Failure{"nonfinite sample"});
        out.push_back(sample);
    }
    return {};
}

bool same_path_components(std::string_view a, std::string_view b) {
    return path_components(a) == path_components(b);
}

std::expected<std::uint64_t, Failure> process_files(const std::string& mic_path,
                                                    const std::string& reference_path,
                                                    const std::string& output_path) {
    // Declared outside `process_into` so that it outlives the readers and the writer there, and
    // can still remove the file after an error at any step.
    CreatedOutput output;
    auto result = process_into(mic_path, reference_path, output_path, output);
    // The inputs are closed by now; remove only what this run created.
    if (!result) output.discard();
    return result;
}

void supervise_stdin() {
    for (;;) {
        // The bytes themselves are ignored; an open stream means that the supervisor is still
        // there. Since the process ends right here, `discard` does not run for an output in
        // progress.
        if (std::fgetc(stdin) == EOF) {
            // The supervisor is gone: end now, without clean-up, whatever the main thread does.
            ::_exit(kExitSupervisorGone);
        }
    }
}

int run(int argc, char** argv) {
    // The program name and three paths.
    if (argc != 4) {
        std::fwrite(kUsageLine.data(), 1, kUsageLine.size(), stderr);
        return kExitUsage;
    }
    const std::string mic_path = argv[1];
    const std::string reference_path = argv[2];
    const std::string output_path = argv[3];
    if (!base::is_valid_utf8(mic_path) || !base::is_valid_utf8(reference_path) ||
        !base::is_valid_utf8(output_path)) {
        std::fwrite(kFailureLine.data(), 1, kFailureLine.size(), stderr);
        return kExitFailure;
    }

    // Only the exact value "1" turns supervision on; otherwise standard input is never read.
    const char* supervised = std::getenv("ZELVAR_AEC_SUPERVISED");
    if (supervised != nullptr && std::string_view(supervised) == "1") {
        try {
            // Detached because the thread may stay blocked in fgetc after the job is done, and
            // destroying a joinable std::thread would terminate the program. It starts before the
            // job so that a closed standard input can end the work midway.
            std::thread(supervise_stdin).detach();
        } catch (const std::system_error&) {
            std::fwrite(kFailureLine.data(), 1, kFailureLine.size(), stderr);
            return kExitFailure;
        }
    }

    auto written = process_files(mic_path, reference_path, output_path);
    // The failure text is dropped here, so neither paths nor system messages reach the error
    // stream.
    if (!written) {
        std::fwrite(kFailureLine.data(), 1, kFailureLine.size(), stderr);
        return kExitFailure;
    }
    // The count is in samples of one input, padding not included. The cast matches %llu on
    // platforms where the 64-bit type is unsigned long.
    std::printf("aec-worker: complete frames=%llu\n", static_cast<unsigned long long>(*written));
    return kExitOk;
}

}  // namespace zelvar::aec_worker
