// The renderer's adaptive backend: the worker in a private scratch directory, the projection,
// the validation and the track of what the validated output removes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "ZelvarAudioSupport/AcousticEchoCancellationRenderer.h"
#include "ZelvarAudioSupport/AcousticEchoCancellationRendererInternal.h"

namespace zelvar::audio {

using namespace echo_renderer_internal;

namespace {

// A private directory (0700), removed with its contents when it goes out of scope. While it
// lives it holds an exclusive advisory lock on the directory (released by the system when the
// process dies), which tells a later clean-up that the directory is in use.
class ScratchDirectory {
public:
    // Makes the directory at `path`, locked before it bears that name: it is made and locked
    // under `claimPath`, a name no clean-up matches, and then renamed into place. A lock that
    // cannot be taken fails the creation, as any other step does (the claim is removed).
    static std::expected<std::unique_ptr<ScratchDirectory>, PlatformError> create(
        const std::filesystem::path& claimPath, std::filesystem::path path) {
        // mkdir fails with EEXIST when the name is already taken, so past this line the claim is a
        // directory this call made itself. The fail helper can therefore remove it.
        if (::mkdir(claimPath.c_str(), 0700) != 0) {
            return std::unexpected(PlatformError::fromErrno(errno, "mkdir " + claimPath.string()));
        }
        // The hook runs while the claim exists but is neither open nor locked, so a test can
        // disturb the directory and drive the failure paths below.
        if (AcousticEchoCancellationRenderer::scratchDirectoryMadeForTesting) {
            AcousticEchoCancellationRenderer::scratchDirectoryMadeForTesting(claimPath);
        }
        // O_DIRECTORY and O_NOFOLLOW refuse a file or a symbolic link that has taken the claim's
        // place. O_CLOEXEC matters for the lock: a flock belongs to the open file description, so
        // a program started with an inherited descriptor would keep the directory locked after
        // this process had died.
        const int fd = ::open(claimPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        auto fail = [&](const std::string& what) {
            // errno is saved first because close and rmdir may overwrite it. The rmdir suffices
            // since nothing has been put in the claim yet.
            const int error = errno;
            if (fd >= 0) ::close(fd);
            ::rmdir(claimPath.c_str());
            return std::unexpected(
                PlatformError::fromErrno(error, what + " " + claimPath.string()));
        };
        if (fd < 0) return fail("open");
        // LOCK_NB makes a lock held elsewhere an immediate failure instead of a wait without a
        // limit.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail("lock");
        // mkdir's mode passes through the process's umask, which can strip bits from it; fchmod
        // sets exactly 0700, and does so on the descriptor, not on the name.
        if (::fchmod(fd, 0700) != 0) return fail("chmod");
        // The lock is tied to the open directory and not to its name, so it survives the rename. A
        // clean-up that sees the final name thus finds the lock already held. If the rename fails
        // the directory still bears the claim name, which is what the fail helper removes.
        if (::rename(claimPath.c_str(), path.c_str()) != 0) return fail("rename");
        // The constructor is private, which rules out make_unique. From here the object owns both
        // the descriptor and the directory.
        return std::unique_ptr<ScratchDirectory>(new ScratchDirectory(std::move(path), fd));
    }
    // A copy would remove the same directory and close the same descriptor a second time.
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory() {
        std::error_code ec;
        // The contents go before the lock is released, so a clean-up running at the same time
        // cannot take the lock halfway through. The error_code overload keeps a failed removal
        // from throwing out of the destructor; what is left behind can be collected by
        // removeAbandonedScratchDirectories.
        std::filesystem::remove_all(path_, ec);
        if (lock_ >= 0) ::close(lock_);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    ScratchDirectory(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}

    std::filesystem::path path_;
    // Open descriptor that carries the advisory lock; closing it releases the lock.
    int lock_ = -1;
};

// The part of a scratch directory's name that ties it to its cancellation track: ".aec-work-",
// the FNV-1a hash (64 bits, 16 hexadecimal digits) of the track's file name, and "-". A
// recording's track name is fixed by the recording's name, so the next render of the same
// recording finds its predecessors' directories and no other recording's.
std::string scratchDirectoryPrefix(const std::filesystem::path& cancellationURL) {
    std::uint64_t hash = 14695981039346656037ull;
    // The bytes are read as unsigned char because a signed char of 0x80 or above would be
    // sign-extended and flip the upper bits of the hash. The product wraps modulo 2^64, as the
    // hash requires. For a file named "a" the prefix is ".aec-work-af63dc4c8601ec8c-".
    for (const unsigned char c : cancellationURL.filename().string()) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    // Sixteen digits and the terminating null. The zero padding keeps the prefix at one length, so
    // one track's prefix cannot be the beginning of another's.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(".aec-work-") + hex + "-";
}

// Frames over which the cancellation ramps down before a passthrough range and up after it.
constexpr std::int64_t kPassthroughRampFrames = 160;

// The name under which a scratch directory is made and locked before it takes its own.
constexpr char scratchClaimPrefix[] = ".aec-claim-";

// A bare file name has an empty parent path, which cannot be opened as a directory, so it is
// replaced by the current directory. Creation and clean-up both go through here and so look in the
// same place.
std::filesystem::path scratchParent(const std::filesystem::path& cancellationURL) {
    return cancellationURL.parent_path().empty() ? std::filesystem::path(".")
                                                 : cancellationURL.parent_path();
}

// A random (version 4) UUID in its upper-case 36-character form.
std::expected<std::string, PlatformError> newUUIDString() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // carries on from what it has until all 16 are filled.
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PlatformError::fromErrno(errno, "getrandom"));
        }
        got += static_cast<std::size_t>(n);
    }
    // The upper four bits of byte 6 become the version and the top two bits of byte 8 the variant;
    // the other bits stay random. A byte 6 of 0xff turns into 0x4f, and a byte 8 of 0xff into
    // 0xbf.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A dash before bytes 4, 6, 8 and 10 gives the groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace

// Removes directories left by renders of the same track that died before their destructor ran. A
// directory counts as abandoned when its lock can be taken. The work is best effort: a parent that
// cannot be listed ends it quietly, and an entry that cannot be opened is passed over.
void AcousticEchoCancellationRenderer::removeAbandonedScratchDirectories(
    const std::filesystem::path& cancellationURL) {
    const std::string prefix = scratchDirectoryPrefix(cancellationURL);
    std::error_code ec;
    std::filesystem::directory_iterator it(scratchParent(cancellationURL), ec);
    if (ec) return;
    // The names are gathered before anything is removed, because deleting entries while the
    // iterator is still walking the directory leaves it unspecified what the iterator sees.
    std::vector<std::filesystem::path> abandoned;
    for (const auto& entry : it) {
        if (!entry.path().filename().string().starts_with(prefix)) continue;
        std::error_code typeError;
        // is_directory follows symbolic links, so a link to a directory would pass the first test;
        // the second one excludes it. An entry whose type cannot be read yields false and is
        // skipped.
        if (!entry.is_directory(typeError) || entry.is_symlink(typeError)) continue;
        abandoned.push_back(entry.path());
    }
    for (const auto& path : abandoned) {
        // The entry may have been replaced since it was listed, so the open refuses links and
        // non-directories again.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A directory whose lock is held belongs to a render still running.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The lock stays held during the removal and is released by the close below. A failed
            // removal is ignored, and the directory can be tried again at the next clean-up.
            std::error_code removeError;
            std::filesystem::remove_all(path, removeError);
        }
        ::close(fd);
    }
}

