// AcousticEchoCancellationRenderer: the offline echo cancellation's renderer. Asked by the
// mixdown for a cancellation track of a two-track recording, it validates the recording's
// echo-cancellation epochs, checks the scratch space, selects one echo-path model per epoch
// (probe windows, clock models, FIR fits with a held-out test), and renders the track either
// linearly (the reference through each epoch's FIR, inverted) or through the neural worker
// (raw files in a private scratch directory, the worker, projection and validation). The track
// is a CAF file of 32-bit float mono PCM at 16 kHz on the recording's output timeline, which the
// mixdown adds to the microphone over each epoch.
//
// `render` never fails its caller: it returns the track and the per-epoch models, or nothing
// after logging why ("echo-cancel: " lines) and removing any partial file. One deadline, 45 s
// after the render starts on the continuous clock, and the caller's stop token bound the whole
// render, worker runs included. Everything runs on the calling thread.
//
// The mixdown holds the renderer through the virtual `render`; tests may hand in a double.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ZelvarAudioSupport/AcousticEchoCancellation.h"
#include "ZelvarAudioSupport/AcousticEchoClockAlignment.h"
#include "ZelvarAudioSupport/AdaptiveEchoCancellationWorker.h"
#include "ZelvarAudioSupport/EchoCancellationEpoch.h"
#include "zelvar/platform/clock.h"
#include "zelvar/platform/error.h"
#include "zelvar/platform/media/asset.h"
#include "zelvar/platform/media/caf_file.h"

namespace zelvar::audio {

// The echo-path model of one epoch.
struct AcousticEchoCancellationEpochModel {
    enum class ProcessingMode { linearFIR, adaptiveNeural };

    // The span of the output timeline the cancellation applies to.
    EchoCancellationEpoch epoch;
    // The analysed span the model was made from; identifies the model.
    EchoCancellationEpoch routeEpoch;
    AcousticEchoCancellationEstimate estimate;
    // Absent for a linear model.
    std::optional<AcousticEchoClockModel> clockAlignment;
    ProcessingMode processingMode = ProcessingMode::linearFIR;

    bool operator==(const AcousticEchoCancellationEpochModel&) const = default;
};

struct AcousticEchoCancellationRenderResult {
    // The written cancellation track; its first audio track holds the cancellation signal.
    std::filesystem::path cancellationURL;
    // One model per processed epoch.
    std::vector<AcousticEchoCancellationEpochModel> models;

    bool operator==(const AcousticEchoCancellationRenderResult&) const = default;
};

// The renderer's own failures; as an error, its code is the case's position.
enum class RendererError {
    cannotAddReaderOutput,
    cannotAddWriterInput,
    readerFailed,
    // A writer or a raw scratch file failed without an error of its own.
    writerFailed,
    writerBackpressureTimedOut,
    // No format description or sample buffer, an epoch whose geometry fails a check, no output
    // frames, a bad frame budget or position, or a failed resampling.
    sampleBufferFailed,
};

inline constexpr const char* kRendererErrorDomain = "ZelvarAudioSupport.RendererError";
platform::PlatformError makeRendererError(RendererError error);
bool isRendererError(const platform::PlatformError& error, RendererError which);

// A raw float scratch file open for writing; closed when destroyed.
class RawSampleFile {
public:
    RawSampleFile() = default;
    explicit RawSampleFile(int fd) : fd_(fd) {}
    RawSampleFile(RawSampleFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RawSampleFile& operator=(RawSampleFile&& other) noexcept;
    RawSampleFile(const RawSampleFile&) = delete;
    RawSampleFile& operator=(const RawSampleFile&) = delete;
    ~RawSampleFile();

    int fd() const { return fd_; }
    // Flushes the file's data to storage.
    std::expected<void, platform::PlatformError> synchronize() const;

private:
    int fd_ = -1;
};

class AcousticEchoCancellationRenderer {
public:
    using Logger = std::function<void(const std::string&)>;
    using Model = AcousticEchoCancellationEpochModel;
    using Mode = AcousticEchoCancellationEpochModel::ProcessingMode;
    using Reason = AcousticEchoCancellationRejectionReason;
    using Task = AcousticEchoCancellationTask;
    template <typename T>
    using Result = std::expected<T, platform::PlatformError>;

    static constexpr std::int64_t sampleRate = 16000;
    // Taps per linear echo-path filter.
    static constexpr std::int64_t firLength = 512;
    // Limits of a linear filter's tap norm.
    static constexpr float minimumFilterNorm = 0.001f;
    static constexpr float maximumFilterNorm = 0.35f;
    static constexpr std::int64_t renderDeadlineMs = 45000;
    // Audio moves through writers and scratch files in blocks of at most 10 s.
    static constexpr std::int64_t blockFrames = 160000;
    static constexpr std::int64_t scratchBytesPerSecond = 256000;
    static constexpr std::int64_t scratchFloorBytes = 67108864;
    static constexpr std::int64_t scratchReserveBytes = 67108864;
    static constexpr std::int64_t maximumProbeWindows = 8;
    static constexpr double probeWindowSeconds = 6.0;

