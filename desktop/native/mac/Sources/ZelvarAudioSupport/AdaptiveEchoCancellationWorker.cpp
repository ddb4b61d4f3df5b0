/*
 * Runs an echo-cancelling child process over raw float files, then rebuilds and judges what it
 * produced. `process` launches the executable, watches it against a deadline and cancellation, and
 * checks the kind and size of the file it leaves. The projection functions take that file as a
 * hint only: for each 6 s chunk they fit an echo path from the reference to what the child
 * removed, and subtract the filtered reference from the microphone. Validation walks windows of
 * the same length, and `accepted` turns its counters into a verdict; `projectAndValidate` does
 * both in one pass. Failures come back as errors in `std::expected`, after which counters are
 * discarded.
 */
#include "ZelvarAudioSupport/AdaptiveEchoCancellationWorker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "ZelvarAudioSupport/AcousticEchoCancellation.h"
#include "ZelvarAudioSupport/EchoVectorMath.h"
#include "zelvar/platform/file_ops.h"
#include "zelvar/platform/signals.h"

// POSIX leaves the declaration of this variable to the program. `supervisedEnvironment` walks it
// up to its null entry.
extern char** environ;

namespace zelvar::audio {

// `readSamples` and `writeAll` copy bytes straight between files and float arrays without
// swapping, so the host's byte order has to be the files' order.
static_assert(std::endian::native == std::endian::little, "raw float files are little-endian");

using platform::PlatformError;
namespace fs = std::filesystem;

// The enumerator's value is both the error code and the index into the texts, so the texts must
// stay in the enumerators' order. A new enumerator needs its text at the same position, or the
// lookup reads past the table.
platform::PlatformError makeWorkerError(WorkerError error) {
    static constexpr const char* kTexts[] = {
        "echo-cancellation worker unavailable",    "echo-cancellation worker failed to launch",
        "echo-cancellation worker timed out",      "echo-cancellation worker failed",
        "echo-cancellation worker output invalid", "echo-cancellation output failed validation",
    };
    const auto code = static_cast<std::int64_t>(error);
    return PlatformError(kWorkerErrorDomain, code, kTexts[code]);
}

platform::PlatformError makeCancellationError() {
    return PlatformError(kCancellationErrorDomain, 1, "the task was cancelled");
}

// Compares domain and code together, because a code only has meaning within its domain: an errno
// value from a file call could equal a worker code.
bool isWorkerError(const platform::PlatformError& error, WorkerError which) {
    return error.domain == kWorkerErrorDomain && error.code == static_cast<std::int64_t>(which);
}

// The domain alone decides, so any code within the cancellation domain counts as a cancellation.
bool isCancellationError(const platform::PlatformError& error) {
    return error.domain == kCancellationErrorDomain;
}

// Sleeps for the whole duration and returns true, or returns false as soon as a stop is requested.
// The mutex and condition variable are local and nobody notifies them; the early wake comes from
// the stop token handed to `wait_for`.
bool AcousticEchoCancellationTask::sleep(std::chrono::milliseconds duration) const {
    std::mutex mutex;
    std::condition_variable_any wakeup;
    std::unique_lock lock(mutex);
    // Returns true only when the stop was requested; the predicate never holds otherwise.
    wakeup.wait_for(lock, stop_, duration, [] { return false; });
    // With a predicate that is never true, `wait_for` returns the same value after a timeout and
    // after a stop, so the token itself is asked which of the two happened.
    return !stop_.stop_requested();
}

std::expected<void, platform::PlatformError> AcousticEchoCancellationTask::checkCancellation()
    const {
    if (isCancelled()) return std::unexpected(makeCancellationError());
    return {};
}

// Cancellation is looked at first, so a task that is both cancelled and late reports the
// cancellation. The deadline is exclusive: at `nowMs() == deadlineMs` the time is already up.
std::expected<void, platform::PlatformError> AcousticEchoCancellationTask::checkDeadline(
    std::int64_t deadlineMs) const {
    if (isCancelled()) return std::unexpected(makeCancellationError());
    if (!(nowMs() < deadlineMs)) return std::unexpected(makeWorkerError(WorkerError::timedOut));
    return {};
}

namespace {

// The wrapper carries only the error, so the same call can be returned from functions with
// different `std::expected` value types.
std::unexpected<PlatformError> fail(WorkerError error) {
    return std::unexpected(makeWorkerError(error));
}

std::unexpected<PlatformError> posixFailure(int err, const std::string& what) {
    return std::unexpected(PlatformError::fromErrno(err, what));
}

// An owned file descriptor.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    // Leaves −1 behind in the source, so that exactly one object closes the descriptor.
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        // Without this test a self-move would close the descriptor and end up holding −1.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Close errors are ignored.
    void reset() {
        if (fd_ >= 0) (void)::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Moves a close-on-exec descriptor above the standard streams, so that duplicating it onto
// 0, 1 or 2 in the child always clears the flag.
Descriptor aboveStandardStreams(Descriptor fd) {
    // An invalid descriptor passes through, so one `valid()` check at the caller covers both a
    // failed open and a failed duplication. The low numbers matter when this process runs with a
    // standard stream closed: a new pipe end could then be 0, and duplicating 0 onto itself leaves
    // close-on-exec set, so the child would lose its standard input at exec.
    if (!fd.valid() || fd.get() > 2) return fd;
    // The duplicate gets the lowest free number from 3 up; the low original is closed when the
    // parameter `fd` goes out of scope.
    Descriptor moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    return moved;
}

void removeIgnoringErrors(const fs::path& path) { (void)::unlink(path.c_str()); }

bool isExecutableRegularFile(const fs::path& path) {
    // `stat` follows links, so a link to an executable is accepted. The regular-file test is
    // needed because directories usually carry the execute bit too and would pass `access`.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

// This process's environment with ZELVAR_AEC_SUPERVISED set to "1" (replacing any value).
std::vector<std::string> supervisedEnvironment() {
    // The equals sign is part of the prefix, so a variable whose name merely begins with the same
    // letters is kept.
    static constexpr std::string_view kName = "ZELVAR_AEC_SUPERVISED=";
    std::vector<std::string> environment;
    // The outer null test covers an environment that was cleared altogether, where `environ`
    // itself can be null.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with(kName)) continue;
        environment.emplace_back(text);
    }
    environment.emplace_back(std::string(kName) + "1");
    return environment;
}

// Waits for the child without blocking; the status once it has exited.
std::optional<int> exitStatusIfExited(pid_t pid) {
    // Only an interrupted call repeats the loop; each other result returns at once.
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // With WNOHANG, 0 means that the child exists but has not ended yet.
        if (r == 0) return std::nullopt;
        if (errno == EINTR) continue;
        // Reaped elsewhere: nothing is left to wait for, and its status is unknown.
        return -1;
    }
}

// Retries only when a signal interrupts the wait. Any other error, such as the child having been
// reaped already, ends the loop.
void reapBlocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// SIGTERM, then a look every 25 ms for up to 2 s (the whole grace even when the task is
// cancelled), then SIGKILL. The child is reaped on every path.
void terminate(pid_t pid) {
    (void)::kill(pid, SIGTERM);
    // The steady clock keeps the grace period at its length when the wall clock is set.
    const auto requested = std::chrono::steady_clock::now();
    for (;;) {
        // A child that ended has been reaped by this call and its pid may be reused, so the
        // function must return here and send nothing more to that number. The first look comes
        // before any pause, and the status is dropped because the caller already has its reason
        // for stopping.
        if (exitStatusIfExited(pid)) return;
        if (std::chrono::steady_clock::now() - requested >=
            AdaptiveEchoCancellationWorker::terminationGrace) {
            break;
        }
        // A plain sleep, not the task's: once the task is cancelled its sleep returns immediately,
        // and this loop would spin until the grace period ran out.
        std::this_thread::sleep_for(AdaptiveEchoCancellationWorker::terminationPollInterval);
    }
    (void)::kill(pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so a blocking wait is acceptable here.
    reapBlocking(pid);
}

// Sets mode 0600 on the file that `checked` described, refusing a name that was swapped for
// something else after the check.
std::expected<void, PlatformError> restrictToOwner(const fs::path& path,
                                                   const struct stat& checked) {
    // O_NOFOLLOW makes the open fail if the name has become a symbolic link, and O_NONBLOCK keeps
    // it from hanging if the name has become a FIFO without a writer.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return posixFailure(errno, "open " + path.string());
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return posixFailure(errno, "stat " + path.string());
    // Device and inode together identify a file, so a match means that the descriptor refers to
    // the very file whose type and size the caller checked.
    if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino ||
        !S_ISREG(opened.st_mode)) {
        return fail(WorkerError::invalidOutput);
    }
    // The mode is changed through the descriptor, not the path, so a later swap of the name cannot
    // redirect the change to another file.
    if (::fchmod(fd.get(), 0600) != 0) return posixFailure(errno, "chmod " + path.string());
    return {};
}

// --- validation -------------------------------------------------------------------------------

constexpr std::int64_t kMeasurementRate = 16000;
// At or below this mean square a signal counts as silent. It equals an RMS of about 0.00032, or
// −70 dB against an amplitude of 1.
constexpr double kSilentMeanSquare = 1e-7;

// The lag is positive when the target is later than the source. The two gains are tied to the
// correlation: in dB, reverse minus forward is −40·log10(correlation), so they agree only when the
// signals match closely. A correlation of 0.6, for instance, puts them about 8.9 dB apart.
struct WaveformMeasurement {
    double reverseGainDb = 0.0;
    double forwardGainDb = 0.0;
    double correlation = 0.0;
    std::int64_t lagSamples = 0;
};

// A set `echoReductionDb` marks a window with an active reference; otherwise `microphoneOnly` may
// be set, and when neither is, the window proves nothing. `waveform` compares the processed signal
// with the echo-free rest in the first case and with the microphone itself in the second.
struct WindowMeasurement {
    std::optional<double> echoReductionDb;
    bool nearEndEvidence = false;
    bool microphoneOnly = false;
    std::optional<double> nearEndEnergyRatio;
    std::optional<WaveformMeasurement> waveform;
};

// `noCandidate` adds nothing to the verdict, `proof` and `passthrough` can each satisfy the
// double-talk condition of `accepted`, and a single `unsafe` fails the epoch.
enum class DoubleTalkOutcome { noCandidate, proof, passthrough, unsafe };

// For amplitude ratios, so a ratio of 2 is about 6 dB. The ratio must be positive; callers put a
// floor of 1e-9, which is −180 dB, under it.
double decibels(double ratio) { return 20.0 * std::log10(ratio); }

// How `target` matches `source`: a coarse lag search on every k-th sample (±250 ms), then gains
// and correlation over the full-rate overlap at that lag.
std::optional<WaveformMeasurement> alignedWaveformMeasurement(std::span<const float> source,
                                                              std::span<const float> target,
                                                              std::int64_t sampleRate) {
    if (sampleRate < 1) return std::nullopt;
    const auto L = static_cast<std::int64_t>(std::min(source.size(), target.size()));
    // Less than half a second of common signal is not measured.
    if (static_cast<double>(L) < static_cast<double>(sampleRate) / 2.0) return std::nullopt;
    // Keeps about 2000 samples per second for the search: at 16000 Hz k is 8. Rates below 2000 are
    // searched undecimated, since the division would give 0.
    const std::int64_t k = sampleRate < 2000 ? 1 : sampleRate / 2000;
    const std::int64_t D = L / k;
    // The search reaches a quarter of a second either way, but never more than a quarter of the
    // decimated signal. At 16000 Hz, 3 s give D = 6000 and M = 500 (250 ms), while half a second
    // gives D = 1000 and M = 250 (125 ms).
    const std::int64_t M = std::min((sampleRate / k) / 4, D / 4);

    // The decimated signals, and for each lag from −M to M the three sums over its overlap,
    // each added in sequence from the overlap's start.
    const auto decimated = [&](std::span<const float> x) {
        std::vector<double> out(static_cast<std::size_t>(D));
        for (std::int64_t j = 0; j < D; ++j)
            out[static_cast<std::size_t>(j)] = x[static_cast<std::size_t>(k * j)];
        return out;
    };
    const std::vector<double> sourceSamples = decimated(source);
    const std::vector<double> targetSamples = decimated(target);
    const auto lags = static_cast<std::size_t>(2 * M + 1);
    // All three are indexed by lag + M, so with M = 500 slot 0 holds lag −500 and slot 500 holds
    // lag 0.
    std::vector<double> crossAt(lags), sourceEnergyAt(lags), targetEnergyAt(lags);
    // One side of zero: `fixed` is read from its start, `moving` from |lag|; `fixedEnergy` and
    // `movingEnergy` receive Σfixed² and Σmoving² of each lag.
    const auto side = [&](std::int64_t sign, const std::vector<double>& fixed,
                          const std::vector<double>& moving, std::vector<double>& fixedEnergy,
                          std::vector<double>& movingEnergy) {
        // |lag| runs from 0 (or 1 below zero) up to the last lag whose overlap exceeds D / 2.
        const std::int64_t firstShift = sign > 0 ? 0 : 1;
        // Starting one below `firstShift` lets an empty range be expressed: with M = 0 the
        // negative side has firstShift 1 and lastShift 0, and the test below returns.
        std::int64_t lastShift = firstShift - 1;
        while (lastShift + 1 <= M && D - (lastShift + 1) > D / 2) ++lastShift;
        if (lastShift < firstShift) return;
        const auto slot = [&](std::int64_t shift) {
            return static_cast<std::size_t>(sign * shift + M);
        };
        // Σfixed² over the first c samples is a running sum: one pass gives every overlap's.
        double running = 0.0;
        std::int64_t summed = 0;
        // Goes from the largest shift down because the overlap D − shift then only grows, so
        // `running` never has to give a sample back. With D = 12000 and shifts up to 500, the
        // first sum covers 11500 samples and later ones add one sample each.
        for (std::int64_t shift = lastShift; shift >= firstShift; --shift) {
            for (; summed < D - shift; ++summed) {
                const double v = fixed[static_cast<std::size_t>(summed)];
                running += v * v;
            }
            fixedEnergy[slot(shift)] = running;
        }
        // Sixteen neighbouring shifts are summed per call. For shifts 0 to 500 that is 31 groups,
        // with shifts 496 to 500 left to the plain loop below, which must form the same sums in
        // the same order.
        constexpr std::size_t group = 16;
        std::int64_t shift = firstShift;
        for (; shift + static_cast<std::int64_t>(group) - 1 <= lastShift;
             shift += static_cast<std::int64_t>(group)) {
            std::size_t counts[group];
            double cross[group], energy[group];
            for (std::size_t q = 0; q < group; ++q) {
                // Each further shift leaves one sample less of overlap, so every shift in the
                // group needs its own count to keep `moving` from being read past its end.
                counts[q] = static_cast<std::size_t>(D - shift - static_cast<std::int64_t>(q));
            }
            echo_math::shiftedSums<group>(fixed.data(), moving.data(),
                                          static_cast<std::size_t>(shift), counts, cross, energy);
            for (std::size_t q = 0; q < group; ++q) {
                crossAt[slot(shift + static_cast<std::int64_t>(q))] = cross[q];
                movingEnergy[slot(shift + static_cast<std::int64_t>(q))] = energy[q];
            }
        }
        // The shifts that do not fill a whole group. The energy of `moving` is summed from |lag|
        // onward, so unlike that of `fixed` it is not a prefix and cannot come from the running
        // sum.
        for (; shift <= lastShift; ++shift) {
            double cross = 0.0;
            double energy = 0.0;
            for (std::int64_t j = 0; j < D - shift; ++j) {
                const double y = moving[static_cast<std::size_t>(j + shift)];
                cross += fixed[static_cast<std::size_t>(j)] * y;
                energy += y * y;
            }
            crossAt[slot(shift)] = cross;
            movingEnergy[slot(shift)] = energy;
        }
    };
    // At a lag of zero or more the source is read from its start; below zero the target is.
    side(1, sourceSamples, targetSamples, sourceEnergyAt, targetEnergyAt);
    // Both the signals and the energy vectors trade places, so that `sourceEnergyAt` holds the
    // source's energy on either side of zero. Lag 0 belongs to the first call only.
    side(-1, targetSamples, sourceSamples, targetEnergyAt, sourceEnergyAt);

    std::optional<double> best;
    std::int64_t bestLag = 0;
    for (std::int64_t i = -M; i <= M; ++i) {
        const std::int64_t overlap = D - std::llabs(i);
        // The same overlap rule as in `side`; a lag that `side` skipped has no sums in its slot
        // and must not compete.
        if (!(overlap > D / 2)) continue;
        const auto at = static_cast<std::size_t>(i + M);
        // The floor under the product turns a silent overlap into a correlation of 0 instead of a
        // division by zero.
        const double c =
            crossAt[at] / std::sqrt(std::max(1e-24, sourceEnergyAt[at] * targetEnergyAt[at]));
        // The signed value is compared, so an inverted copy does not win. The strict comparison
        // keeps the most negative lag among equals.
        if (std::isfinite(c) && (!best || c > *best)) {
            best = c;
            bestLag = i;
        }
    }
    // The result stays a multiple of k, so at 16000 Hz it moves in steps of 8 samples, or 0.5 ms;
    // no finer search follows.
    const std::int64_t lag = best ? k * bestLag : 0;

    // Turns the signed lag into two start offsets, of which at least one is 0. A lag of 80 reads
    // the source from 0 and the target from 80, with w = L − 80.
    const std::int64_t s0 = std::max<std::int64_t>(-lag, 0);
    const std::int64_t t0 = std::max<std::int64_t>(lag, 0);
    const std::int64_t w = L - std::max(s0, t0);
    if (!(w > L / 2)) return std::nullopt;
    double ss = 0.0;
    double tt = 0.0;
    double st = 0.0;
    for (std::int64_t j = 0; j < w; ++j) {
        const double s = source[static_cast<std::size_t>(s0 + j)];
        const double t = target[static_cast<std::size_t>(t0 + j)];
        ss += s * s;
        tt += t * t;
        st += s * t;
    }
    // Refuses a silent source, an empty target and signals that do not correlate positively. This
    // also keeps the divisions below away from zero, and because the comparisons are negated, NaN
    // sums are refused as well.
    if (!(ss / static_cast<double>(w) > kSilentMeanSquare) || !(tt > 0.0) || !(st > 1e-12)) {
        return std::nullopt;
    }
    // The least-squares gain from source to target, which uncorrelated additions to the target
    // leave alone; the reverse gain does grow with them. If the target is the source plus
    // unrelated sound of equal power, then ss = 1, tt = 2 and st = 1: forward is 0 dB, reverse
    // about 6 dB and the correlation about 0.71.
    const double forward = st / ss;
    const double reverse = tt / st;
    WaveformMeasurement m;
    m.forwardGainDb = forward <= 1e-9 ? -180.0 : decibels(forward);
    m.reverseGainDb = reverse <= 1e-9 ? -180.0 : decibels(reverse);
    m.correlation = st / std::sqrt(std::max(1e-24, ss * tt));
    m.lagSamples = lag;
    if (!std::isfinite(m.correlation) || !std::isfinite(m.forwardGainDb) ||
        !std::isfinite(m.reverseGainDb)) {
        return std::nullopt;
    }
    return m;
}

double coefficientNorm(const std::vector<float>& coefficients) {
    double total = 0.0;
    for (float c : coefficients) total += static_cast<double>(c) * c;
    return std::sqrt(total);
}

bool usableProjectionFilter(const std::vector<float>& coefficients) {
    const double norm = coefficientNorm(coefficients);
    return std::isfinite(norm) && norm >= 0.001 && norm <= 4.0;
}

// An echo path seeded between the reference and a microphone-side signal and fitted with 512
// taps; none when either step refuses or the taps' norm is unusable.
struct FittedPath {
    // The delay is kept apart from the taps: the echo in microphone sample i is the filter's
    // output at i − baseDelay, so each user of the path has to subtract it.
    std::int64_t baseDelay = 0;
    std::vector<float> coefficients;
};

// `kept` belongs to the caller and is handed through to the fit, so consecutive fits within one
// pass share it.
std::optional<FittedPath> fitEchoPath(std::span<const float> reference,
                                      std::span<const float> microphoneSide,
                                      std::int64_t sampleRate, std::optional<double> lagHint,
                                      AcousticEchoCancellationReferenceFactor& kept) {
    const auto seed = AcousticEchoCancellation::correlationSeedResult(reference, microphoneSide,
                                                                      sampleRate, lagHint);
    if (!seed) return std::nullopt;
    // The taps are fitted on the signals returned by the seeding step, not on the full inputs, so
    // they are valid only together with that step's `baseDelay`.
    auto taps = AcousticEchoCancellation::fitFIR(seed->system, seed->microphone, seed->baseDelay,
                                                 512, kept);
    if (!taps || !usableProjectionFilter(*taps)) return std::nullopt;
    return FittedPath{seed->baseDelay, std::move(*taps)};
}

// What a fresh StreamingEchoReferenceFilter of `coefficients` gives for `signal` in one block,
// at the output indices wanted (`first` … `end` − 1, cut to the signal), and 0 outside the
// signal. Each output depends only on the taps' span of input up to it, so the outputs nobody
// reads are not computed; those computed are the very values the whole block would give.
struct FilteredStretch {
    std::int64_t first = 0;
    std::vector<float> samples;