// ----- Adaptive rendering -----

float AcousticEchoCancellationRenderer::passthroughGain(
    std::span<const AdaptiveEchoCancellationPassthroughRange> ranges, std::int64_t frame) {
    // The result scales the cancellation: 1 applies it in full, 0 leaves the microphone as it was.
    // With a range of 1000 to 2000, frame 840 gives 1, frame 920 gives 80/160 = 0.5, frames 1000
    // to 1999 give 0, frame 2080 gives 0.5 and frame 2160 gives 1 again.
    if (ranges.empty()) return 1.0f;
    float minimum = 1.0f;
    constexpr std::int64_t kRamp = kPassthroughRampFrames;
    for (const auto& r : ranges) {
        // A negative start or an empty or reversed range makes the list unusable, so the
        // cancellation is switched off instead of being applied where it may have been meant to be
        // held back.
        if (r.startFrame < 0 || !(r.startFrame < r.endFrame)) return 0.0f;
        if (r.startFrame <= frame && frame < r.endFrame) return 0.0f;
        if (r.startFrame - kRamp <= frame && frame < r.startFrame) {
            // Where the ramps of two ranges overlap the lower gain wins, so a short gap between
            // ranges may not reach full cancellation. The divisor is the ramp length written out
            // and must change together with kPassthroughRampFrames.
            minimum = std::min(minimum, static_cast<float>(r.startFrame - frame) / 160.0f);
        } else if (r.endFrame <= frame && frame < r.endFrame + kRamp) {
            minimum = std::min(minimum, static_cast<float>(frame - r.endFrame) / 160.0f);
        }
    }
    return std::clamp(minimum, 0.0f, 1.0f);
}

