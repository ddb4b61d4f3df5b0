// Spans of the recording's media timeline in which echo cancellation was on, their JSON form
// and checks, and the ledger that turns the stream of decisions into closed spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ZelvarAudioSupport/MicEchoCancellationPolicy.h"
#include "zelvar/platform/json.h"

namespace zelvar::audio {

// The half-open span [startMs, endMs) of media time, in milliseconds.
struct EchoCancellationEpoch {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;

    // {"startMs": …, "endMs": …}
    platform::json::Value jsonObject() const;
    // Both members must be JSON integers within the signed 64-bit range; a float (also one
    // with an integral value), a string or an out-of-range number is refused rather than
    // truncated. Other members are ignored.
    static std::optional<EchoCancellationEpoch> fromJson(const platform::json::Value& json);

    bool operator==(const EchoCancellationEpoch&) const = default;
};

struct EchoCancellationEpochEvidence {
    static constexpr std::size_t maximumEpochs = 256;
    // The largest media time whose count of 16 kHz samples fits a signed 64-bit integer.
    static constexpr std::int64_t maximumEndMs = 576460752303423;

    // The list unchanged when it has at most 256 non-empty, ordered, non-overlapping epochs
    // starting at 0 or later and ending within the bound; otherwise none.
    static std::optional<std::vector<EchoCancellationEpoch>> validate(
        const std::vector<EchoCancellationEpoch>& epochs);

    // The JSON array form of a list, as the status file carries it.
    static platform::json::Value jsonArray(const std::vector<EchoCancellationEpoch>& epochs);
    // Reads a JSON array of epochs strictly (see EchoCancellationEpoch::fromJson); none when
    // the value is not an array or any element is malformed. Does not validate the list.
    static std::optional<std::vector<EchoCancellationEpoch>> fromJson(
        const platform::json::Value& json);
};

struct EchoCancellationEpochTransition {
    enum class Kind { opened, closed, unchanged, evidenceInvalidated };

    Kind kind = Kind::unchanged;
    // Set only for opened.
    std::optional<std::int64_t> atMs;
    // Set only for closed.
    std::optional<EchoCancellationEpoch> epoch;

    static EchoCancellationEpochTransition opened(std::int64_t atMs);
    static EchoCancellationEpochTransition closed(EchoCancellationEpoch epoch);
    static EchoCancellationEpochTransition unchanged();
    static EchoCancellationEpochTransition evidenceInvalidated();

    bool operator==(const EchoCancellationEpochTransition&) const = default;
};

// Where an epoch boundary lies on the media timeline: an opening boundary takes the later of the
// two tracks' positions, a closing one the earlier.
enum class EchoCancellationMediaBoundary { opening, closing };

// The media cursor of an epoch boundary, from each track's media seconds since its first
// persisted audio: a value that is negative, infinite or not a number is dropped (0 is kept);
// unless both remain the cursor is 0. Otherwise the larger (opening) or the smaller (closing)
// value in whole milliseconds, rounded down, and INT64_MAX past the range.
std::int64_t echoCancellationMediaCursorMs(EchoCancellationMediaBoundary boundary,
                                           double micSeconds, double systemSeconds);

// Closed epochs of one recording, at most 256. Once the evidence is unreliable the list is
// empty for good.
class EchoCancellationEpochLedger {
public:
    EchoCancellationEpochLedger() = default;

    const std::vector<EchoCancellationEpoch>& completed() const { return completed_; }
    std::optional<std::int64_t> openStartMs() const { return openStartMs_; }
    bool evidenceReliable() const { return evidenceReliable_; }

    EchoCancellationEpochTransition observe(const MicEchoCancellationDecision& decision,
                                            std::int64_t atMediaMs);
    EchoCancellationEpochTransition invalidateEvidence();
    // Closes an open epoch at `atMediaMs` and returns the epochs of the recording.
    std::vector<EchoCancellationEpoch> finish(std::int64_t atMediaMs);
    // The epochs so far, with an open epoch cut at `atMediaMs`; the ledger is left as it is.
    std::vector<EchoCancellationEpoch> snapshot(std::int64_t atMediaMs) const;

    bool operator==(const EchoCancellationEpochLedger&) const = default;

private:
    std::vector<EchoCancellationEpoch> completed_;
    std::optional<std::int64_t> openStartMs_;
    bool evidenceReliable_ = true;
};

}  // namespace zelvar::audio