    virtual ~AcousticEchoCancellationRenderer() = default;

    // Renders the cancellation track of `asset` (the two-track recording) to `cancellationURL`.
    // `systemTrack` and `microphoneTrack` are the recording's tracks 0 and 1; the destination
    // starts say where each lies in the mixdown's timeline, in seconds (NaN when unknown);
    // `eligibleEpochs` are the recording's epochs as recorded (the renderer filters them). Lines
    // go to `logger`, from the calling thread. Runs on the calling thread, never throws, and
    // honours `stop` (a stopped render fails like any other: file removed, nothing returned).
    virtual std::optional<AcousticEchoCancellationRenderResult> render(
        const std::shared_ptr<platform::media::Asset>& asset,
        const std::shared_ptr<platform::media::AssetTrack>& systemTrack,
        const std::shared_ptr<platform::media::AssetTrack>& microphoneTrack,
        double systemDestinationStartSeconds, double microphoneDestinationStartSeconds,
        const std::vector<EchoCancellationEpoch>& eligibleEpochs,
        const std::filesystem::path& cancellationURL, const Logger& logger, std::stop_token stop);

    // What the render reads its time from; the continuous clock of this platform by default.
    const platform::Clock* clock = &platform::RealClock::instance();
    // Free bytes for important use on the volume holding a directory; none when unknown. The
    // file system's free-block count for unprivileged users by default.
    std::function<std::optional<std::int64_t>(const std::filesystem::path&)> availableCapacity;
    // The worker program; none runs the one beside this process's executable.
    std::optional<std::filesystem::path> workerExecutable;

    // ----- Scratch space -----

    // Whether the volume of `cancellationURL` has room for the render's scratch files; logs the
    // reason when not.
    bool hasScratchCapacity(const std::shared_ptr<platform::media::Asset>& asset,
                            const std::shared_ptr<platform::media::AssetTrack>& systemTrack,
                            const std::filesystem::path& cancellationURL,
                            const Logger& logger) const;
    // ⌈duration × 256000⌉ + max(2 × source bytes, 64 MiB) + 64 MiB; none for inputs outside
    // their bounds or a sum beyond the signed 64-bit range.
    static std::optional<std::int64_t> requiredScratchBytes(double durationSeconds,
                                                            std::int64_t sourceBytes);

    // ----- Shared helpers -----

    // The output settings of every decode and of the track writer: linear PCM, 16 kHz, mono,
    // 32-bit little-endian float, interleaved.
    static const platform::media::LinearPCMSettings& linearPCMSettings();
    // The source format hint of the track writer and the description of its sample buffers.
    static const platform::media::FormatDescription& trackFormatDescription();

    // Mono 32-bit float samples at 16 kHz of `track` over `timeRange`: at most
    // min(maximumFrames, ⌈duration × 16000⌉) of them, zeros where no audio was delivered, empty
    // when no audio at all lies in the range. Channels are averaged; other rates are resampled.
    static Result<std::vector<float>> decodeRange(
        const std::shared_ptr<platform::media::Asset>& asset,
        const std::shared_ptr<platform::media::AssetTrack>& track,
        const platform::media::MediaTimeRange& timeRange, std::int64_t maximumFrames,
        std::optional<std::int64_t> deadlineMs, const Task& task);

    // The reader of one track kept open across a render's consecutive decodes of it: each
    // range is then read after a seek in the opened file instead of a new opening (which reads
    // the file's whole index), with the samples a new reader gives. A reader that cannot be
    // pointed at another range is replaced by a new one, as is one after a failed decode.
    class TrackDecoder {
    public:
        TrackDecoder(std::shared_ptr<platform::media::Asset> asset,
                     std::shared_ptr<platform::media::AssetTrack> track);
        ~TrackDecoder();
        TrackDecoder(const TrackDecoder&) = delete;
        TrackDecoder& operator=(const TrackDecoder&) = delete;

    private:
        friend class AcousticEchoCancellationRenderer;
        std::shared_ptr<platform::media::Asset> asset_;
        std::shared_ptr<platform::media::AssetTrack> track_;
        std::unique_ptr<platform::media::AssetReader> reader_;
    };
    // decodeRange through the track's kept reader.
    static Result<std::vector<float>> decodeRange(TrackDecoder& decoder,
                                                  const platform::media::MediaTimeRange& timeRange,
                                                  std::int64_t maximumFrames,
                                                  std::optional<std::int64_t> deadlineMs,
                                                  const Task& task);

