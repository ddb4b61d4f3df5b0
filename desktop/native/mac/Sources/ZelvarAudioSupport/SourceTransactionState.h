// Switching the recorded microphone source while recording, as a transaction: a candidate source
// is prepared next to the active one and started in at most two attempts one second apart; it
// must deliver a real frame that the writer accepts within its liveness budget of 5000 ms, and
// only that frame promotes it to the active source and retires the old one.
//
// SourceTransactionState keeps the active transaction and at most one candidate, hands out the
// generations that tag them (one counter for the whole recording, so every new candidate is newer
// than all earlier ones) and answers each event with a decision for the engine to execute. An
// endpoint identity (for example a device's unique identifier) is never empty.
//
// A plain value without a lock or a thread: the engine keeps it in its core state and uses it
// only on its serial state queue. Events of no current transaction are answered with
// `staleGeneration` or false; once closed, every operation answers `closed` or does nothing.
// Times are monotonic milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvar::audio {

class SourceTransactionGeneration {
public:
    // `rawValue` must be greater than 0; anything else stops the process.
    explicit SourceTransactionGeneration(std::int64_t rawValue);

    std::int64_t rawValue() const { return rawValue_; }

    bool operator==(const SourceTransactionGeneration&) const = default;

private:
    std::int64_t rawValue_;
};

struct ActiveSourceTransaction {
    SourceTransactionGeneration generation;
    std::string endpointIdentity;
    // Real frames of this source that the writer accepted, saturating at the largest value.
    std::int64_t writerAcceptedRealFrames = 0;

    bool operator==(const ActiveSourceTransaction&) const = default;
};

struct CandidateSourceTransaction {
    SourceTransactionGeneration generation;
    // The generation of the authority reading that asked for this endpoint.
    std::int64_t authorityGeneration = 0;
    std::string endpointIdentity;
    // When the candidate was requested.
    std::int64_t startedAtMs = 0;
    // `startedAtMs` + the liveness budget, saturating.
    std::int64_t deadlineMs = 0;
    // The active source's accepted real frames when the candidate was requested; 0 without one.
    std::int64_t activeWriterAcceptedRealFramesAtStart = 0;
    // Start attempts begun so far.
    std::int64_t attemptCount = 0;

    bool operator==(const CandidateSourceTransaction&) const = default;
};

struct SourceCandidateAttempt {
    // The candidate as updated by the attempt.
    CandidateSourceTransaction candidate;
    // 1 for the first attempt.
    std::int64_t number = 0;

    bool operator==(const SourceCandidateAttempt&) const = default;
};

class SourceTransactionDecision {
public:
    enum class Kind {
        prepareCandidate,         // prepare and start `candidate()`
        candidateAlreadyPending,  // the same request is under way as `candidate()`
        discardCandidate,         // tear `candidate()` down
        replaceCandidate,         // tear `discarded()` down and prepare `candidate()`
        promote,                  // `candidate()` is the active source now; retire `retired()`
        unchanged,                // nothing to do
        staleGeneration,          // of no current transaction, or invalid input
        closed,                   // the state is closed
    };

    static SourceTransactionDecision prepareCandidate(CandidateSourceTransaction candidate) {
        return {Kind::prepareCandidate, std::move(candidate), std::nullopt, std::nullopt};
    }
    static SourceTransactionDecision candidateAlreadyPending(CandidateSourceTransaction candidate) {
        return {Kind::candidateAlreadyPending, std::move(candidate), std::nullopt, std::nullopt};
    }
    static SourceTransactionDecision discardCandidate(CandidateSourceTransaction candidate) {
        return {Kind::discardCandidate, std::move(candidate), std::nullopt, std::nullopt};
    }
    static SourceTransactionDecision replaceCandidate(CandidateSourceTransaction discarded,
                                                      CandidateSourceTransaction with) {
        return {Kind::replaceCandidate, std::move(with), std::move(discarded), std::nullopt};
    }
    static SourceTransactionDecision promote(CandidateSourceTransaction candidate,
                                             std::optional<ActiveSourceTransaction> retired) {
        return {Kind::promote, std::move(candidate), std::nullopt, std::move(retired)};
    }
    static SourceTransactionDecision unchanged() { return of(Kind::unchanged); }
    static SourceTransactionDecision staleGeneration() { return of(Kind::staleGeneration); }
    static SourceTransactionDecision closed() { return of(Kind::closed); }

    Kind kind() const { return kind_; }
    // The candidate of `prepareCandidate`, `candidateAlreadyPending`, `discardCandidate` and
    // `promote`, and the new candidate (`with`) of `replaceCandidate`.
    const std::optional<CandidateSourceTransaction>& candidate() const { return candidate_; }
    // The candidate torn down by `replaceCandidate`.
    const std::optional<CandidateSourceTransaction>& discarded() const { return discarded_; }
    // The active transaction retired by `promote`, when there was one.
    const std::optional<ActiveSourceTransaction>& retired() const { return retired_; }

    bool operator==(const SourceTransactionDecision&) const = default;

private:
    static SourceTransactionDecision of(Kind kind) {
        return {kind, std::nullopt, std::nullopt, std::nullopt};
    }
    SourceTransactionDecision(Kind kind, std::optional<CandidateSourceTransaction> candidate,
                              std::optional<CandidateSourceTransaction> discarded,
                              std::optional<ActiveSourceTransaction> retired)
        : kind_(kind),
          candidate_(std::move(candidate)),
          discarded_(std::move(discarded)),
          retired_(std::move(retired)) {}