    // Takes an index into the signal, not into `samples`, so callers need not know how far the
    // requested stretch was cut.
    float at(std::int64_t index) const {
        return index >= first && index - first < static_cast<std::int64_t>(samples.size())
                   ? samples[static_cast<std::size_t>(index - first)]
                   : 0.0f;
    }
};

FilteredStretch filteredStretch(const std::vector<float>& coefficients,
                                std::span<const float> signal, std::int64_t first,
                                std::int64_t end) {
    const auto length = static_cast<std::int64_t>(signal.size());
    // A delay can push the wanted range past either end of the signal. A request for −100 to 900
    // becomes 0 to 900, and `at` answers the missing hundred with 0.
    first = std::clamp<std::int64_t>(first, 0, length);
    end = std::clamp<std::int64_t>(end, first, length);
    FilteredStretch out{first, std::vector<float>(static_cast<std::size_t>(end - first))};
    if (out.samples.empty()) return out;
    // Without taps the filter acts as an identity and the signal is copied unchanged.
    if (coefficients.empty()) {
        std::copy(signal.begin() + first, signal.begin() + end, out.samples.begin());
        return out;
    }
    // Output n reads the history (P − 1 zeros) and the block as one sequence, from n on.
    const auto history = static_cast<std::int64_t>(coefficients.size()) - 1;
    // One output needs as many inputs as there are taps, so a stretch needs P − 1 inputs more than
    // it has outputs.
    std::vector<float> sequence(static_cast<std::size_t>(end - first + history), 0.0f);
    // Here i counts in the zero-padded sequence, so the signal's sample is i − history. With 512
    // taps the history is 511, and output 0 reads samples −511 to 0, of which only sample 0
    // exists; the others keep their zeros.
    for (std::int64_t i = first; i < end + history; ++i) {
        const std::int64_t sample = i - history;
        if (sample >= 0)
            sequence[static_cast<std::size_t>(i - first)] =
                signal[static_cast<std::size_t>(sample)];
    }
    // Sliding the reversed taps along the sequence makes a convolution of the correlation: tap 0
    // meets the newest sample and the last tap the oldest.
    const std::vector<float> reversed(coefficients.rbegin(), coefficients.rend());
    echo_math::correlate(sequence, reversed, out.samples);
    return out;
}

struct NearEndMeasurement {
    bool evidence = false;
    std::optional<double> energyRatio;
    std::optional<WaveformMeasurement> measurement;
};

// Whether the microphone holds more than the fitted echo path explains (near-end speech during
// echo), judged over the window's second half, and how the processed signal matches that rest.
NearEndMeasurement activeNearEndMeasurement(std::span<const float> microphone,
                                            std::span<const float> reference,
                                            std::span<const float> processed,
                                            AcousticEchoCancellationReferenceFactor& kept) {
    const std::size_t N = std::min({microphone.size(), reference.size(), processed.size()});
    // Below 3 s at 16000 Hz nothing is judged. The empty result has no evidence, so the window is
    // no double-talk candidate; a failed fit below ends the same way.
    if (N < 48000) return {};
    const auto path =
        fitEchoPath(reference.first(N), microphone.first(N), kMeasurementRate, std::nullopt, kept);
    if (!path) return {};
    const std::size_t half = N / 2;
    const auto delay = path->baseDelay;
    // The path is fitted on the whole window but only the second half is filtered. The bounds are
    // moved back by the delay because the filter's output at i − delay belongs to microphone
    // sample i.
    const FilteredStretch filtered = filteredStretch(path->coefficients, reference.first(N),
                                                     static_cast<std::int64_t>(half) - delay,
                                                     static_cast<std::int64_t>(N) - delay);

    std::vector<float> residual(N - half);
    double residualEnergy = 0.0;
    double microphoneEnergy = 0.0;
    for (std::size_t i = half; i < N; ++i) {
        // What remains of the microphone once the predicted echo is taken away.
        const float r = microphone[i] - filtered.at(static_cast<std::int64_t>(i) - delay);
        residual[i - half] = r;
        residualEnergy += static_cast<double>(r) * r;
        microphoneEnergy += static_cast<double>(microphone[i]) * microphone[i];
    }
    const double count = static_cast<double>(N - half);
    const double residualMeanSquare = residualEnergy / count;
    // The share of the microphone's power that the echo path leaves unexplained. The floor keeps a
    // silent half from dividing by zero.
    const double ratio = residualMeanSquare / std::max(1e-12, microphoneEnergy / count);
    NearEndMeasurement result;
    result.energyRatio = ratio;
    // Requires an audible rest holding at least a quarter of the microphone's power, that is, no
    // more than about 6 dB below it. A microphone mean square of 0.0004 with a rest of 0.0001 just
    // qualifies.
    result.evidence = residualMeanSquare > kSilentMeanSquare && ratio >= 0.25;
    if (result.evidence) {
        // The rest is the source and the processed signal the target, so the gains tell how much
        // of the near-end sound survived. Both cover the second half, which keeps the measured lag
        // free of an offset.
        result.measurement = alignedWaveformMeasurement(residual, processed.subspan(half, N - half),
                                                        kMeasurementRate);
    }
    return result;
}

// The measurement of one window; none when it cannot be measured.
std::optional<WindowMeasurement> measureWindow(std::span<const float> microphone,
                                               std::span<const float> reference,
                                               std::span<const float> processed,
                                               AcousticEchoCancellationReferenceFactor& kept) {
    const std::size_t n = std::min({microphone.size(), reference.size(), processed.size()});
    if (n < 1) return std::nullopt;
    const auto finite = [](float v) { return std::isfinite(v); };
    // A single NaN or infinity makes the window unmeasurable, and `countWindow` turns that into a
    // failed validation.
    for (auto signal : {microphone, reference, processed}) {
        if (!std::all_of(signal.begin(), signal.begin() + static_cast<std::ptrdiff_t>(n), finite)) {
            return std::nullopt;
        }
    }
    double rr = 0.0;
    double mm = 0.0;
    double rm = 0.0;
    double rp = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = reference[i];
        const double m = microphone[i];
        rr += r * r;
        mm += m * m;
        rm += r * m;
        rp += r * static_cast<double>(processed[i]);
    }
    const auto referenceMeanSquare = static_cast<float>(rr / static_cast<double>(n));
    WindowMeasurement measurement;
    // Separates windows with an audible reference from those without. Only the first kind can
    // yield an echo reduction.
    if (std::isfinite(referenceMeanSquare) && referenceMeanSquare > 1e-7f) {
        // A microphone of nothing but zeros leaves the correlation undefined, so the window is
        // reported as unmeasurable, not as empty.
        if (!(rr > 0.0) || !(mm > 0.0)) return std::nullopt;
        // Taken at lag zero, unlike the searched correlation of `alignedWaveformMeasurement`, and
        // regardless of sign.
        const double c = std::fabs(rm) / std::sqrt(mm * rr);
        // Too little reference in the microphone to measure a reduction. The measurement goes back
        // with nothing set, and `countWindow` files the window as passthrough.
        if (!std::isfinite(c) || c < static_cast<double>(0.12f)) return measurement;
        // Projects each signal onto the reference to get the reference's gain before and after
        // processing. Gains of 0.5 and 0.05 give a ratio of 10, which is a reduction of 20 dB.
        double gm = std::fabs(rm / rr);
        double gp = std::fabs(rp / rr);
        if (gm <= 1e-9) gm = 1e-9;
        // A processed signal without a trace of the reference would divide by zero; the floor
        // makes the reduction large but finite, about 174 dB for a microphone gain of 0.5.
        if (gp <= 1e-9) gp = 1e-9;
        measurement.echoReductionDb = decibels(gm / gp);
        const auto nearEnd = activeNearEndMeasurement(microphone.first(n), reference.first(n),
                                                      processed.first(n), kept);
        measurement.nearEndEvidence = nearEnd.evidence;
        measurement.nearEndEnergyRatio = nearEnd.energyRatio;
        measurement.waveform = nearEnd.measurement;
        return measurement;
    }
    // The reference is silent here, so there is no echo to remove and the processed signal is
    // expected to follow the microphone. If the microphone is silent too, the measurement stays
    // empty.
    if (mm / static_cast<double>(n) > kSilentMeanSquare) {
        measurement.microphoneOnly = true;
        measurement.waveform =
            alignedWaveformMeasurement(microphone.first(n), processed.first(n), kMeasurementRate);
    }
    return measurement;
}

DoubleTalkOutcome doubleTalkOutcome(const WindowMeasurement& m) {
    if (!m.nearEndEvidence) return DoubleTalkOutcome::noCandidate;
    // Near-end sound was found but could not be matched in the processed signal, which counts
    // against the window.
    if (!m.waveform) return DoubleTalkOutcome::unsafe;
    const auto& w = *m.waveform;
    // A match displaced by more than 512 samples (32 ms at 16000 Hz) or one hardly correlated is
    // not taken as preserved speech.
    if (std::llabs(w.lagSamples) > 512 || w.correlation < 0.2) return DoubleTalkOutcome::unsafe;
    if (w.correlation < 0.6) return DoubleTalkOutcome::passthrough;
    // Both gains within 4 dB means that they differ by at most 8 dB, which needs a correlation of
    // about 0.63. The gains are therefore slightly stricter than the 0.6 tested above, and a
    // window between the two ends up unsafe.
    if (std::fabs(w.reverseGainDb) <= 4.0 && std::fabs(w.forwardGainDb) <= 4.0) {
        return DoubleTalkOutcome::proof;
    }
    return DoubleTalkOutcome::unsafe;
}

double meanSquare(std::span<const float> x) {
    if (x.empty()) return 0.0;
    double total = 0.0;
    for (float v : x) total += static_cast<double>(v) * v;
    return total / static_cast<double>(x.size());
}

// Every active window must pass its echo reduction and every microphone-only window its near-end
// check, with at least two of the first kind and one of the second. A window is never both, so
// three measured windows are the minimum: 6 + 6 + 3 = 15 s of epoch.
bool accepted(const AdaptiveEchoCancellationValidation& v) {
    return v.activeReferenceWindows >= 2 && v.echoReductionPasses == v.activeReferenceWindows &&
           v.doubleTalkCandidates >= 1 &&
           static_cast<std::int64_t>(v.passthroughRanges.size()) + v.doubleTalkProofs >= 1 &&
           v.doubleTalkUnsafeWindows == 0 && v.nearEndWindows >= 1 &&
           v.nearEndPasses == v.nearEndWindows;
}

// The seam fade of chunk sample j: in over the first f samples of every chunk but the first, out
// over the last f samples of every chunk but the last.
float seamWeight(std::int64_t j, std::int64_t n, bool first, bool last) {
    // The fade takes 160 samples, or half of a chunk shorter than 320, so the two fades do not
    // overlap; a single sample gets a length of 1 to avoid dividing by zero.
    const std::int64_t f = n >= 320 ? 160 : (n >= 2 ? n / 2 : 1);
    float weight = 1.0f;
    // The weight rises from 0 at j = 0 through 0.5 at j = 80 of 160. Since it scales the
    // subtracted echo, both sides of a seam meet at the plain microphone signal, and separately
    // fitted filters cause no jump there.
    if (!first && j < f) weight = static_cast<float>(j) / static_cast<float>(f);
    if (!last && j >= n - f) {
        // The last sample of the chunk gets exactly 0, and sample n − 160 gets 159/160.
        weight = std::min(weight, static_cast<float>(n - 1 - j) / static_cast<float>(f));
    }
    return std::clamp(weight, 0.0f, 1.0f);
}

std::expected<void, PlatformError> writeAll(int fd, std::span<const float> samples,
                                            const fs::path& path) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples.data());
    std::size_t remaining = samples.size() * sizeof(float);
    // `write` may take fewer bytes than offered, so the loop continues with the rest until nothing
    // remains.
    while (remaining > 0) {
        const ssize_t n = ::write(fd, bytes, remaining);
        if (n < 0) {
            if (errno == EINTR) continue;
            return posixFailure(errno, "write " + path.string());
        }
        bytes += n;
        remaining -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

// Looks for the worker beside the running executable. Only the path is built here; `process`
// checks that the file exists and can be executed.
std::optional<std::filesystem::path> AdaptiveEchoCancellationWorker::executableURL() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error || self.empty() || !self.is_absolute()) return std::nullopt;
    return self.parent_path() / workerFileName;
}