    // A sample buffer of the samples at that presentation time, one frame lasting 1/16000 s;
    // none for an empty array or a description that is not 32-bit float mono.
    static std::optional<platform::media::SampleBuffer> makeSampleBuffer(
        std::span<const float> samples, const platform::media::MediaTime& presentationTimeStamp,
        const platform::media::FormatDescription& formatDescription);

    // Creates an empty owner-only (0600) file and opens it for writing.
    static Result<RawSampleFile> createSecureRawFile(const std::filesystem::path& at);
    static Result<void> appendRawSamples(std::span<const float> samples, const RawSampleFile& to);

    // The number of output frames k whose source position k × r stays at or before the last of
    // `epochFrameCount` source frames; 0 for inputs out of range.
    static std::int64_t affineReferenceSafeOutputFrameCount(std::int64_t epochFrameCount,
                                                            double sourceFramesPerOutputFrame);
    // [⌈start × 1000⌉, ⌊end × 1000⌋) ms, when the inputs are sane and the span is not empty.
    static std::optional<EchoCancellationEpoch> clippedEpoch(double startSeconds,
                                                             double endSeconds);
    // The model with its epoch narrowed to where the delayed, clock-scaled reference stays
    // inside its route epoch, as an adaptive model; none without a clock model or usable span.
    static std::optional<Model> adaptiveSafeModel(const Model& model,
                                                  double systemDestinationStartSeconds);
    // "lt10", "lt50", "lt250", "lt1000", "lt5000" or "gte5000" (milliseconds).
    static std::string_view durationBucket(std::chrono::duration<double, std::milli> duration);

    // ----- Model selection -----

    // The estimate of one epoch at 16 kHz.
    // Without a clock model (the linear backend): a seed without a hint and 512 taps fitted at
    // its base delay, refused when the taps' norm is not finite, below 0.001 or above 0.35.
    // With one (the adaptive backend): a seed around the model's lag at the epoch's start, with
    // no taps and an echo gain of 0.
    static std::expected<AcousticEchoCancellationEstimate, AcousticEchoCancellationRejectionReason>
    estimateResultForBackend(std::span<const float> system, std::span<const float> microphone,
                             const std::optional<AcousticEchoClockModel>& clockAlignment);

    // The epochs cut to where both tracks exist, in whole milliseconds.
    static std::vector<AcousticEchoCancellationAnalysisInterval> analysisIntervals(
        const std::vector<EchoCancellationEpoch>& epochs, double systemDestinationStartSeconds,
        double systemDurationSeconds, double microphoneDestinationStartSeconds,
        double microphoneDurationSeconds);
    // Up to `maximumCount` probe windows spread over the intervals, by start on the system track.
    static std::vector<AcousticEchoCancellationCandidate> probeCandidates(
        const std::vector<AcousticEchoCancellationAnalysisInterval>& intervals,
        std::int64_t maximumCount, double durationSeconds);
    // The longer stretch beside a probe window (at most 38 s), where the FIR is fitted.
    static std::optional<AcousticEchoCancellationCandidate> fullFitCandidate(
        const AcousticEchoCancellationCandidate& candidate);
    static std::pair<std::int64_t, std::int64_t> fitWindowIdentity(double startSeconds,
                                                                   double endSeconds);
    struct SignalPair {
        std::vector<float> system;
        std::vector<float> microphone;
    };
    // Both tracks over a candidate window, the reference resampled by the clock model's drift.
    static Result<SignalPair> decodePair(
        const std::shared_ptr<platform::media::Asset>& asset,
        const std::shared_ptr<platform::media::AssetTrack>& systemTrack,
        const platform::media::MediaTime& systemTrackStart,
        const std::shared_ptr<platform::media::AssetTrack>& microphoneTrack,
        const platform::media::MediaTime& microphoneTrackStart,
        const AcousticEchoCancellationCandidate& candidate, std::int64_t maximumFrames,
        const std::optional<AcousticEchoClockModel>& clockAlignment, std::int64_t deadlineMs,
        const Task& task);
    // decodePair through the tracks' kept readers.
    static Result<SignalPair> decodePair(
        TrackDecoder& systemDecoder, const platform::media::MediaTime& systemTrackStart,
        TrackDecoder& microphoneDecoder, const platform::media::MediaTime& microphoneTrackStart,
        const AcousticEchoCancellationCandidate& candidate, std::int64_t maximumFrames,
        const std::optional<AcousticEchoClockModel>& clockAlignment, std::int64_t deadlineMs,
        const Task& task);
    static std::optional<Model> fallbackAdaptiveModel(
        const EchoCancellationEpoch& epoch, const AcousticEchoCancellationEstimate& estimate,
        Reason trigger);
    static Reason preferredReason(Reason a, Reason b);