// Fills the gains of consecutive frames with the values passthroughGain would give for the full
// list, but sorts out the distant ranges once per block and not once per frame.
void AcousticEchoCancellationRenderer::passthroughGains(
    std::span<const AdaptiveEchoCancellationPassthroughRange> ranges, std::int64_t startFrame,
    std::span<float> gains) {
    const auto count = static_cast<std::int64_t>(gains.size());
    // This looks at the full list before it is narrowed. A malformed range far from the block
    // would otherwise be filtered out, and the block would get a gain of 1 where passthroughGain
    // gives 0.
    const bool malformed = std::ranges::any_of(
        ranges, [](const auto& r) { return r.startFrame < 0 || !(r.startFrame < r.endFrame); });
    if (ranges.empty() || malformed) {
        std::ranges::fill(gains, ranges.empty() ? 1.0f : 0.0f);
        return;
    }
    // Only the ranges within a ramp of the frames can act on their gains.
    std::vector<AdaptiveEchoCancellationPassthroughRange> near;
    for (const auto& r : ranges) {
        // The comparisons are strict because the ramps are half-open. A range ending exactly 160
        // frames before startFrame has finished its ramp there, and one starting 160 frames after
        // the block's end has not begun its own.
        if (r.endFrame > startFrame - kPassthroughRampFrames &&
            r.startFrame < startFrame + count + kPassthroughRampFrames) {
            near.push_back(r);
        }
    }
    for (std::int64_t j = 0; j < count; ++j) {
        // An empty selection gives 1, which is right here because the malformed case has already
        // been dealt with.
        gains[static_cast<std::size_t>(j)] = passthroughGain(near, startFrame + j);
    }
}