// Blocks the calling thread until the child has ended, or has been terminated because of the
// deadline or a cancellation. On success the output is a regular file with mode 0600 and exactly
// `expectedFrames` floats.
std::expected<void, platform::PlatformError> AdaptiveEchoCancellationWorker::process(
    const std::filesystem::path& microphoneURL, const std::filesystem::path& referenceURL,
    const std::filesystem::path& outputURL, std::int64_t expectedFrames, std::int64_t deadlineMs,
    const std::optional<std::filesystem::path>& executableOverrideURL,
    const AcousticEchoCancellationTask& task) {
    if (auto ok = task.checkDeadline(deadlineMs); !ok) return ok;
    if (expectedFrames <= 0) return fail(WorkerError::executableUnavailable);
    // A given override is used alone: if it turns out unusable there is no fall back to the worker
    // beside the executable.
    std::optional<fs::path> worker =
        executableOverrideURL ? executableOverrideURL : executableURL();
    if (!worker || worker->empty()) return fail(WorkerError::executableUnavailable);
    // A path with a directory part is never looked up on PATH.
    if (worker->is_relative()) *worker = fs::path(".") / *worker;
    if (!isExecutableRegularFile(*worker)) return fail(WorkerError::executableUnavailable);

    // A file left by an earlier run must not be mistaken for this run's output, so the name is
    // cleared before the child starts.
    removeIgnoringErrors(outputURL);

    // Standard input: a pipe whose write end stays here (close-on-exec, never written to).
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(WorkerError::launchFailed);
    Descriptor readEnd = aboveStandardStreams(Descriptor(ends[0]));
    // The write end has to stay open for as long as the child works. If this process dies, the
    // kernel closes it and the child's standard input reaches end of file; close-on-exec keeps the
    // child from holding a copy that would prevent this.
    Descriptor writeEnd = aboveStandardStreams(Descriptor(ends[1]));
    Descriptor null = aboveStandardStreams(Descriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
    if (!readEnd.valid() || !writeEnd.valid() || !null.valid()) {
        return fail(WorkerError::launchFailed);
    }

    platform::SpawnRequest request;
    request.path = worker->string();
    // The first entry is the conventional program name; the microphone, reference and output paths
    // follow in the order in which the worker receives them.
    request.arguments = {worker->string(), microphoneURL.string(), referenceURL.string(),
                         outputURL.string()};
    request.environment = supervisedEnvironment();
    // Each pair is the child's descriptor number and the descriptor here that supplies it.
    request.descriptors = {{0, readEnd.get()}, {1, null.get()}, {2, null.get()}};

    // The last point at which stopping costs nothing; from the spawn on, each way out has to reap
    // the child.
    if (auto ok = task.checkDeadline(deadlineMs); !ok) return ok;
    const auto pid = platform::spawnChild(request);
    if (!pid) return fail(WorkerError::launchFailed);
    // The child holds its own copies now.
    readEnd.reset();
    null.reset();

    std::optional<PlatformError> stopReason;
    std::optional<int> status;
    for (;;) {
        // The exit is looked at before the deadline and the cancellation, so a child that has
        // already finished is judged by its result even if time ran out meanwhile.
        status = exitStatusIfExited(*pid);
        if (status) break;
        if (!(task.nowMs() < deadlineMs)) {
            stopReason = makeWorkerError(WorkerError::timedOut);
            break;
        }
        // Pauses until the next look. The task's own sleep is used so that a cancellation
        // interrupts the pause instead of waiting for it to end.
        if (task.isCancelled() || !task.sleep(supervisionInterval)) {
            stopReason = makeCancellationError();
            break;
        }
    }
    if (stopReason) {
        // The child must be gone before the file is removed, or it could still create or write the
        // output afterwards.
        terminate(*pid);
        removeIgnoringErrors(outputURL);
        return std::unexpected(*stopReason);
    }
    // A child reaped elsewhere is reported as status −1, whose low seven bits are 127 and not 0,
    // so it does not count as a normal exit and is treated as a failure.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        removeIgnoringErrors(outputURL);
        return fail(WorkerError::processingFailed);
    }

    struct stat st {};
    // `lstat` describes the name itself, so a symbolic link left as output is refused by the
    // regular-file test below instead of being followed.
    if (::lstat(outputURL.c_str(), &st) != 0) {
        return posixFailure(errno, "stat " + outputURL.string());
    }
    // The size must be whole floats and match exactly: 96000 frames need 384000 bytes. Dividing
    // the size avoids multiplying `expectedFrames`, which could overflow.
    const bool rightSize =
        st.st_size >= 0 && st.st_size % 4 == 0 && st.st_size / 4 == expectedFrames;
    if (!S_ISREG(st.st_mode) || !rightSize) {
        removeIgnoringErrors(outputURL);
        return fail(WorkerError::invalidOutput);
    }
    if (auto ok = restrictToOwner(outputURL, st); !ok) {
        // Only a file that was swapped after the check is removed here; after a failed open, stat
        // or chmod the file stays where it is.
        if (isWorkerError(ok.error(), WorkerError::invalidOutput)) removeIgnoringErrors(outputURL);
        return ok;
    }
    return {};
}