    struct Selection {
        // Made models, in the order made; empty when none resulted.
        std::vector<Model> models;
        // Why no model resulted.
        Reason bestReason = Reason::noEligibleWindow;
        // False when no epoch overlapped both tracks (nothing was probed or logged).
        bool hadIntervals = false;
    };
    // Selects the models of the epochs; logs the model and selection lines.
    static Result<Selection> selectModels(
        const std::shared_ptr<platform::media::Asset>& asset,
        const std::shared_ptr<platform::media::AssetTrack>& systemTrack,
        const platform::media::MediaTimeRange& systemRange,
        const std::shared_ptr<platform::media::AssetTrack>& microphoneTrack,
        const platform::media::MediaTimeRange& microphoneRange,
        double systemDestinationStartSeconds, double microphoneDestinationStartSeconds,
        const std::vector<EchoCancellationEpoch>& epochs, const Logger& logger,
        std::int64_t deadlineMs, const Task& task);

    // ----- Rendering -----

    // The render's steps after the selection: refuses overlapping models and a mix of backends,
    // renders with the models' backend, logs the timing line; on failure removes the track and
    // logs the error.
    std::optional<AcousticEchoCancellationRenderResult> renderModels(
        const std::shared_ptr<platform::media::Asset>& asset,
        const std::shared_ptr<platform::media::AssetTrack>& systemTrack,
        const std::shared_ptr<platform::media::AssetTrack>& microphoneTrack,
        double systemDestinationStartSeconds, double microphoneDestinationStartSeconds,
        std::vector<Model> models, const std::filesystem::path& cancellationURL,
        const Logger& logger, std::int64_t deadlineMs, const Task& task) const;

    // The linear backend: per epoch the reference, resampled and filtered by the epoch's FIR,
    // inverted; silence before and between epochs.
    static Result<void> renderInvertedReference(
        const std::shared_ptr<platform::media::Asset>& asset,
        const std::shared_ptr<platform::media::AssetTrack>& systemTrack,
        double systemDestinationStartSeconds, const std::vector<Model>& models,
        const std::filesystem::path& output, std::int64_t deadlineMs, const Task& task);

    // The adaptive backend: per epoch the worker in a scratch directory beside `output` (named
    // as removeAbandonedScratchDirectories says), the projection and the validation; then the
    // track of (projected − microphone) with the passthrough ranges muted. Returns the rendered
    // (clipped) models in start order.
    static Result<std::vector<Model>> renderAdaptiveCancellation(
        const std::shared_ptr<platform::media::Asset>& asset,
        const std::shared_ptr<platform::media::AssetTrack>& systemTrack,
        const std::shared_ptr<platform::media::AssetTrack>& microphoneTrack,
        double systemDestinationStartSeconds, double microphoneDestinationStartSeconds,
        const std::vector<Model>& models, const std::filesystem::path& output, const Logger& logger,
        std::int64_t deadlineMs, const Task& task,
        const std::optional<std::filesystem::path>& workerExecutable = std::nullopt);

    // Removes the scratch directories that adaptive renders of `cancellationURL` left behind
    // when their process was killed: the directories beside it whose names tie them to that
    // track (".aec-work-", a hash of the track's file name, "-", a UUID) and that no running
    // render holds. Nothing else is touched: not another track's directories, not a directory
    // in use, not a symbolic link. Errors are ignored.
    static void removeAbandonedScratchDirectories(const std::filesystem::path& cancellationURL);
    // Called with the path of each new scratch directory right after it is made, before it is
    // locked and named; for tests that act in that moment.
    static inline std::function<void(const std::filesystem::path&)> scratchDirectoryMadeForTesting;

    // Writes the epoch's microphone and aligned reference raw files; returns their frame count.
    static Result<std::int64_t> writeAdaptiveInputs(
        const std::shared_ptr<platform::media::Asset>& asset,
        const std::shared_ptr<platform::media::AssetTrack>& systemTrack,
        const platform::media::MediaTimeRange& systemRange,
        const std::shared_ptr<platform::media::AssetTrack>& microphoneTrack,
        const platform::media::MediaTimeRange& microphoneRange,
        double systemDestinationStartSeconds, double microphoneDestinationStartSeconds,
        const Model& model, const std::filesystem::path& microphoneURL,
        const std::filesystem::path& referenceURL, std::int64_t deadlineMs, const Task& task);

    // The gain of the cancellation at epoch frame f: 0 inside a passthrough range (and
    // everywhere when a range is malformed), ramping over 160 frames on either side.
    static float passthroughGain(std::span<const AdaptiveEchoCancellationPassthroughRange> ranges,
                                 std::int64_t frame);
    // passthroughGain of the frames from `startFrame` on, one per element of `gains`, at a cost
    // that the ranges far from those frames do not add to.
    static void passthroughGains(std::span<const AdaptiveEchoCancellationPassthroughRange> ranges,
                                 std::int64_t startFrame, std::span<float> gains);
};

}  // namespace zelvar::audio
