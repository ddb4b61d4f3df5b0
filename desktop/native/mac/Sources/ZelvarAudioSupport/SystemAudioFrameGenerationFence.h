// SystemAudioFrameGenerationFence knows the active system-audio tap generation and the candidate
// (replacement) generation, and sorts each arriving frame: a frame of the active tap is written
// until the candidate has delivered, after which the active tap's frames are held back; a frame
// of the candidate counts as proof; a frame of any other generation is stale.
//
// A plain value without a lock. The route recovery policy embeds one and adds its own phase and
// deadline checks on top (SystemAudioRouteRecoveryPolicy).
#pragma once

#include <optional>

#include "ZelvarAudioSupport/SystemAudioTapGeneration.h"

namespace zelvar::audio {

enum class SystemAudioFrameGenerationDisposition {
    active,            // a frame of the active tap that may be written
    candidateProof,    // a frame of the candidate tap that counts as proof
    suppressedActive,  // a frame of the active tap after the candidate delivered: not written
    stale,             // a frame of no current generation, or from a closed window: dropped
};

class SystemAudioFrameGenerationFence {
public:
    explicit SystemAudioFrameGenerationFence(std::optional<SystemAudioTapGeneration> active)
        : active_(active) {}

    // `generation` becomes the candidate, not yet observed; an earlier candidate is replaced.
    void beginCandidate(SystemAudioTapGeneration generation);
    // True when `generation` is the candidate; marks that the candidate has delivered.
    bool observeCandidateFrame(SystemAudioTapGeneration generation);
    // True when `generation` is the candidate and its delivery mark was set; clears the mark.
    bool rollbackCandidateFrameObservation(SystemAudioTapGeneration generation);
    SystemAudioFrameGenerationDisposition disposition(SystemAudioTapGeneration generation) const;
    // When `generation` is the candidate it becomes active and the previous active generation
    // (possibly absent) is returned, for retirement; otherwise nothing changes and no value.
    std::optional<SystemAudioTapGeneration> promoteCandidate(SystemAudioTapGeneration generation);
    // True when `generation` was the candidate and is now gone.
    bool discardCandidate(SystemAudioTapGeneration generation);
    // Forgets both generations.
    void stop();

    std::optional<SystemAudioTapGeneration> active() const { return active_; }
    std::optional<SystemAudioTapGeneration> candidate() const { return candidate_; }
    bool candidateFrameObserved() const { return candidateFrameObserved_; }

    bool operator==(const SystemAudioFrameGenerationFence&) const = default;

private:
    bool isCandidate(SystemAudioTapGeneration generation) const { return candidate_ == generation; }
    bool isActive(SystemAudioTapGeneration generation) const { return active_ == generation; }
    void clearCandidate() {
        candidate_.reset();
        candidateFrameObserved_ = false;
    }

    std::optional<SystemAudioTapGeneration> active_;
    std::optional<SystemAudioTapGeneration> candidate_;
    bool candidateFrameObserved_ = false;
};

}  // namespace zelvar::audio