// Writes the epoch's microphone and reference as two raw files of equal length, in which the same
// index stands for the same moment. The reference is shifted by the delay and stretched by the
// clock drift as it is read. Returns the number of frames in each file.
AcousticEchoCancellationRenderer::Result<std::int64_t>
AcousticEchoCancellationRenderer::writeAdaptiveInputs(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack, const media::MediaTimeRange& systemRange,
    const std::shared_ptr<media::AssetTrack>& microphoneTrack,
    const media::MediaTimeRange& microphoneRange, double systemDestinationStartSeconds,
    double microphoneDestinationStartSeconds, const Model& model,
    const std::filesystem::path& microphoneURL, const std::filesystem::path& referenceURL,
    std::int64_t deadlineMs, const Task& task) {
    // Epochs are kept in milliseconds, so 1500 ms gives 24000 frames at 16 kHz. The range test
    // below must come before the cast, since converting a double of 2^63 or more to a signed
    // 64-bit integer is undefined.
    const double frames = std::floor(static_cast<double>(model.epoch.endMs - model.epoch.startMs) /
                                     1000.0 * kSampleRate);
    if (!model.clockAlignment || !std::isfinite(frames) || frames < 1 || !(frames < kTwoPow63)) {
        return rendererFailure(RendererError::sampleBufferFailed);
    }
    const auto total = static_cast<std::int64_t>(frames);
    // Reference seconds that pass per microphone second: a drift of 100 PPM gives 0.9999.
    const double rate = 1.0 - model.clockAlignment->driftPPM / 1e6;
    // The delay in seconds. adaptiveSafeModel builds its bounds from the same sum, so the two must
    // change together. A baseDelaySamples of 1472 gives 1600 / 16000 = 0.1 s.
    const double lag = static_cast<double>(model.estimate.baseDelaySamples + 128) / kSampleRate;
    const double anchor = model.clockAlignment->epochStartSeconds;
    const double epochStart = static_cast<double>(model.epoch.startMs) / 1000.0;

    auto microphoneFile = createSecureRawFile(microphoneURL);
    if (!microphoneFile) return std::unexpected(microphoneFile.error());
    auto referenceFile = createSecureRawFile(referenceURL);
    if (!referenceFile) return std::unexpected(referenceFile.error());

    TrackDecoder microphoneDecoder(asset, microphoneTrack);
    TrackDecoder referenceDecoder(asset, systemTrack);
    // The epoch is processed in blocks to bound memory. The decoders live outside the loop so that
    // decodeRange can reposition an existing reader instead of opening one per block.
    for (std::int64_t k = 0; k < total;) {
        if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
        const std::int64_t n = std::min(total - k, blockFrames);
        // The time is computed anew from the frame index, so rounding errors do not add up from
        // block to block.
        const double t = epochStart + static_cast<double>(k) / kSampleRate;
        auto microphone =
            decodeRange(microphoneDecoder,
                        {microphoneRange.start + secondsTime(t - microphoneDestinationStartSeconds),
                         framesTime(n)},
                        n, deadlineMs, task);
        if (!microphone) return std::unexpected(microphone.error());
        // Output frame n - 1 falls at (n - 1) * rate in the reference, and interpolating there
        // needs the frame above it as well. With n = 16000 and rate = 0.9999 that is 15997.4,
        // rounded up to 15998, so 15999 frames are read.
        const auto referenceLength =
            static_cast<std::int64_t>(
                std::ceil(static_cast<double>(std::max<std::int64_t>(n - 1, 0)) * rate)) +
            1;
        // Maps the output time to the reference's clock: the delay is taken off, the distance from
        // the anchor is scaled by the rate, and the result is moved onto the track's own timeline.
        // With an anchor of 10 s, a lag of 0.1 s and a rate of 0.9999, t = 20.1 s reads the
        // reference at 19.999 s.
        auto reference = decodeRange(
            referenceDecoder,
            {systemRange.start +
                 secondsTime((t - anchor - lag) * rate + anchor - systemDestinationStartSeconds),
             framesTime(referenceLength)},
            referenceLength, deadlineMs, task);
        if (!reference) return std::unexpected(reference.error());
        // decodeRange returns an empty vector when the track delivered nothing in the range. Such
        // a block fails the render, because skipping it would shift what follows in one file
        // against the other.
        if (static_cast<std::int64_t>(microphone->size()) != n) {
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        // Brings the reference to the microphone's n frames, so both files grow by the same amount
        // per block.
        if (!AcousticEchoClockAlignment::resampleReferenceInPlace(*reference, n, rate, 0.0) ||
            static_cast<std::int64_t>(reference->size()) != n) {
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        if (auto ok = appendRawSamples(*microphone, *microphoneFile); !ok)
            return std::unexpected(ok.error());
        if (auto ok = appendRawSamples(*reference, *referenceFile); !ok)
            return std::unexpected(ok.error());
        k += n;
    }
    // Both files are flushed here so that a late write error surfaces before their paths are
    // handed to the worker.
    if (auto ok = microphoneFile->synchronize(); !ok) return std::unexpected(ok.error());
    if (auto ok = referenceFile->synchronize(); !ok) return std::unexpected(ok.error());
    return total;
}

namespace {

// One epoch that has passed validation and waits to be written to the track. Its paths point into
// the scratch directory and hold only while that directory lives.
struct PreparedAdaptiveCancellation {
    AcousticEchoCancellationEpochModel model;
    std::filesystem::path microphoneURL;
    // The projected signal, not the worker's raw output.
    std::filesystem::path processedURL;
    // Position on the cancellation track, whereas the passthrough ranges in the validation are
    // used with frames counted from the epoch's own start.
    std::int64_t outputStartFrame = 0;
    std::int64_t frameCount = 0;
    AdaptiveEchoCancellationValidation validation;
};

}  // namespace

// Works in two passes. The first prepares, processes and validates the epochs in order of time;
// the second writes the differences into one track with silence between them. An epoch that fails
// ends the whole render, so no track is written from a partial set.
AcousticEchoCancellationRenderer::Result<std::vector<AcousticEchoCancellationEpochModel>>
AcousticEchoCancellationRenderer::renderAdaptiveCancellation(
    const std::shared_ptr<media::Asset>& asset,
    const std::shared_ptr<media::AssetTrack>& systemTrack,
    const std::shared_ptr<media::AssetTrack>& microphoneTrack, double systemDestinationStartSeconds,
    double microphoneDestinationStartSeconds, const std::vector<Model>& models,
    const std::filesystem::path& output, const Logger& logger, std::int64_t deadlineMs,
    const Task& task, const std::optional<std::filesystem::path>& workerExecutable) {
    if (models.empty() || std::ranges::any_of(models, [](const Model& m) {
            return m.processingMode != Mode::adaptiveNeural || !m.clockAlignment;
        })) {
        return rendererFailure(RendererError::sampleBufferFailed);
    }
    const auto uuid = newUUIDString();
    if (!uuid) return std::unexpected(uuid.error());
    // Both names share one UUID and one parent. The common parent matters because rename works
    // only within a file system.
    const auto made =
        ScratchDirectory::create(scratchParent(output) / (scratchClaimPrefix + *uuid),
                                 scratchParent(output) / (scratchDirectoryPrefix(output) + *uuid));
    if (!made) return std::unexpected(made.error());
    // The object stays owned by the result above until the function returns, so the raw files are
    // removed on the error paths too.
    const ScratchDirectory& scratch = **made;

    const auto systemRange = systemTrack->loadTimeRange();
    if (!systemRange) return std::unexpected(systemRange.error());
    const auto microphoneRange = microphoneTrack->loadTimeRange();
    if (!microphoneRange) return std::unexpected(microphoneRange.error());

    std::vector<Model> sorted = models;
    // The overlap check and the advancing cursor of the second pass both depend on epochs being in
    // order of their start.
    std::ranges::stable_sort(
        sorted, [](const Model& a, const Model& b) { return a.epoch.startMs < b.epoch.startMs; });
    std::vector<PreparedAdaptiveCancellation> prepared;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (auto ok = task.checkCancellation(); !ok) return std::unexpected(ok.error());
        // Trims the epoch to the part for which the delayed reference exists. From here on the
        // trimmed copy is used, for the frame count, the position and the returned model alike.
        const auto safe = adaptiveSafeModel(sorted[i], systemDestinationStartSeconds);
        if (!safe) return std::unexpected(makeWorkerError(WorkerError::validationFailed));
        const auto index = std::to_string(i);
        const auto microphoneURL = scratch.path() / ("mic-" + index + ".f32");
        const auto referenceURL = scratch.path() / ("ref-" + index + ".f32");
        const auto workerURL = scratch.path() / ("out-" + index + ".f32");
        const auto projectedURL = scratch.path() / ("projected-" + index + ".f32");
        if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
        const auto frames =
            writeAdaptiveInputs(asset, systemTrack, *systemRange, microphoneTrack, *microphoneRange,
                                systemDestinationStartSeconds, microphoneDestinationStartSeconds,
                                *safe, microphoneURL, referenceURL, deadlineMs, task);
        if (!frames) return std::unexpected(frames.error());
        if (auto ok = AdaptiveEchoCancellationWorker::process(microphoneURL, referenceURL,
                                                              workerURL, *frames, deadlineMs,
                                                              workerExecutable, task);
            !ok) {
            return std::unexpected(ok.error());
        }
        auto validation = AdaptiveEchoCancellationWorker::projectAndValidate(
            microphoneURL, referenceURL, workerURL, projectedURL, *frames, sampleRate, 1200,
            deadlineMs, task);
        if (!validation) return std::unexpected(validation.error());
        // The track begins where the system audio begins, so the epoch's start is taken relative
        // to that. An epoch at 12500 ms with system audio from 2 s starts at 10.5 * 16000 = frame
        // 168000. A negative result has no place on the track and fails below.
        const double startFrame = roundHalfAway(
            (static_cast<double>(safe->epoch.startMs) / 1000.0 - systemDestinationStartSeconds) *
            kSampleRate);
        if (!std::isfinite(startFrame) || startFrame < 0 || !(startFrame < kTwoPow63)) {
            return rendererFailure(RendererError::sampleBufferFailed);
        }
        const auto& v = *validation;
        // The fields are filled by position, so this list must follow the order of the struct's
        // members.
        prepared.push_back({*safe, microphoneURL, projectedURL,
                            static_cast<std::int64_t>(startFrame), *frames, v});
        logger("echo-cancel: adaptive-validation candidateReduction=" +
               std::to_string(v.echoReductionPasses) + "of" +
               std::to_string(v.activeReferenceWindows) +
               " doubleTalkProofs=" + std::to_string(v.doubleTalkProofs) +
               " doubleTalkCandidates=" + std::to_string(v.doubleTalkCandidates) +
               " doubleTalkUnsafe=" + std::to_string(v.doubleTalkUnsafeWindows) +
               " passthrough=" + std::to_string(v.passthroughRanges.size()) + " coverage=" +
               std::to_string(v.coverageWindows) + " nearEnd=" + std::to_string(v.nearEndPasses) +
               "of" + std::to_string(v.nearEndWindows));
        // The reference has served its purpose once validation is done, and dropping it here
        // limits disk use over many epochs. The microphone and projected files are read again in
        // the second pass. A failed removal does no harm, as the directory is cleared at the end.
        std::error_code ec;
        std::filesystem::remove(referenceURL, ec);
    }
    // Epochs may touch but not overlap: after one of 16000 frames from frame 0, the next may start
    // at 16000 but not at 15999. The track is written strictly forwards and cannot hold two values
    // for one frame.
    for (std::size_t i = 1; i < prepared.size(); ++i) {
        if (prepared[i].outputStartFrame <
            prepared[i - 1].outputStartFrame + prepared[i - 1].frameCount) {
            return std::unexpected(makeWorkerError(WorkerError::validationFailed));
        }
    }

    auto track = openTrackWriter(output, deadlineMs, task);
    if (!track) return std::unexpected(track.error());
    std::int64_t cursor = 0;
    std::vector<float> block;
    std::vector<float> gains;
    for (const auto& p : prepared) {
        // Fills the gap since the previous epoch and moves the cursor to this epoch's start;
        // before the first epoch the gap runs from frame 0.
        if (auto ok = appendSilence(*track, cursor, p.outputStartFrame, WaitRule::adaptive,
                                    deadlineMs, task);
            !ok) {
            return std::unexpected(ok.error());
        }
        for (std::int64_t k = 0; k < p.frameCount;) {
            if (auto ok = task.checkDeadline(deadlineMs); !ok) return std::unexpected(ok.error());
            const std::int64_t n = std::min(p.frameCount - k, blockFrames);
            auto microphone = AdaptiveEchoCancellationWorker::readSamples(p.microphoneURL, k, n);
            if (!microphone) return std::unexpected(microphone.error());
            auto projected = AdaptiveEchoCancellationWorker::readSamples(p.processedURL, k, n);
            if (!projected) return std::unexpected(projected.error());
            if (static_cast<std::int64_t>(microphone->size()) != n ||
                static_cast<std::int64_t>(projected->size()) != n) {
                return rendererFailure(RendererError::sampleBufferFailed);
            }
            block.resize(static_cast<std::size_t>(n));
            gains.resize(static_cast<std::size_t>(n));
            // k counts from the epoch's start, as the ranges do. Adding outputStartFrame here
            // would move the ramps.
            passthroughGains(p.validation.passthroughRanges, k, gains);
            const float* m = microphone->data();
            const float* q = projected->data();
            // The track holds the change to the microphone, not the cleaned signal, so microphone
            // plus track gives the projected signal where the gain is 1. With m = 0.5 and q = 0.2
            // the value is -0.3; at a gain of 0.5 it is -0.15 and the sum is 0.35.
            for (std::size_t j = 0; j < block.size(); ++j) block[j] = (q[j] - m[j]) * gains[j];
            if (auto ok = appendBlock(*track, block, p.outputStartFrame + k, WaitRule::adaptive,
                                      deadlineMs, task);
                !ok) {
                return std::unexpected(ok.error());
            }
            k += n;
        }
        // appendSilence moves the cursor over silence alone, so the epoch's own frames are added
        // here.
        cursor = p.outputStartFrame + p.frameCount;
    }

    // The input is closed before the writer finishes, and the writer's status is then polled until
    // it leaves the writing state.
    track->input->markAsFinished();
    track->writer->finishWriting();
    for (;;) {
        const auto status = track->writer->status();
        const bool cancelled = task.isCancelled();
        if (status == media::CAFWriterStatus::writing) {
            if (cancelled) {
                // The writer is still at work here, so it is told to stop before the function
                // returns with the error.
                track->writer->cancelWriting();
                return std::unexpected(makeCancellationError());
            }
            if (!(task.nowMs() < deadlineMs)) {
                track->writer->cancelWriting();
                return std::unexpected(makeWorkerError(WorkerError::timedOut));
            }
            if (!task.sleep(std::chrono::milliseconds(25))) {
                return std::unexpected(makeCancellationError());
            }
            continue;
        }
        // Cancellation and the deadline still count once writing has ended: a track completed too
        // late is reported as a failure, not as a success.
        if (cancelled) return std::unexpected(makeCancellationError());
        if (!(task.nowMs() < deadlineMs)) {
            return std::unexpected(makeWorkerError(WorkerError::timedOut));
        }
        if (status != media::CAFWriterStatus::completed) {
            // The writer's own error says more than the general one, which serves when there is
            // none.
            if (auto e = track->writer->error()) return std::unexpected(*e);
            return rendererFailure(RendererError::writerFailed);
        }
        break;
    }
    // Leaves the recording's track readable and writable by its owner alone, whatever mode the
    // writer created it with.
    if (::chmod(output.c_str(), 0600) != 0) {
        return std::unexpected(PlatformError::fromErrno(errno, "chmod " + output.string()));
    }
    std::vector<Model> rendered;
    // The returned models carry the trimmed epochs and are in order of start, so they need not
    // match the caller's list by index.
    for (const auto& p : prepared) rendered.push_back(p.model);
    return rendered;
}

}  // namespace zelvar::audio
