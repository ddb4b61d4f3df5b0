/*
 * Folds the audio tracks of one recording into a single mixed track and puts the result in the
 * recording's place. Each call builds a MixdownRun whose stages call one another in a chain: load
 * and select tracks, settle the timeline, compose, perhaps add an echo-cancellation track, export
 * a candidate, validate and publish. A stage leaves its findings in members that later stages
 * read, so the order is fixed. A candidate already on disk bypasses the render and the export, but
 * is still checked against the timeline composed in this run.
 */
#include "ZelvarAudioSupport/AudioMixdown.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <stop_token>
#include <system_error>

#include "ZelvarAudioSupport/AtomicMixdownPublication.h"
#include "ZelvarAudioSupport/AudioMixdownExport.h"
#include "ZelvarAudioSupport/AudioMixdownPolicies.h"
#include "ZelvarAudioSupport/M4AValidation.h"
#include "ZelvarAudioSupport/WriterRewriteLeftovers.h"
#include "zelvar/platform/real_dispatcher.h"

namespace zelvar::audio::AudioMixdown {

namespace fs = std::filesystem;
namespace media = platform::media;
using media::MediaTime;
using media::MediaTimeRange;

namespace {

constexpr const char* cancelledCode = "mixdown-cancelled";
// Carried by a recording whose tracks cannot be read at all: the code the validator gives the
// same file.
constexpr const char* unreadableSourceCode = "m4a-container-unreadable";
constexpr std::int32_t cancellationTimescale = 16000;
// Upper limit for the fade at each end of a cancellation piece; a piece shorter than 20 ms fades
// over half its length instead.
constexpr double maximumBoundaryFadeSeconds = 0.010;
// Used here only to print the limit in the timeline rejection line; the decision itself comes from
// timelineDecision.
constexpr double maximumTimelineTailSeconds = 5.0;

// The buffer bounds the text: a huge finite value is cut to 63 characters instead of overrunning
// it.
std::string threeDecimals(double value) {
    if (!std::isfinite(value)) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Folds infinities into NaN, so later code has a single "unknown" value to recognise.
double finiteOrNaN(double value) {
    return std::isfinite(value) ? value : std::numeric_limits<double>::quiet_NaN();
}

// Uses the overload that does not throw, so a path that cannot be examined counts as absent.
bool fileExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

using SourceValidation = std::expected<M4AValidationResult, M4AValidationError>;

// The exact media times in timeRange are used for composing, while info holds the same times in
// seconds for selection, logging and the result.
struct LoadedTrack {
    std::shared_ptr<media::AssetTrack> track;
    MediaTimeRange timeRange;
    AudioMixdownTrackInfo info;
};

// One run of the mixdown: the stages share their state through members.
class MixdownRun {
public:
    // The epochs, source plan, logger and services are kept as references, so the caller's objects
    // must outlive the run. The path and the stop token are the run's own copies.
    MixdownRun(const fs::path& output, const std::vector<EchoCancellationEpoch>& epochs,
               std::optional<double> expectedCaptureDurationSeconds, double preservedSparseSeconds,
               const std::optional<AudioMixdownSourcePlan>& sourcePlan,
               FinalizationCommitFence* commitFence, const Logger& logger, std::stop_token stop,
               const AudioMixdownServices& services)
        : output_(output),
          epochs_(epochs),
          expectedCaptureDurationSeconds_(expectedCaptureDurationSeconds),
          preservedSparseSeconds_(preservedSparseSeconds),
          sourcePlan_(sourcePlan),
          commitFence_(commitFence),
          logger_(logger),
          stop_(std::move(stop)),
          services_(services) {}

    // Both clean-ups come before any loading, so they can only meet leftovers of earlier runs and
    // not files this run has made.
    AudioMixdownResult run() {
        // Raw audio of an earlier render of this recording whose process was killed.
        AcousticEchoCancellationRenderer::removeAbandonedScratchDirectories(
            sideFile(output_, cancellationSuffix));
        // The copy a writer killed while rewriting this recording left beside it.
        WriterRewriteLeftovers::removeAbandoned(output_);
        AudioMixdownResult result = loadSources();
        // From the moment the side files are named, no exit leaves a cancellation track behind.
        if (sideFilesNamed_) {
            // Removal is best effort: a file that was never created, or that cannot be deleted,
            // does not alter the result.
            std::error_code ignored;
            fs::remove(cancellationURL_, ignored);
        }
        return result;
    }

private:
    void log(const std::string& line) const {
        if (logger_) logger_(line);
    }
    bool cancelled() const { return stop_.stop_requested(); }

    // Serves the recording and the cancellation file alike; both callers test for a null asset.
    std::shared_ptr<media::Asset> open(const fs::path& path) const {
        if (services_.openAsset) return services_.openAsset(path);
        return media::openAudioAsset(path.string());
    }

    // Lets validation read files through the same replacement opener as the mixdown; without one,
    // an empty opener is handed on.
    M4AValidation::AssetOpener validationOpener() const {
        if (!services_.openAsset) return {};
        return services_.openAsset;
    }

    // Builds the result from whatever has been loaded so far. If the second of two tracks fails to
    // load, trackCount is 2 but sourceTracks lists one. An absent code covers both "nothing to do"
    // and failures that have no code of their own; validateAndPublish alone sets didMix.
    AudioMixdownResult exit(std::optional<std::string> code) const {
        AudioMixdownResult r;
        r.trackCount = trackCount_;
        for (const auto& t : loaded_) r.sourceTracks.push_back(t.info);
        r.failureCode = std::move(code);
        return r;
    }

    // --- Entry and source loading -----------------------------------------------------------

    AudioMixdownResult loadSources() {
        if (cancelled()) return exit(cancelledCode);
        asset_ = open(output_);
        // A null asset is turned into an ordinary load error, so one branch below deals with both
        // cases.
        auto tracks =
            asset_ ? asset_->loadAudioTracks()
                   : std::expected<std::vector<std::shared_ptr<media::AssetTrack>>,
                                   platform::PlatformError>(std::unexpected(platform::PlatformError(
                         platform::domains::kAVFoundation, -1, "no asset")));
        if (!tracks) {
            log("mixdown: cannot load audio tracks: " + tracks.error().description);
            return exit(unreadableSourceCode);
        }
        // Set before the tracks are examined, so later exits report how many the file has even if
        // some cannot be read.
        trackCount_ = static_cast<std::int64_t>(tracks->size());
        if (cancelled()) return exit(cancelledCode);

        for (std::size_t i = 0; i < tracks->size(); ++i) {
            const auto& track = (*tracks)[i];
            const auto range = track->loadTimeRange();
            // One unreadable track ends the whole run; mixing the others would silently lose a
            // source.
            if (!range) {
                log("mixdown: cannot load track timeRange: " + range.error().description);
                return exit(unreadableSourceCode);
            }
            const AudioTrackFormat format = audioFormat(track);
            AudioMixdownTrackInfo info;
            info.index = static_cast<std::int64_t>(i);
            info.trackID = track->trackID();
            info.startSeconds = finiteOrNaN(range->start.seconds());
            info.durationSeconds = finiteOrNaN(range->duration.seconds());
            info.sampleRate = format.sampleRate;
            info.channels = format.channels;
            // Appended in file order, so a position in loaded_ equals the track's index; selected_
            // and the echo-cancellation code depend on that.
            loaded_.push_back(LoadedTrack{track, *range, info});

            std::string rate = "unknown";
            // The rate is optional and may be non-finite; both cases are logged as "unknown".
            if (info.sampleRate && std::isfinite(*info.sampleRate)) {
                char text[64];
                std::snprintf(text, sizeof text, "%.0f", *info.sampleRate);
                rate = text;
            }
            log("mixdown: source track " + std::to_string(info.index) + " id=" +
                std::to_string(info.trackID) + " start=" + threeDecimals(info.startSeconds) +
                "s duration=" + threeDecimals(info.durationSeconds) + "s sr=" + rate +
                " ch=" + (info.channels ? std::to_string(*info.channels) : "unknown"));
        }
        if (cancelled()) return exit(cancelledCode);

        // Durations are passed in track order, with NaN for a track whose length is not finite, so
        // the returned indices can be used directly on loaded_.
        std::vector<double> durations;
        for (const auto& t : loaded_) durations.push_back(t.info.durationSeconds);
        const AudioMixdownSourceSelection selection = sourceSelection(durations, sourcePlan_);
        if (selection.kind == AudioMixdownSourceSelection::Kind::rejected) {
            std::string declared = "unknown";
            std::string proven = "unknown";
            // These counts serve only the log line. A plan with a microphone entry but audio from
            // the system source alone gives declared=2 proven=1.
            if (sourcePlan_) {
                declared = sourcePlan_->microphone ? "2" : "1";
                int n = sourcePlan_->system.hasAudio() ? 1 : 0;
                if (sourcePlan_->microphone && sourcePlan_->microphone->hasAudio()) ++n;
                proven = std::to_string(n);
            }
            log("mixdown: source plan rejected code=" + selection.code + " tracks=" +
                std::to_string(trackCount_) + " declared=" + declared + " proven=" + proven);
            return exit(selection.code);
        }
        selected_ = selection.trackIndices;
        // The -1 for a missing plan can never equal a track count, so roles are then logged as
        // "unknown".
        const std::int64_t declaredSources = sourcePlan_ ? (sourcePlan_->microphone ? 2 : 1) : -1;
        for (std::int64_t i = 0; i < trackCount_; ++i) {
            if (std::find(selected_.begin(), selected_.end(), i) != selected_.end()) continue;
            std::string role = "unknown";
            // Roles follow from position only when the file has exactly the declared number of
            // tracks; with any other count an index does not tell which source it came from.
            if (sourcePlan_ && trackCount_ == declaredSources) {
                if (i == 0) role = "system";
                if (i == 1) role = "microphone";
            }
            log("mixdown: source omitted index=" + std::to_string(i) + " role=" + role +
                " reason=no-accepted-frames");
        }
        return composeTimeline();
    }

    // --- Timeline decision and composition --------------------------------------------------

    AudioMixdownResult composeTimeline() {
        // Only selected tracks take part, so an omitted track cannot shift the common start.
        std::vector<MediaTimeRange> ranges;
        for (auto i : selected_) ranges.push_back(loaded_[static_cast<std::size_t>(i)].timeRange);
        const auto earliest = earliestValidStart(ranges);
        // Without a common origin no track can be placed, so the run ends before any side file is
        // named.
        if (!earliest) {
            log("mixdown: cannot determine earliest track start");
            return exit(std::nullopt);
        }
        std::vector<double> ends;
        // Ends are measured from the earliest start: tracks starting at 1.0 s and 1.2 s that both
        // last 10 s end at 10.0 and 10.2. This makes them comparable with the expected capture
        // duration, which also counts from zero.
        for (const auto& r : ranges) ends.push_back(finiteOrNaN((r.end() - *earliest).seconds()));
        decision_ = timelineDecision(ends, expectedCaptureDurationSeconds_);
        switch (decision_.kind) {
            case AudioMixdownTimelineDecision::Kind::rejected:
                logTimelineRejection(ends);
                return exit(decision_.code);
            case AudioMixdownTimelineDecision::Kind::keep:
                log("mixdown: timeline decision=keep");
                break;
            case AudioMixdownTimelineDecision::Kind::trimToStop:
                log("mixdown: timeline decision=trim-to-stop expected=" +
                    threeDecimals(decision_.expectedSeconds) +
                    "s tail=" + threeDecimals(decision_.excessSeconds) + "s");
                break;
        }

        // A lone track that needs no trimming is already the wanted output, so the file stays
        // untouched. A lone track that must be trimmed still goes through the export.
        if (trackCount_ == 1 && selected_ == std::vector<std::int64_t>{0} &&
            decision_.kind == AudioMixdownTimelineDecision::Kind::keep) {
            AudioMixdownResult r = exit(std::nullopt);
            // A failed duration query only leaves the output duration unset; it does not make the
            // run fail.
            if (const auto d = asset_->loadDuration()) {
                r.outputDurationSeconds = finiteOrNaN(d->seconds());
            }
            return r;
        }

        backupURL_ = sideFile(output_, backupSuffix);
        candidateURL_ = sideFile(output_, candidateSuffix);
        cancellationURL_ = sideFile(output_, cancellationSuffix);
        // Raised once all three paths are set, because run() reads cancellationURL_ as soon as
        // this is true.
        sideFilesNamed_ = true;

        composition_ = std::make_shared<media::Composition>();
        for (auto i : selected_) {
            const LoadedTrack& source = loaded_[static_cast<std::size_t>(i)];
            auto track = composition_->addMutableTrack(media::kInvalidPersistentTrackID);
            if (!track) {
                log("mixdown: cannot create composition track");
                return exit(std::nullopt);
            }
            // Placement relative to the earliest start keeps the offset between the sources while
            // dropping the silence they share at the front.
            const MediaTime destination =
                normalizedDestinationStart(source.timeRange.start, *earliest);
            // The range depends on the timeline decision, which is how trimming reaches each
            // track; no usable range rejects the whole run and not just this track.
            const auto sourceRange =
                sourceRangeForTimeline(source.timeRange, destination, decision_);
            if (!sourceRange) {
                log("mixdown: timeline rejected code=source-duration-outlier");
                return exit(sourceDurationOutlierCode);
            }
            // On failure the half-built composition is simply abandoned; nothing has been exported
            // at this point.
            if (auto inserted =
                    track->insertTimeRange(*sourceRange, asset_, source.track, destination);
                !inserted) {
                log("mixdown: insert track failed: " + inserted.error().description);
                return exit(std::nullopt);
            }
            log("mixdown: inserted track " + std::to_string(source.info.index) +
                " at normalized=" + threeDecimals(destination.seconds()) + "s");
            // Records start and duration on the output timeline. Their expected mixed length later
            // caps the cancellation pieces and is compared with the candidate's duration, so each
            // inserted source must be entered here.
            insertedRanges_.emplace_back(destination, sourceRange->duration);
            // These tests use the index in the file, not the position in the selection: if only
            // track 1 was selected, the microphone range is set and the system start stays empty.
            if (source.info.index == 0) systemDestinationStart_ = destination;
            if (source.info.index == 1) {
                microphoneDestinationRange_ = MediaTimeRange{destination, sourceRange->duration};
            }
            // Parameters are bound to the composition's track ID, not the source file's. Every
            // source plays at full volume from time zero, so the sources are summed without
            // attenuation.
            auto parameters = std::make_shared<media::AudioMixInputParameters>(track->trackID());
            parameters->setVolume(1.0f, MediaTime::zero());
            inputParameters_.push_back(std::move(parameters));
        }
        return requestEchoCancellation();
    }

    // Recomputes the longest end and the tail purely for the log; the rejection has already been
    // decided.
    void logTimelineRejection(const std::vector<double>& ends) const {
        double longest = std::numeric_limits<double>::quiet_NaN();
        if (!ends.empty()) {
            longest = ends.front();
            for (double e : ends) {
                // NaN must be caught by hand: std::max(10.0, NaN) returns 10.0, which would hide a
                // track of unknown length.
                if (std::isnan(e) || std::isnan(longest)) {
                    longest = std::numeric_limits<double>::quiet_NaN();
                    break;
                }
                longest = std::max(longest, e);
            }
        }
        const double expected =
            expectedCaptureDurationSeconds_.value_or(std::numeric_limits<double>::quiet_NaN());
        // For a longest end of 12.5 s and an expected 10 s the tail is 2.500; with no expected
        // duration it is logged as "unknown".
        const double tail = expectedCaptureDurationSeconds_
                                ? (ends.empty() ? 0.0 : longest) - expected
                                : std::numeric_limits<double>::quiet_NaN();
        log("mixdown: timeline rejected code=" + decision_.code +
            " expected=" + threeDecimals(expected) + "s longest=" + threeDecimals(longest) +
            "s tail=" + threeDecimals(tail) + "s maximumTail=" +
            threeDecimals(maximumTimelineTailSeconds) + "s tracks=" + std::to_string(trackCount_) +
            " included=" + std::to_string(selected_.size()));
    }

    // --- Echo-cancellation request and hand-over --------------------------------------------

    AudioMixdownResult requestEchoCancellation() {
        // The order of these tests sets which reason is logged. No epochs, or no renderer, means a
        // plain mix without any log line.
        if (!epochs_.empty()) {
            // Cancellation needs both sources. This exact match also guarantees that loaded_[0]
            // and loaded_[1] exist for the render call below.
            if (selected_ != std::vector<std::int64_t>{0, 1}) {
                log("echo-cancel: skipped reason=partial-source");
            } else if (decision_.kind == AudioMixdownTimelineDecision::Kind::trimToStop) {
                // A trimmed timeline gets no cancellation track; the sources are mixed as they
                // are.
                log("echo-cancel: skipped reason=timeline-trim");
            } else if (fileExists(candidateURL_)) {
                // The candidate on disk will be published as it stands, so a new render could not
                // reach the output.
                log("echo-cancel: preserved reason=existing-atomic-candidate");
            } else if (systemDestinationStart_ && microphoneDestinationRange_ &&
                       services_.renderer) {
                // The renderer receives the output positions of both tracks in seconds, along with
                // the stop token, and runs to its end before the export begins.
                auto result = services_.renderer->render(
                    asset_, loaded_[0].track, loaded_[1].track,
                    finiteOrNaN(systemDestinationStart_->seconds()),
                    finiteOrNaN(microphoneDestinationRange_->start.seconds()), epochs_,
                    cancellationURL_, [this](const std::string& line) { log(line); }, stop_);
                renderRequested_ = true;
                // Checked before the result is used, so a render that was interrupted is not
                // mistaken for one that merely failed. A failed render falls through, and the mix
                // goes on without cancellation.
                if (cancelled()) return exit(cancelledCode);
                if (result) insertCancellationTrack(*result);
            }
        }
        return handOver();
    }

    AudioMixdownResult handOver() {
        // Must follow insertCancellationTrack, which appends to inputParameters_; copied any
        // earlier, the mix would lack the cancellation fades.
        audioMix_.inputParameters = inputParameters_;
        // An earlier run's candidate saves the export, not the checks: validateAndPublish still
        // validates it and compares its duration with this run's ranges.
        if (fileExists(candidateURL_)) {
            log("mixdown: validating preserved candidate for native republication");
            if (cancelled()) return exit(cancelledCode);
            return validateAndPublish();
        }
        return exportCandidate();
    }

    // --- Echo-cancellation track insertion --------------------------------------------------

    static std::string modeToken(const std::vector<AcousticEchoCancellationEpochModel>& models) {
        using Mode = AcousticEchoCancellationEpochModel::ProcessingMode;
        // True for an empty list as well, but without models no window is attempted and the token
        // is never logged.
        auto all = [&](Mode mode) {
            return std::all_of(models.begin(), models.end(),
                               [mode](const auto& m) { return m.processingMode == mode; });
        };
        if (all(Mode::adaptiveNeural)) return "offline-adaptive";
        if (all(Mode::linearFIR)) return "offline-linear-fir";
        return "offline-mixed";
    }

    // Adds the cancellation audio to the composition, one track per model with an eligible window.
    // It is all or nothing: each early return leaves the composition and inputParameters_ holding
    // only the sources, so the mix can still be exported.
    void insertCancellationTrack(const AcousticEchoCancellationRenderResult& result) {
        using Mode = AcousticEchoCancellationEpochModel::ProcessingMode;
        const std::string token = modeToken(result.models);
        const auto cancellationAsset = open(result.cancellationURL);
        // The default-constructed expected holds an empty list and no error, so the null asset is
        // tested separately below.
        auto tracks = cancellationAsset
                          ? cancellationAsset->loadAudioTracks()
                          : std::expected<std::vector<std::shared_ptr<media::AssetTrack>>,
                                          platform::PlatformError>{};
        if (!cancellationAsset || !tracks || tracks->empty()) {
            log("echo-cancel: skipped reason=cancellation-track-invalid");
            return;
        }
        const auto cancellationRange = tracks->front()->loadTimeRange();
        if (!cancellationRange) {
            log("echo-cancel: skipped reason=cancellation-track-invalid");
            return;
        }
        const auto mixedSeconds = expectedMixedDuration(insertedRanges_);
        if (!mixedSeconds) {
            log("echo-cancel: skipped reason=cancellation-track-invalid");
            return;
        }
        // Caps the range offered for cancellation, so that it cannot run past the end of the mixed
        // sources and lengthen the output.
        const MediaTime mixedEnd = MediaTime::fromSeconds(*mixedSeconds, cancellationTimescale);
        const MediaTime zero = MediaTime::make(0, cancellationTimescale);

        int attempted = 0;
        int applied = 0;
        bool failed = false;
        std::vector<std::shared_ptr<media::CompositionTrack>> added;
        std::vector<std::shared_ptr<media::AudioMixInputParameters>> newParameters;
        std::vector<double> delaysMs;
        for (const auto& model : result.models) {
            const bool adaptive = model.processingMode == Mode::adaptiveNeural;
            // Adaptive models are placed with no extra delay and a filter length of 1; linear ones
            // use their estimated delay and their number of coefficients.
            const std::int64_t delaySamples = adaptive ? 0 : model.estimate.baseDelaySamples;
            const MediaTime delay = MediaTime::make(delaySamples, cancellationTimescale);
            // A track cannot start before the system audio, so a negative delay skips source audio
            // instead. With -160 samples, the first 10 ms of the cancellation file are passed over
            // and the piece starts at the system start; with +160, the whole file starts 10 ms
            // later.
            const MediaTime lead =
                delaySamples < 0 ? MediaTime::make(-delaySamples, cancellationTimescale) : zero;
            const MediaTime destinationStart =
                delaySamples >= 0 ? *systemDestinationStart_ + delay : *systemDestinationStart_;
            const MediaTime sourceStart = cancellationRange->start + lead;
            const MediaTime available = cancellationRange->duration - lead;
            const MediaTime room = mixedEnd - destinationStart;
            // The shorter of what fits before the end of the mix and what the file still holds
            // after the lead.
            const MediaTime length = room < available ? room : available;
            // Written as a negated comparison so that anything not provably longer than zero is
            // skipped. Such a model is not counted as attempted and so does not count as a
            // failure.
            if (!(length > zero)) continue;

            // Narrows the placement to the part usable for this epoch, given the microphone range,
            // the delay and the filter length.
            const MediaTimeRange eligible = echoCancellationEligibleDestinationRange(
                model.epoch, MediaTimeRange{destinationStart, length}, *microphoneDestinationRange_,
                adaptive ? 0 : model.estimate.baseDelaySamples,
                adaptive ? 1 : static_cast<std::int64_t>(model.estimate.coefficients.size()));
            if (!eligible.isValid() || eligible.isEmpty()) continue;

            // Counted only once a real window exists; the comparison with applied after the loop
            // relies on this.
            ++attempted;
            auto track = composition_->addMutableTrack(media::kInvalidPersistentTrackID);
            if (!track) {
                failed = true;
                continue;
            }
            // Remembered before the insertion is tried, so a track left empty by a failed
            // insertion is removed as well.
            added.push_back(track);
            // Moves the start in the file by as much as the window moved on the timeline. If
            // placement starts at 0.5 s and the window at 2.0 s, reading begins 1.5 s after
            // sourceStart, which keeps the audio aligned.
            const MediaTimeRange piece{sourceStart + (eligible.start - destinationStart),
                                       eligible.duration};
            if (!track->insertTimeRange(piece, cancellationAsset, tracks->front(),
                                        eligible.start)) {
                failed = true;
                continue;
            }
            auto parameters = std::make_shared<media::AudioMixInputParameters>(track->trackID());
            // Half the window is the most each fade may take, so the two ramps cannot overlap: a
            // 12 ms window gets 6 ms fades, while a window of 20 ms or more gets 10 ms ones.
            double fadeSeconds = eligible.duration.seconds() / 2;
            if (!std::isfinite(fadeSeconds) || fadeSeconds < 0) fadeSeconds = 0;
            fadeSeconds = std::min(fadeSeconds, maximumBoundaryFadeSeconds);
            const MediaTime fade = MediaTime::fromSeconds(fadeSeconds, cancellationTimescale);
            // A window too short for even one tick of fade gets constant full volume, since a ramp
            // would have no length.
            if (!(fade > zero)) {
                parameters->setVolume(1.0f, eligible.start);
            } else {
                // The ramps bring the cancellation in and out gradually, avoiding an abrupt jump
                // at the window's edges.
                parameters->setVolumeRamp(0.0f, 1.0f, MediaTimeRange{eligible.start, fade});
                parameters->setVolumeRamp(1.0f, 0.0f, MediaTimeRange{eligible.end() - fade, fade});
            }
            newParameters.push_back(std::move(parameters));
            ++applied;
            delaysMs.push_back(finiteOrNaN(delay.seconds() * 1000));
        }

        // Any failure undoes every track added here, including the good ones, so the output is not
        // cancelled in some windows and left alone in others.
        if (failed || applied != attempted) {
            for (const auto& t : added) composition_->removeTrack(t);
            log("echo-cancel: skipped reason=composition-insert-failed appliedIntervals=" +
                std::to_string(applied));
            return;
        }
        if (attempted == 0) {
            log("echo-cancel: skipped reason=no-eligible-window");
            return;
        }
        // Joined only after all insertions succeeded; otherwise the mix would refer to tracks that
        // have been removed.
        inputParameters_.insert(inputParameters_.end(), newParameters.begin(), newParameters.end());
        // Held back, because "applied" is true only once the mixed file has been published. The
        // delay shown is that of the first applied model, which exists because at least one window
        // was applied.
        pendingEchoCancellationLine_ = "echo-cancel: applied mode=" + token +
                                       " baseDelayMs=" + threeDecimals(delaysMs.front()) +
                                       " models=" + std::to_string(applied) +
                                       " intervals=" + std::to_string(applied) +
                                       " boundaryFadeMs=10 maxBoundaryFadeMs=10";
    }

    // --- Export -----------------------------------------------------------------------------

    void dropPendingLineAsFailed() {
        // Replaces the pending success line with a skip line, and clears it so that it is reported
        // at most once.
        if (pendingEchoCancellationLine_) {
            log("echo-cancel: skipped reason=publication-failed");
            pendingEchoCancellationLine_.reset();
        }
    }

    // Exports the composition to the candidate path while the recording is validated on another
    // thread. Every way out first ends that validation, because its task uses members of this
    // object.
    AudioMixdownResult exportCandidate() {
        std::unique_ptr<media::ExportSession> exporter;
        if (services_.makeExporter) {
            exporter = services_.makeExporter(composition_, audioMix_, candidateURL_);
        } else if (auto made =
                       media::makeM4AExportSession(composition_, audioMix_, candidateURL_)) {
            exporter = std::move(*made);
        }
        // Covers a null session from the injected factory as well as a failed creation; the
        // validation task has not been started yet.
        if (!exporter) {
            dropPendingLineAsFailed();
            log("mixdown: cannot create AVAssetExportSession");
            return exit(std::nullopt);
        }
        // The recording does not change while it is exported, so its validation (the first
        // step after the export) runs beside the export; its result is used only once the
        // export has completed, so outcomes and their order are those of one step after the
        // other.
        std::stop_source sourceValidationStop;
        // Validation has its own stop source because it must end on the caller's stop and also
        // when the export fails; a stop token alone cannot request a stop. The callback refers to
        // that source, so it is declared after it and destroyed before it.
        std::stop_callback forwardStop(stop_, [&] { sourceValidationStop.request_stop(); });
        // The launch policy forces a real thread; a deferred task would only start at get() and
        // gain nothing. The opener and token are captured by value, while the path and the sparse
        // duration are read through this.
        std::future<SourceValidation> sourceValidation = std::async(
            std::launch::async,
            [this, opener = validationOpener(), token = sourceValidationStop.get_token()] {
                return M4AValidation::validateSourceArtifact(output_, preservedSparseSeconds_,
                                                             token, opener);
            });
        // The stop request comes first, so the wait lasts only until validation notices it and not
        // for a full pass over the file.
        auto abandonSourceValidation = [&] {
            sourceValidationStop.request_stop();
            sourceValidation.wait();
        };

        platform::Dispatcher& dispatcher =
            services_.dispatcher ? *services_.dispatcher : platform::RealDispatcher::process();
        const auto startedAt = dispatcher.now();
        // Blocks until the export ends. The reason returned matters only if the session did not
        // complete, since the status is tested first.
        const auto reason = exportWithBoundedProgress(
            *exporter, [this](const std::string& line) { log(line); }, dispatcher, stop_);
        // The timing is logged for failed exports too, but only when a render was requested,
        // whether or not that render succeeded.
        if (renderRequested_) {
            log("echo-cancel: timing exportMsBucket=" +
                durationBucket(dispatcher.now() - startedAt));
        }
        if (exporter->status() == media::ExportSessionStatus::completed) {
            exporter.reset();
            // Nothing here deletes the finished candidate, so a later run that finds it can skip
            // its own render and export.
            if (cancelled()) {
                abandonSourceValidation();
                return exit(cancelledCode);
            }
            // get() waits if validation is slower than the export.
            return validateAndPublish(sourceValidation.get());
        }
        exporter.reset();  // waits for the export to stop and remove its temporary file
        abandonSourceValidation();
        std::string code = "mixdown-export-failed";
        // Without a cancellation reason the export failed by itself and keeps the general code.
        if (reason) {
            switch (*reason) {
                case AudioMixdownExportCancellationReason::stalled:
                    code = "mixdown-export-stalled";
                    break;
                case AudioMixdownExportCancellationReason::totalDeadline:
                    code = "mixdown-export-total-timeout";
                    break;
                case AudioMixdownExportCancellationReason::taskCancelled:
                    code = "mixdown-export-cancelled";
                    break;
            }
        }
        dropPendingLineAsFailed();
        log("mixdown: publication failed code=" + code);
        return exit(code);
    }

    // --- Validation, publication and clean-up -----------------------------------------------

    AudioMixdownResult publicationFailure(const MixdownStageError& error) {
        const std::string code = publicationFailureCode(error);
        dropPendingLineAsFailed();
        log("mixdown: publication failed code=" + code);
        AudioMixdownResult r = exit(code);
        // Tells the caller where the original copy is when one exists on disk, whether an earlier
        // run or this one made it.
        if (fileExists(backupURL_)) r.preservedOriginalURL = backupURL_;
        return r;
    }

    // `earlySource` is the recording's validation when it already ran beside the export.
    AudioMixdownResult validateAndPublish(std::optional<SourceValidation> earlySource = {}) {
        const auto opener = validationOpener();
        const SourceValidation source = earlySource
                                            ? std::move(*earlySource)
                                            : M4AValidation::validateSourceArtifact(
                                                  output_, preservedSparseSeconds_, stop_, opener);
        if (!source) return publicationFailure(source.error());
        if (cancelled()) return publicationFailure(M4AValidationError::cancelled());

        // A backup left by an earlier run is reused only if it matches the present recording in
        // size and SHA-256. A differing backup may be the only copy of other audio, so the run
        // stops with a conflict instead of going on.
        const bool reuseExistingBackup = fileExists(backupURL_);
        if (reuseExistingBackup) {
            const auto backup = M4AValidation::validateSourceArtifact(
                backupURL_, preservedSparseSeconds_, stop_, opener);
            if (!backup) return publicationFailure(backup.error());
            if (cancelled()) return publicationFailure(M4AValidationError::cancelled());
            if (backup->fileSize != source->fileSize || backup->sha256 != source->sha256) {
                return publicationFailure(AudioMixdownPublicationPreparationError::backupConflict);
            }
        }

        const auto candidate = M4AValidation::validateFinalArtifact(
            candidateURL_, preservedSparseSeconds_, stop_, opener);
        if (!candidate) return publicationFailure(candidate.error());
        if (cancelled()) return publicationFailure(M4AValidationError::cancelled());
        // A candidate can be a valid file and still belong to another timeline, for instance when
        // it was left by an earlier run; comparing its length with this run's ranges catches a
        // mismatch.
        if (!candidateDurationMatches(candidate->durationMilliseconds,
                                      expectedMixedDuration(insertedRanges_))) {
            return publicationFailure(AudioMixdownPublicationPreparationError::durationMismatch);
        }
        if (cancelled()) return publicationFailure(M4AValidationError::cancelled());

        // The two calls differ only in the replaceable file operations; the commit fence and the
        // backup choice are passed to both.
        const auto published =
            services_.publicationOperations
                ? AtomicMixdownPublication::publishValidated(output_, candidateURL_, backupURL_,
                                                             reuseExistingBackup, commitFence_,
                                                             *services_.publicationOperations)
                : AtomicMixdownPublication::publishValidated(output_, candidateURL_, backupURL_,
                                                             reuseExistingBackup, commitFence_);
        if (!published) return publicationFailure(published.error());

        // Publication has already succeeded here, so pending clean-up and warnings are logged
        // without changing the outcome.
        if (published->cleanupPending) log("mixdown: post-commit cleanup pending");
        for (const auto& code : published->warningCodes) {
            log("mixdown: post-commit warning code=" + code);
        }
        if (pendingEchoCancellationLine_) log(*pendingEchoCancellationLine_);
        // Uses the validated length of the candidate, not the planned one: 12345 ms is reported as
        // 12.345 s.
        const double seconds = static_cast<double>(candidate->durationMilliseconds) / 1000.0;
        log("mixdown: replaced multi-track m4a with single mixed stream duration=" +
            threeDecimals(seconds) + "s");
        AudioMixdownResult r = exit(std::nullopt);
        r.didMix = true;
        r.outputDurationSeconds = seconds;
        r.preservedOriginalURL = published->preservedOriginalURL;
        return r;
    }

    // Arguments.
    const fs::path output_;
    // The reference members here must stay valid until run() returns, including while the
    // validation thread is active.
    const std::vector<EchoCancellationEpoch>& epochs_;
    const std::optional<double> expectedCaptureDurationSeconds_;
    const double preservedSparseSeconds_;
    const std::optional<AudioMixdownSourcePlan>& sourcePlan_;
    FinalizationCommitFence* const commitFence_;
    const Logger& logger_;
    const std::stop_token stop_;
    const AudioMixdownServices& services_;

    // Source loading.
    std::shared_ptr<media::Asset> asset_;
    // Counts all audio tracks in the file, including those that are not selected for the mix.
    std::int64_t trackCount_ = 0;
    std::vector<LoadedTrack> loaded_;
    // Indices into loaded_, chosen by the source selection; the composition follows this order.
    std::vector<std::int64_t> selected_;

    // Timeline and composition.
    AudioMixdownTimelineDecision decision_;
    // False while the run may still end without side files; run() deletes the cancellation file
    // only when it is true.
    bool sideFilesNamed_ = false;
    fs::path backupURL_;
    fs::path candidateURL_;
    fs::path cancellationURL_;
    std::shared_ptr<media::Composition> composition_;
    media::AudioMix audioMix_;
    // One entry for each source, followed by one for each cancellation piece if all of them were
    // inserted.
    std::vector<std::shared_ptr<media::AudioMixInputParameters>> inputParameters_;
    std::vector<std::pair<MediaTime, MediaTime>> insertedRanges_;
    // Empty unless track 0 was selected; requestEchoCancellation tests both optionals before
    // insertCancellationTrack dereferences them.
    std::optional<MediaTime> systemDestinationStart_;
    std::optional<MediaTimeRange> microphoneDestinationRange_;

    // Echo cancellation.
    bool renderRequested_ = false;
    // Set when cancellation tracks join the composition, then either logged after publication or
    // replaced by a skip line on failure.
    std::optional<std::string> pendingEchoCancellationLine_;
};

}  // namespace

// Places the file beside the recording and swaps the last extension for the suffix: "take.m4a"
// with the suffix ".x.m4a" gives "take.x.m4a". The names are the same in every run, which is how a
// later run finds an earlier candidate or backup.
fs::path sideFile(const fs::path& output, const char* suffix) {
    std::string name = output.filename().replace_extension().string();
    name += suffix;
    return output.parent_path() / name;
}

// Runs synchronously on the calling thread, so the references given to MixdownRun stay valid
// throughout. A fresh object for each call means that only files on disk carry over between runs.
AudioMixdownResult mixDownMultiTrackOutputIfNeeded(
    const fs::path& output, const std::vector<EchoCancellationEpoch>& echoCancellationEpochs,
    std::optional<double> expectedCaptureDurationSeconds, double preservedSparseSeconds,
    const std::optional<AudioMixdownSourcePlan>& sourcePlan, FinalizationCommitFence* commitFence,
    const Logger& logger, std::stop_token stop, const AudioMixdownServices& services) {
    MixdownRun run(output, echoCancellationEpochs, expectedCaptureDurationSeconds,
                   preservedSparseSeconds, sourcePlan, commitFence, logger, std::move(stop),
                   services);
    return run.run();
}

}  // namespace zelvar::audio::AudioMixdown
