// The recorder's view of microphone input authority: the latest accepted observation of the
// authoritative device (`desired`), the device whose source records now (`activeDeviceUID`), and
// the generations that tag authority reads and the candidate sources started for a new desire.
//
// How it is used: the engine takes a number from `beginObservationRequest` for every authority
// read and hands the read's descriptor to `observe` with that number; a candidate started on
// `scheduleCandidate` carries the decision's generation, which `acceptsCandidate` and `promote`
// check together with the device; `promote` makes the candidate's device the active one;
// `markActiveUnavailable` forgets the active device; `invalidate` makes every outstanding read
// and candidate stale. Both generations only grow (they saturate rather than wrap).
//
// A plain value without a lock: the engine owns the only instance and changes it on its serial
// state queue. Late or stale answers are harmless: they get a discard decision or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ZelvarAudioSupport/MicRuntimeInputAuthorityPolicy.h"

namespace zelvar::audio {

class MicInputAuthorityObservationDecision {
public:
    enum class Kind {
        scheduleCandidate,       // start a candidate source for the desired device
        retainActive,            // the desired device is the active one: drop earlier candidates
        unchanged,               // nothing to do
        discardStaleRequest,     // the observation answers an older read
        discardExpiredEvidence,  // the observation is empty or outside its validity
    };

    static MicInputAuthorityObservationDecision scheduleCandidate(std::int64_t generation) {
        return {Kind::scheduleCandidate, generation};
    }
    static MicInputAuthorityObservationDecision retainActive(std::int64_t generation) {
        return {Kind::retainActive, generation};
    }
    static MicInputAuthorityObservationDecision unchanged() { return {Kind::unchanged, {}}; }
    static MicInputAuthorityObservationDecision discardStaleRequest() {
        return {Kind::discardStaleRequest, {}};
    }
    static MicInputAuthorityObservationDecision discardExpiredEvidence() {
        return {Kind::discardExpiredEvidence, {}};
    }

    Kind kind() const { return kind_; }
    // The authority generation of `scheduleCandidate` and `retainActive`; none otherwise.
    std::optional<std::int64_t> generation() const { return generation_; }

    bool operator==(const MicInputAuthorityObservationDecision&) const = default;

private:
    MicInputAuthorityObservationDecision(Kind kind, std::optional<std::int64_t> generation)
        : kind_(kind), generation_(generation) {}
    Kind kind_;
    std::optional<std::int64_t> generation_;
};

class MicRuntimeInputAuthorityState {
public:
    explicit MicRuntimeInputAuthorityState(std::optional<std::string> activeDeviceUID)
        : activeDeviceUID_(std::move(activeDeviceUID)) {}

    // Numbers a new authority read; the observation answering it must carry this number.
    std::int64_t beginObservationRequest();

    // Decides what an observation of the authoritative device causes. `pendingCandidateDeviceUID`
    // is the device of the candidate source under way, if any; with
    // `allowTrustedCallLeaseRetention` a still-fresh trusted call input is not displaced by a
    // system-default observation.
    MicInputAuthorityObservationDecision observe(
        const MicInputAuthorityDescriptor& descriptor, MicInputAuthorityObservationTrigger trigger,
        std::int64_t requestGeneration, std::int64_t atMs,
        const std::optional<std::string>& pendingCandidateDeviceUID,
        bool allowTrustedCallLeaseRetention);

    // True when `generation` is the current one and `deviceUID` the desired device.
    bool acceptsCandidate(std::int64_t generation, std::string_view deviceUID) const;
    // When `acceptsCandidate` holds, makes `deviceUID` the active device and returns true;
    // otherwise changes nothing and returns false.
    bool promote(std::int64_t generation, std::string_view deviceUID);
    // Makes every outstanding read and candidate stale and forgets the desired device.
    void invalidate();
    // Forgets the active device (its source was given up).
    void markActiveUnavailable() { activeDeviceUID_.reset(); }

    std::int64_t generation() const { return generation_; }
    std::int64_t observationRequestGeneration() const { return observationRequestGeneration_; }
    const std::optional<MicInputAuthorityDescriptor>& desired() const { return desired_; }
    const std::optional<std::string>& activeDeviceUID() const { return activeDeviceUID_; }

    bool operator==(const MicRuntimeInputAuthorityState&) const = default;

private:
    bool isActive(std::string_view deviceUID) const {
        return activeDeviceUID_ && *activeDeviceUID_ == deviceUID;
    }

    std::int64_t generation_ = 0;
    std::int64_t observationRequestGeneration_ = 0;
    std::optional<MicInputAuthorityDescriptor> desired_;
    std::optional<std::string> activeDeviceUID_;
};

}  // namespace zelvar::audio