    Kind kind_;
    std::optional<CandidateSourceTransaction> candidate_;
    std::optional<CandidateSourceTransaction> discarded_;
    std::optional<ActiveSourceTransaction> retired_;
};

class SourceCandidateAttemptDecision {
public:
    enum class Kind {
        begin,            // start attempt `attempt()->number` now
        wait,             // try again at `untilMs()`
        exhausted,        // give `candidate()` up; it was removed
        staleGeneration,  // no current candidate of that generation
        closed,           // the state is closed
    };

    static SourceCandidateAttemptDecision begin(SourceCandidateAttempt attempt) {
        return {Kind::begin, std::move(attempt), std::nullopt, std::nullopt};
    }
    static SourceCandidateAttemptDecision wait(std::int64_t untilMs) {
        return {Kind::wait, std::nullopt, untilMs, std::nullopt};
    }
    static SourceCandidateAttemptDecision exhausted(CandidateSourceTransaction candidate) {
        return {Kind::exhausted, std::nullopt, std::nullopt, std::move(candidate)};
    }
    static SourceCandidateAttemptDecision staleGeneration() {
        return {Kind::staleGeneration, std::nullopt, std::nullopt, std::nullopt};
    }
    static SourceCandidateAttemptDecision closed() {
        return {Kind::closed, std::nullopt, std::nullopt, std::nullopt};
    }

    Kind kind() const { return kind_; }
    const std::optional<SourceCandidateAttempt>& attempt() const { return attempt_; }
    std::optional<std::int64_t> untilMs() const { return untilMs_; }
    const std::optional<CandidateSourceTransaction>& candidate() const { return candidate_; }

    bool operator==(const SourceCandidateAttemptDecision&) const = default;

private:
    SourceCandidateAttemptDecision(Kind kind, std::optional<SourceCandidateAttempt> attempt,
                                   std::optional<std::int64_t> untilMs,
                                   std::optional<CandidateSourceTransaction> candidate)
        : kind_(kind),
          attempt_(std::move(attempt)),
          untilMs_(untilMs),
          candidate_(std::move(candidate)) {}

    Kind kind_;
    std::optional<SourceCandidateAttempt> attempt_;
    std::optional<std::int64_t> untilMs_;
    std::optional<CandidateSourceTransaction> candidate_;
};

class SourceTransactionState {
public:
    static constexpr std::int64_t candidateLivenessBudgetMs = 5000;
    static constexpr std::int64_t candidateRetryBackoffMs = 1000;
    static constexpr std::int64_t candidateMaximumAttempts = 2;

    // With an identity the state starts with that endpoint active under generation 1. The
    // identity, when given, must not be empty (an empty one stops the process).
    explicit SourceTransactionState(std::optional<std::string> activeEndpointIdentity);

    // Asks for a candidate on `endpointIdentity`. Nothing is done for the active endpoint unless
    // a candidate is pending or `forceReplacement` is set; the same endpoint and authority
    // generation as the pending candidate leave it pending; anything else creates a new
    // candidate under a new generation, replacing the pending one.
    SourceTransactionDecision requestCandidate(std::string_view endpointIdentity,
                                               std::int64_t authorityGeneration,
                                               std::int64_t observedAtMs, bool forceReplacement);
    // Begins the next start attempt when `atMs` lies in the candidate's budget and fewer than two
    // attempts were begun; otherwise the candidate is removed as exhausted.
    SourceCandidateAttemptDecision beginCandidateAttempt(SourceTransactionGeneration generation,
                                                         std::int64_t atMs);
    // After a failed attempt: wait one second for the next one, or, when the attempts are spent
    // or the retry would fall at or past the deadline, remove the candidate as exhausted.
    SourceCandidateAttemptDecision candidateAttemptFailed(SourceTransactionGeneration generation,
                                                          std::int64_t atMs);
    // Promotes the candidate when generation, authority generation and endpoint all match it;
    // the promoting frame is the new active source's first counted frame.
    SourceTransactionDecision candidateWriterAcceptedRealFrame(
        SourceTransactionGeneration generation, std::int64_t authorityGeneration,
        std::string_view endpointIdentity);
    SourceTransactionDecision failCandidate(SourceTransactionGeneration generation);
    // Counts one writer-accepted real frame of the active source; false when `generation` is not
    // the active one.
    bool noteActiveWriterAcceptedRealFrame(SourceTransactionGeneration generation);
    // Removes and returns the active transaction; the candidate is untouched.
    std::optional<ActiveSourceTransaction> markActiveUnavailable();
    // Closes the state for good and returns the generations to retire: the candidate's, then the
    // active one's, each when present. Empty when already closed.
    std::vector<SourceTransactionGeneration> close();

    const std::optional<ActiveSourceTransaction>& active() const { return active_; }
    const std::optional<CandidateSourceTransaction>& candidate() const { return candidate_; }
    bool isClosed() const { return isClosed_; }

    bool operator==(const SourceTransactionState&) const = default;

private:
    bool isCurrentCandidate(SourceTransactionGeneration generation) const {
        return candidate_ && candidate_->generation == generation;
    }
    CandidateSourceTransaction takeCandidate();

    std::optional<ActiveSourceTransaction> active_;
    std::optional<CandidateSourceTransaction> candidate_;
    bool isClosed_ = false;
    // The last generation handed out.
    std::int64_t nextGeneration_ = 0;
};

}  // namespace zelvar::audio

template <>
struct std::hash<zelvar::audio::SourceTransactionGeneration> {
    std::size_t operator()(const zelvar::audio::SourceTransactionGeneration& g) const noexcept {
        return std::hash<std::int64_t>()(g.rawValue());
    }
};
