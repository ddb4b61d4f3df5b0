/*
 * Decides how a replacement source takes over from the active one, without starting or stopping
 * anything itself. A request creates a candidate, attempts are begun and may fail with a wait in
 * between, and an accepted frame moves the candidate into the active slot. The event methods test
 * for the closed state first and then match the caller's generation, so late callbacks from a
 * replaced source change nothing. Decisions carry their own copies of the transactions, which stay
 * usable after the state has moved on.
 */
#include "ZelvarAudioSupport/SourceTransactionState.h"

#include <utility>

#include "ZelvarAudioSupport/Milliseconds.h"
#include "ZelvarAudioSupport/ProgrammingError.h"

namespace zelvar::audio {

namespace {

using Decision = SourceTransactionDecision;
using AttemptDecision = SourceCandidateAttemptDecision;

}  // namespace

SourceTransactionGeneration::SourceTransactionGeneration(std::int64_t rawValue)
    : rawValue_(rawValue) {
    // Leaves 0 free to mean that no generation has been handed out yet.
    requireThat(rawValue > 0, "source transaction generation must be positive");
}

SourceTransactionState::SourceTransactionState(std::optional<std::string> activeEndpointIdentity) {
    // Without an identity the counter stays at 0 and the first candidate gets generation 1; with
    // one, the active source holds 1 and the first candidate gets 2.
    if (!activeEndpointIdentity) return;
    requireThat(!activeEndpointIdentity->empty(), "active endpoint identity must not be empty");
    nextGeneration_ = 1;
    active_ = ActiveSourceTransaction{SourceTransactionGeneration(nextGeneration_),
                                      std::move(*activeEndpointIdentity), 0};
}

SourceTransactionDecision SourceTransactionState::requestCandidate(
    std::string_view endpointIdentity, std::int64_t authorityGeneration, std::int64_t observedAtMs,
    bool forceReplacement) {
    if (isClosed_) return Decision::closed();
    // Invalid input is turned away before the counter moves, so it uses up no generation and
    // leaves a pending candidate in place.
    if (endpointIdentity.empty() || authorityGeneration < 0 || observedAtMs < 0) {
        return Decision::staleGeneration();
    }
    // The test for a pending candidate matters when the request returns to the active endpoint:
    // with A active and B pending, asking for A replaces B with a new candidate on A.
    if (active_ && active_->endpointIdentity == endpointIdentity && !candidate_ &&
        !forceReplacement) {
        return Decision::unchanged();
    }
    // `forceReplacement` is not consulted here, so repeating a pending request does not restart
    // its budget or attempts.
    if (candidate_ && candidate_->endpointIdentity == endpointIdentity &&
        candidate_->authorityGeneration == authorityGeneration) {
        return Decision::candidateAlreadyPending(*candidate_);
    }
    requireThat(nextGeneration_ < detail::kInt64Max, "source transaction generations exhausted");
    ++nextGeneration_;
    CandidateSourceTransaction fresh{
        SourceTransactionGeneration(nextGeneration_),
        authorityGeneration,
        std::string(endpointIdentity),
        observedAtMs,
        detail::saturatingAdd(observedAtMs, candidateLivenessBudgetMs),
        active_ ? active_->writerAcceptedRealFrames : 0,
        0,
    };
    // `fresh` is copied into the state, not moved, because the decision below still needs it.
    std::optional<CandidateSourceTransaction> discarded = std::exchange(candidate_, fresh);
    if (discarded) return Decision::replaceCandidate(std::move(*discarded), std::move(fresh));
    return Decision::prepareCandidate(std::move(fresh));
}

SourceCandidateAttemptDecision SourceTransactionState::beginCandidateAttempt(
    SourceTransactionGeneration generation, std::int64_t atMs) {
    if (isClosed_) return AttemptDecision::closed();
    if (!isCurrentCandidate(generation)) return AttemptDecision::staleGeneration();
    // The window includes its start and excludes its deadline: a candidate requested at 10000 may
    // begin at 14999 but is exhausted at 15000. A time before the request exhausts it too.
    if (candidate_->startedAtMs <= atMs && atMs < candidate_->deadlineMs &&
        candidate_->attemptCount < candidateMaximumAttempts) {
        // Incremented before the copy is made, so the returned candidate and the attempt number
        // agree.
        ++candidate_->attemptCount;
        return AttemptDecision::begin({*candidate_, candidate_->attemptCount});
    }
    return AttemptDecision::exhausted(takeCandidate());
}

SourceCandidateAttemptDecision SourceTransactionState::candidateAttemptFailed(
    SourceTransactionGeneration generation, std::int64_t atMs) {
    if (isClosed_) return AttemptDecision::closed();
    if (!isCurrentCandidate(generation)) return AttemptDecision::staleGeneration();
    std::int64_t retryAtMs = 0;
    // An overflowing retry time counts as past the deadline. With a deadline of 15000, a failure
    // at 13999 waits until 14999, while one at 14000 would retry at 15000 and is exhausted.
    const bool overflows = __builtin_add_overflow(atMs, candidateRetryBackoffMs, &retryAtMs);
    if (candidate_->attemptCount >= candidateMaximumAttempts || overflows ||
        retryAtMs >= candidate_->deadlineMs) {
        return AttemptDecision::exhausted(takeCandidate());
    }
    // The candidate stays pending and the retry time is not stored, so the caller has to schedule
    // the next attempt.
    return AttemptDecision::wait(retryAtMs);
}

SourceTransactionDecision SourceTransactionState::candidateWriterAcceptedRealFrame(
    SourceTransactionGeneration generation, std::int64_t authorityGeneration,
    std::string_view endpointIdentity) {
    if (isClosed_) return Decision::closed();
    if (!isCurrentCandidate(generation) || candidate_->authorityGeneration != authorityGeneration ||
        candidate_->endpointIdentity != endpointIdentity) {
        return Decision::staleGeneration();
    }
    // The generation carries over to the active slot, so later frames tagged with it count for the
    // active source. The identity is copied because `promoted` also goes into the decision.
    auto promoted = takeCandidate();
    auto retired = std::exchange(
        active_, ActiveSourceTransaction{promoted.generation, promoted.endpointIdentity, 1});
    return Decision::promote(std::move(promoted), std::move(retired));
}

SourceTransactionDecision SourceTransactionState::failCandidate(
    SourceTransactionGeneration generation) {
    if (isClosed_) return Decision::closed();
    if (!isCurrentCandidate(generation)) return Decision::staleGeneration();
    return Decision::discardCandidate(takeCandidate());
}

bool SourceTransactionState::noteActiveWriterAcceptedRealFrame(
    SourceTransactionGeneration generation) {
    // After a promotion, late frames of the old source carry its old generation and are not
    // counted.
    if (isClosed_ || !active_ || active_->generation != generation) return false;
    active_->writerAcceptedRealFrames = detail::saturatingAdd(active_->writerAcceptedRealFrames, 1);
    return true;
}

std::optional<ActiveSourceTransaction> SourceTransactionState::markActiveUnavailable() {
    if (isClosed_) return std::nullopt;
    // With the slot empty, a request for the same endpoint creates a candidate instead of
    // answering `unchanged`.
    return std::exchange(active_, std::nullopt);
}

std::vector<SourceTransactionGeneration> SourceTransactionState::close() {
    if (isClosed_) return {};
    isClosed_ = true;
    std::vector<SourceTransactionGeneration> retired;
    // The generations are collected before the slots are cleared.
    if (candidate_) retired.push_back(candidate_->generation);
    if (active_) retired.push_back(active_->generation);
    candidate_.reset();
    active_.reset();
    return retired;
}

// A candidate must be present; the callers establish this through `isCurrentCandidate`. The reset
// is needed because moving out of an optional leaves it engaged.
CandidateSourceTransaction SourceTransactionState::takeCandidate() {
    auto taken = std::move(*candidate_);
    candidate_.reset();
    return taken;
}

}  // namespace zelvar::audio