std::expected<std::vector<float>, platform::PlatformError>
AdaptiveEchoCancellationWorker::readSamples(const std::filesystem::path& url,
                                            std::int64_t startFrame, std::int64_t count) {
    // Asking for nothing gives an empty result without opening the file, so callers that need
    // samples must compare the size.
    if (startFrame < 0 || count < 1) return std::vector<float>{};
    Descriptor fd(::open(url.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return posixFailure(errno, "open " + url.string());
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 4;
    // Keeps the byte offset, four times the frame number, within 64 bits. The limit is compared
    // with a subtraction because startFrame + count could itself overflow.
    if (startFrame > kLimit || count > kLimit - startFrame) return fail(WorkerError::invalidOutput);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return posixFailure(errno, "stat " + url.string());
    // A regular file that cannot hold the samples ends early: refuse before allocating.
    if (S_ISREG(st.st_mode) && st.st_size / 4 < startFrame + count) {
        return fail(WorkerError::invalidOutput);
    }
    std::vector<float> samples(static_cast<std::size_t>(count));
    auto* bytes = reinterpret_cast<unsigned char*>(samples.data());
    const std::size_t wanted = samples.size() * sizeof(float);
    std::size_t done = 0;
    off_t offset = static_cast<off_t>(startFrame * 4);
    // `pread` may return less than asked, so reading goes on at the advanced offset until the
    // buffer is full.
    while (done < wanted) {
        const ssize_t n = ::pread(fd.get(), bytes + done, wanted - done, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return posixFailure(errno, "read " + url.string());
        }
        // The file ended before the wanted samples did, for instance because it shrank after the
        // size check. A partly filled buffer is never returned.
        if (n == 0) return fail(WorkerError::invalidOutput);
        done += static_cast<std::size_t>(n);
        offset += n;
    }
    return samples;
}

namespace {

// The windows of a validation: 6 s each from frame 0 (the whole epoch when shorter); none when
// the epoch cannot be validated.
struct ValidationWindows {
    std::int64_t length = 0;
    std::int64_t count = 0;
};

std::optional<ValidationWindows> validationWindows(std::int64_t frameCount, std::int64_t sampleRate,
                                                   std::int64_t maximumWindows) {
    // A rate below 1 would make an empty window; it cannot be validated.
    if (sampleRate < 1 || sampleRate > std::numeric_limits<std::int64_t>::max() / 6 ||
        !(frameCount > 3 * sampleRate) || !(maximumWindows > 1)) {
        return std::nullopt;
    }
    ValidationWindows w;
    w.length = std::min(frameCount, 6 * sampleRate);
    // Rounds up so that the last window takes the remainder. At 16000 Hz, 200000 frames give
    // windows of 96000 and a count of 3, the last one holding 8000 frames.
    w.count = frameCount / w.length + (frameCount % w.length ? 1 : 0);
    // An epoch with too many windows is refused as a whole rather than validated in part.
    if (w.count > maximumWindows) return std::nullopt;
    return w;
}

// Counts one read window [s, s + n) of at least 3 s into `v`; false when the window cannot be
// measured, which fails the validation.
bool countWindow(AdaptiveEchoCancellationValidation& v, std::int64_t s, std::int64_t n,
                 const std::vector<float>& microphone, const std::vector<float>& reference,
                 const std::vector<float>& processed,
                 AcousticEchoCancellationReferenceFactor& kept) {
    // An exactly unchanged window is accepted as passthrough without measuring any echo reduction,
    // even if the reference was active. Samples holding NaN never compare equal, so they go on to
    // `measureWindow` and are refused there.
    if (processed == microphone) {
        v.passthroughRanges.push_back({s, s + n});
        // If only the microphone was audible, the unchanged window also counts as near-end sound
        // that was preserved.
        const double micPower = meanSquare(microphone);
        if (meanSquare(reference) <= kSilentMeanSquare && std::isfinite(micPower) &&
            micPower > kSilentMeanSquare) {
            ++v.nearEndWindows;
            ++v.nearEndPasses;
        }
        return true;
    }
    const auto measurement = measureWindow(microphone, reference, processed, kept);
    if (!measurement) return false;
    if (measurement->echoReductionDb) {
        ++v.activeReferenceWindows;
        // 15 dB is a drop of the reference's gain to less than a fifth. Since `accepted` compares
        // passes with active windows, one miss fails the epoch.
        if (*measurement->echoReductionDb >= 15.0) ++v.echoReductionPasses;
        if (measurement->nearEndEvidence) ++v.doubleTalkCandidates;
        switch (doubleTalkOutcome(*measurement)) {
            case DoubleTalkOutcome::proof:
                ++v.doubleTalkProofs;
                break;
            case DoubleTalkOutcome::unsafe:
                ++v.doubleTalkUnsafeWindows;
                break;
            case DoubleTalkOutcome::passthrough:
                // Recorded as a half-open range of epoch frames, and its presence also helps to
                // satisfy the double-talk condition of `accepted`.
                v.passthroughRanges.push_back({s, s + n});
                break;
            case DoubleTalkOutcome::noCandidate:
                break;
        }
    } else if (measurement->microphoneOnly) {
        ++v.nearEndWindows;
        const auto& w = measurement->waveform;
        // Without echo the sound should come through nearly unchanged. Both gains within 3 dB
        // already imply a correlation of about 0.71, which is stricter than the 0.6 tested beside
        // them.
        if (w && std::fabs(w->reverseGainDb) <= 3.0 && std::fabs(w->forwardGainDb) <= 3.0 &&
            std::llabs(w->lagSamples) <= 512 && w->correlation >= 0.6) {
            ++v.nearEndPasses;
        }
    } else {
        // Neither echo nor near-end sound could be shown: both signals were silent, or the
        // reference hardly appeared in the microphone.
        v.passthroughRanges.push_back({s, s + n});
    }
    return true;
}

// The samples of one projection chunk [p, p + n), read whole.
struct ProjectionChunk {
    std::vector<float> microphone;
    std::vector<float> reference;
    std::vector<float> processed;
};

std::expected<ProjectionChunk, PlatformError> readProjectionChunk(const fs::path& microphoneURL,
                                                                  const fs::path& referenceURL,
                                                                  const fs::path& processedURL,
                                                                  std::int64_t p, std::int64_t n) {
    auto microphone = AdaptiveEchoCancellationWorker::readSamples(microphoneURL, p, n);
    if (!microphone) return std::unexpected(microphone.error());
    auto reference = AdaptiveEchoCancellationWorker::readSamples(referenceURL, p, n);
    if (!reference) return std::unexpected(reference.error());
    auto processed = AdaptiveEchoCancellationWorker::readSamples(processedURL, p, n);
    if (!processed) return std::unexpected(processed.error());
    const auto un = static_cast<std::size_t>(n);
    if (microphone->size() != un || reference->size() != un || processed->size() != un) {
        return fail(WorkerError::invalidOutput);
    }
    return ProjectionChunk{std::move(*microphone), std::move(*reference), std::move(*processed)};
}

// The projected samples of chunk [p, p + n) of an epoch of F frames at rate R: the microphone
// minus the reference filtered by the path fitted to what the worker removed, faded at seams.
std::expected<std::vector<float>, PlatformError> projectChunk(
    const ProjectionChunk& chunk, const fs::path& referenceURL, std::int64_t p, std::int64_t n,
    std::int64_t F, std::int64_t R, AcousticEchoCancellationReferenceFactor& kept) {
    const auto un = static_cast<std::size_t>(n);
    std::vector<float> removed(un);
    // The difference is what the worker took out. Only the part of it that a filtered reference
    // can reproduce is subtracted below, so other changes the worker made, such as damage to
    // near-end speech, do not reach the output.
    for (std::size_t j = 0; j < un; ++j) removed[j] = chunk.microphone[j] - chunk.processed[j];
    const auto path = fitEchoPath(chunk.reference, removed, R, 0.0, kept);

    // If no path can be fitted, the microphone is returned untouched, and `countWindow` recognises
    // that by equality as passthrough.
    std::vector<float> output = chunk.microphone;
    if (path) {
        // Extra reference on both sides, 8512 samples at 16000 Hz, so that the delay and the
        // filter's history find real samples at a chunk's edges instead of zeros.
        const std::int64_t margin = R / 2 + 512;
        const std::int64_t c0 = std::max<std::int64_t>(p - margin, 0);
        const std::int64_t c1 = std::min(p + n + margin, F);
        auto context = AdaptiveEchoCancellationWorker::readSamples(referenceURL, c0, c1 - c0);
        if (!context) return std::unexpected(context.error());
        // Converts the chunk's start into an index of `context` and applies the delay. For p =
        // 96000 at 16000 Hz, c0 is 87488, so with a delay of 100 samples start is 8512 − 100 =
        // 8412.
        const std::int64_t start = (p - c0) - path->baseDelay;
        const FilteredStretch filtered =
            filteredStretch(path->coefficients, *context, start, start + n);
        // The epoch's outer ends have no neighbouring chunk, so no fade is applied there.
        const bool first = p == 0;
        const bool last = p + n >= F;
        for (std::int64_t j = 0; j < n; ++j) {
            output[static_cast<std::size_t>(j)] -=
                seamWeight(j, n, first, last) * filtered.at(start + j);
        }
    }
    return output;
}

// A new, empty, owner-only file in place of whatever was at the path (a link is replaced, never
// followed).
std::expected<Descriptor, PlatformError> createProjectedFile(const fs::path& outputURL) {
    removeIgnoringErrors(outputURL);
    // O_EXCL makes the open fail if something appears at the name again after the removal, so an
    // existing file is never written into.
    Descriptor out(
        ::open(outputURL.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The umask can take bits away from the mode given to `open`; setting it on the descriptor
    // makes it exactly 0600.
    if (!out.valid() || ::fchmod(out.get(), 0600) != 0) return fail(WorkerError::invalidOutput);
    return out;
}

// The upper bound on the rate keeps the chunk length of 6 × rate from overflowing.
bool projectable(std::int64_t frameCount, std::int64_t sampleRate) {
    return frameCount > 0 && sampleRate > 0 &&
           sampleRate <= std::numeric_limits<std::int64_t>::max() / 6;
}

}  // namespace

std::expected<AdaptiveEchoCancellationValidation, platform::PlatformError>
AdaptiveEchoCancellationWorker::validate(const std::filesystem::path& microphoneURL,
                                         const std::filesystem::path& referenceURL,
                                         const std::filesystem::path& processedURL,
                                         std::int64_t frameCount, std::int64_t sampleRate,
                                         std::int64_t maximumWindows,
                                         std::optional<std::int64_t> deadlineMs,
                                         const AcousticEchoCancellationTask& task) {
    if (deadlineMs) {
        if (auto ok = task.checkDeadline(*deadlineMs); !ok) return std::unexpected(ok.error());
    }
    const auto windows = validationWindows(frameCount, sampleRate, maximumWindows);
    if (!windows) return fail(WorkerError::validationFailed);

    AdaptiveEchoCancellationValidation v;
    v.coverageWindows = windows->count;
    // Lives across the whole loop and is handed down to each window's echo-path fit.
    AcousticEchoCancellationReferenceFactor kept;
    for (std::int64_t index = 0; index < windows->count; ++index) {
        if (deadlineMs) {
            if (auto ok = task.checkDeadline(*deadlineMs); !ok) return std::unexpected(ok.error());
        }
        const std::int64_t s = index * windows->length;
        const std::int64_t n = std::min(frameCount - s, windows->length);
        // Only the last window can be this short. It is recorded as passthrough without being
        // read, because less than 3 s cannot be measured.
        if (n < 3 * sampleRate) {
            v.passthroughRanges.push_back({s, s + n});
            continue;
        }
        auto microphone = readSamples(microphoneURL, s, n);
        if (!microphone) return std::unexpected(microphone.error());
        auto reference = readSamples(referenceURL, s, n);
        if (!reference) return std::unexpected(reference.error());
        auto processed = readSamples(processedURL, s, n);
        if (!processed) return std::unexpected(processed.error());
        if (!countWindow(v, s, n, *microphone, *reference, *processed, kept)) {
            return fail(WorkerError::validationFailed);
        }
    }
    if (!accepted(v)) return fail(WorkerError::validationFailed);
    return v;
}

std::expected<void, platform::PlatformError>
AdaptiveEchoCancellationWorker::projectCancellationOntoReference(
    const std::filesystem::path& microphoneURL, const std::filesystem::path& referenceURL,
    const std::filesystem::path& processedURL, const std::filesystem::path& outputURL,
    std::int64_t frameCount, std::int64_t sampleRate, std::optional<std::int64_t> deadlineMs,
    const AcousticEchoCancellationTask& task) {
    const std::int64_t F = frameCount;
    const std::int64_t R = sampleRate;
    if (!projectable(F, R)) return fail(WorkerError::invalidOutput);
    // Created only after the arguments are checked, since this deletes whatever was at the path.
    // If a later step fails, the chunks written so far stay there.
    auto out = createProjectedFile(outputURL);
    if (!out) return std::unexpected(out.error());

    AcousticEchoCancellationReferenceFactor kept;
    // Each chunk is fitted on its own, and the chunks are written in order without seeking, so the
    // file grows to exactly F samples.
    for (std::int64_t p = 0; p < F; p += 6 * R) {
        if (deadlineMs) {
            if (auto ok = task.checkDeadline(*deadlineMs); !ok) return ok;
        }
        const std::int64_t n = std::min(F - p, 6 * R);
        const auto chunk = readProjectionChunk(microphoneURL, referenceURL, processedURL, p, n);
        if (!chunk) return std::unexpected(chunk.error());
        const auto output = projectChunk(*chunk, referenceURL, p, n, F, R, kept);
        if (!output) return std::unexpected(output.error());
        if (auto ok = writeAll(out->get(), *output, outputURL); !ok) return ok;
    }
    // Success is reported only after the sync has gone through, so an error that surfaces there
    // still reaches the caller.
    if (auto ok = platform::file_ops::syncFd(out->get()); !ok) return ok;
    return {};
}

std::expected<AdaptiveEchoCancellationValidation, platform::PlatformError>
AdaptiveEchoCancellationWorker::projectAndValidate(
    const std::filesystem::path& microphoneURL, const std::filesystem::path& referenceURL,
    const std::filesystem::path& processedURL, const std::filesystem::path& projectedURL,
    std::int64_t frameCount, std::int64_t sampleRate, std::int64_t maximumWindows,
    std::optional<std::int64_t> deadlineMs, const AcousticEchoCancellationTask& task) {
    const std::int64_t F = frameCount;
    const std::int64_t R = sampleRate;
    if (!projectable(F, R)) return fail(WorkerError::invalidOutput);
    auto out = createProjectedFile(projectedURL);
    if (!out) return std::unexpected(out.error());

    // A projection chunk and a validation window cover the same frames, so each window is
    // counted right after its chunk is projected, from the same samples, and the fit against
    // the chunk's reference is factorised once for both. A window that fails the validation
    // stops the counting but not the projection, whose own failures come first as they would
    // when the projection ran whole before the validation.
    const auto windows = validationWindows(F, R, maximumWindows);
    // An epoch that cannot be validated, such as one of 3 s or less, is still projected in full;
    // the missing windows become a validation failure only at the end.
    bool counting = windows.has_value();
    bool windowFailed = false;
    AdaptiveEchoCancellationValidation v;
    if (windows) v.coverageWindows = windows->count;
    AcousticEchoCancellationReferenceFactor kept;
    for (std::int64_t p = 0; p < F; p += 6 * R) {
        if (deadlineMs) {
            if (auto ok = task.checkDeadline(*deadlineMs); !ok) return std::unexpected(ok.error());
        }
        const std::int64_t n = std::min(F - p, 6 * R);
        const auto chunk = readProjectionChunk(microphoneURL, referenceURL, processedURL, p, n);
        if (!chunk) return std::unexpected(chunk.error());
        const auto output = projectChunk(*chunk, referenceURL, p, n, F, R, kept);
        if (!output) return std::unexpected(output.error());
        if (auto ok = writeAll(out->get(), *output, projectedURL); !ok) {
            return std::unexpected(ok.error());
        }
        if (!counting) continue;
        // The projected samples stand in for the processed signal in the count, so the verdict is
        // about what was just written and not about the worker's own output.
        if (n < 3 * R) {
            v.passthroughRanges.push_back({p, p + n});
        } else if (!countWindow(v, p, n, chunk->microphone, chunk->reference, *output, kept)) {
            // The verdict is settled, so later chunks are only projected.
            counting = false;
            windowFailed = true;
        }
    }
    if (auto ok = platform::file_ops::syncFd(out->get()); !ok) return std::unexpected(ok.error());
    // Looked at once more because the last chunk and the sync take time; a late run is reported as
    // timed out, not as a failed validation.
    if (deadlineMs) {
        if (auto ok = task.checkDeadline(*deadlineMs); !ok) return std::unexpected(ok.error());
    }
    // Reached only after the projected file is complete and synced, so that file remains on disk
    // even when the verdict is a failure.
    if (!windows || windowFailed || !accepted(v)) return fail(WorkerError::validationFailed);
    return v;
}

}  // namespace zelvar::audio
