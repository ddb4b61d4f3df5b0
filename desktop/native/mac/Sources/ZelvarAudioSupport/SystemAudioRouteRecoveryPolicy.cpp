/*
 * Decides how a system audio tap gets replaced after the default output changes, frames stop, the
 * cadence is wrong or the first start fails. It is a state machine that takes events with
 * millisecond times and returns commands for the caller to carry out; the timers it asks for come
 * back as later events. An attempt moves from awaiting a start, to awaiting a first accepted
 * frame, to probation, and ends in promotion, a back-off or exhaustion; a route change settles
 * first. The phase, the generation fence, the attempt count and the episode deadline are shared by
 * the handlers and must change together. Tokens and generations let late events be recognised and
 * dropped.
 */
#include "ZelvarAudioSupport/SystemAudioRouteRecoveryPolicy.h"

#include <algorithm>
#include <array>
#include <limits>

#include "ZelvarAudioSupport/ProgrammingError.h"

namespace zelvar::audio {
namespace {

// Serves both as the saturation value for times and as the point where the token and generation
// counters are used up.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Signed overflow is undefined in C++, so the built-in does the sum and reports overflow, which
// becomes an empty result. Callers must choose what an overflow means to them.
std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

std::optional<std::int64_t> checkedMul(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

// Times and durations here are never negative, so a sum can only overflow upwards.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    return checkedAdd(a, b).value_or(kMax);
}

// This table drives both directions of the raw-value conversion and also the case list built
// below, so its row order is the order that allCases returns. A new enum value needs a row here
// and a larger size.
constexpr detail::RawTable<SystemAudioReplacementFailure, 6> kFailures{{
    {SystemAudioReplacementFailure::prepareFailed, "prepare-failed"},
    {SystemAudioReplacementFailure::startFailed, "start-failed"},
    {SystemAudioReplacementFailure::replacementTimedOut, "replacement-timed-out"},
    {SystemAudioReplacementFailure::incompatibleFormat, "incompatible-format"},
    {SystemAudioReplacementFailure::firstFrameTimedOut, "first-frame-timed-out"},
    {SystemAudioReplacementFailure::cadenceMismatch, "cadence-mismatch"},
}};

constexpr detail::RawTable<SystemAudioRouteEventKind, 5> kRouteEventKinds{{
    {SystemAudioRouteEventKind::defaultOutputChanged, "default-output-changed"},
    {SystemAudioRouteEventKind::inputOnlyChanged, "input-only-changed"},
    {SystemAudioRouteEventKind::volumeOrMuteChanged, "volume-or-mute-changed"},
    {SystemAudioRouteEventKind::nonDefaultDeviceChanged, "non-default-device-changed"},
    {SystemAudioRouteEventKind::sameDefaultOutputReasserted, "same-default-output-reasserted"},
}};

// Takes the enum half of each row at compile time, so the case list follows the string table and
// needs no upkeep of its own.
template <typename Enum, std::size_t N>
constexpr std::array<Enum, N> casesOf(const detail::RawTable<Enum, N>& table) {
    std::array<Enum, N> cases{};
    for (std::size_t i = 0; i < N; ++i) cases[i] = table[i].first;
    return cases;
}

// Namespace-scope storage matters here: allCases hands out spans over these arrays, and a span
// does not own what it points to.
constexpr auto kAllFailures = casesOf(kFailures);
constexpr auto kAllRouteEventKinds = casesOf(kRouteEventKinds);

using Phase = SystemAudioRouteRecoveryPhase;
using PhaseKind = SystemAudioRouteRecoveryPhase::Kind;
using Command = SystemAudioRouteRecoveryCommand;
using CommandKind = SystemAudioRouteRecoveryCommand::Kind;

}  // namespace

// Configuration ---------------------------------------------------------------------------------

SystemAudioRouteRecoveryConfiguration::SystemAudioRouteRecoveryConfiguration(const Values& values)
    : values_(values) {
    const Values& v = values;
    requireThat(v.settleMs >= 0 && v.maximumSettleMs >= v.settleMs,
                "route recovery settle times must satisfy 0 <= settle <= maximum settle");
    requireThat(v.replacementTimeoutMs > 0 && v.firstFrameTimeoutMs > 0 && v.retryBackoffMs >= 0,
                "route recovery attempt time-outs must be positive and the back-off not negative");
    requireThat(v.watchdogTriggerMs > 0 && v.watchdogGapMs > 0 && v.maxAttempts > 0,
                "route recovery watchdog times and attempts must be positive");
    // One frame can't pass probation, because the measured span runs from the first accepted frame
    // to the last and would be 0, below the smallest span accepted. Hence the minimum of two.
    requireThat(v.probationMs > 0 && v.probationMinimumAcceptedFrames >= 2,
                "route recovery probation must be positive and need at least two frames");
    // The attempt budget: every attempt's two time-outs and the back-offs between attempts.
    std::optional<std::int64_t> budget;
    // The budget stays empty if any of the sums or products overflows, and the check after this
    // block then rejects the configuration.
    if (const auto perAttempt = checkedAdd(v.replacementTimeoutMs, v.firstFrameTimeoutMs)) {
        const auto attempts = checkedMul(v.maxAttempts, *perAttempt);
        // There is no back-off after the last attempt, so two attempts have one back-off between
        // them.
        const auto backoffs = checkedMul(v.maxAttempts - 1, v.retryBackoffMs);
        if (attempts && backoffs) budget = checkedAdd(*attempts, *backoffs);
    }
    requireThat(budget.has_value(), "route recovery attempt budget overflows");
    // A watchdog episode is dated from the last sign of life, so the trigger time has already been
    // spent when its first attempt begins.
    const auto afterTrigger = checkedAdd(*budget, v.watchdogTriggerMs);
    // A route-change episode is dated from its first change and may spend the whole maximum settle
    // before the first attempt. The gap must hold whichever of the two sums is larger. Probation
    // is not part of either sum; the episode deadline cuts it short where needed.
    const auto afterSettle = checkedAdd(v.maximumSettleMs, *budget);
    requireThat(afterTrigger && afterSettle && v.watchdogGapMs >= *afterTrigger &&
                    v.watchdogGapMs >= *afterSettle,
                "route recovery episode budget cannot hold its attempts");
}

// These values fit with little to spare. One attempt takes 550 + 1200 = 1750 ms, two take 3500,
// and one back-off of 250 makes a budget of 3750. Adding the trigger gives 4750 and adding the
// maximum settle gives 4950, both within the 5000 ms gap. Raising a time-out by more than 25 ms,
// with two attempts, makes the constructor's check fail.
SystemAudioRouteRecoveryConfiguration SystemAudioRouteRecoveryConfiguration::recorder() {
    return SystemAudioRouteRecoveryConfiguration(Values{
        .settleMs = 300,
        .maximumSettleMs = 1200,
        .replacementTimeoutMs = 550,
        .firstFrameTimeoutMs = 1200,
        .retryBackoffMs = 250,
        .watchdogTriggerMs = 1000,
        .watchdogGapMs = 5000,
        .maxAttempts = 2,
        .probationMs = 750,
        .probationMinimumAcceptedFrames = 3,
    });
}

// Raw values ------------------------------------------------------------------------------------

std::string_view rawValue(SystemAudioReplacementFailure value) {
    return detail::rawOf(kFailures, value);
}
std::string_view rawValue(SystemAudioRouteEventKind value) {
    return detail::rawOf(kRouteEventKinds, value);
}

template <>
std::optional<SystemAudioReplacementFailure> fromRaw<SystemAudioReplacementFailure>(
    std::string_view raw) {
    return detail::valueOf(kFailures, raw);
}
template <>
std::optional<SystemAudioRouteEventKind> fromRaw<SystemAudioRouteEventKind>(std::string_view raw) {
    return detail::valueOf(kRouteEventKinds, raw);
}

template <>
std::span<const SystemAudioReplacementFailure> allCases<SystemAudioReplacementFailure>() {
    // The span views the static array, so it stays valid after the call returns.
    return kAllFailures;
}
template <>
std::span<const SystemAudioRouteEventKind> allCases<SystemAudioRouteEventKind>() {
    return kAllRouteEventKinds;
}

// Phase -----------------------------------------------------------------------------------------

Phase Phase::settling(std::int64_t token, std::int64_t deadlineMs) {
    // The factories fill just the fields their kind carries. The token ties the phase to one timer
    // request, so a timer from an earlier settle no longer matches.
    Phase phase(Kind::settling);
    phase.token_ = token;
    phase.deadlineMs_ = deadlineMs;
    return phase;
}

Phase Phase::awaitingReplacement(SystemAudioTapGeneration generation, std::int64_t attempt,
                                 std::int64_t deadlineMs) {
    Phase phase(Kind::awaitingReplacement);
    phase.generation_ = generation;
    phase.attempt_ = attempt;
    phase.deadlineMs_ = deadlineMs;
    return phase;
}

Phase Phase::awaitingFirstAcceptedFrame(SystemAudioTapGeneration generation, std::int64_t attempt,
                                        std::int64_t deadlineMs) {
    Phase phase(Kind::awaitingFirstAcceptedFrame);
    phase.generation_ = generation;
    phase.attempt_ = attempt;
    phase.deadlineMs_ = deadlineMs;
    return phase;
}

Phase Phase::probation(SystemAudioTapGeneration generation, std::int64_t attempt,
                       std::int64_t startedAtMs, std::int64_t deadlineMs,
                       std::int64_t acceptedFrames, std::int64_t lastAcceptedFrameAtMs) {
    Phase phase(Kind::probation);
    phase.generation_ = generation;
    phase.attempt_ = attempt;
    phase.startedAtMs_ = startedAtMs;
    phase.deadlineMs_ = deadlineMs;
    phase.acceptedFrames_ = acceptedFrames;
    phase.lastAcceptedFrameAtMs_ = lastAcceptedFrameAtMs;
    return phase;
}

// The finished attempt's number goes into the same field that a running attempt uses. The
// accessors keep the two apart: attempt() refuses this kind and completedAttempt() accepts it
// alone.
Phase Phase::backingOff(std::int64_t token, std::int64_t completedAttempt,
                        std::int64_t deadlineMs) {
    Phase phase(Kind::backingOff);
    phase.token_ = token;
    phase.attempt_ = completedAttempt;
    phase.deadlineMs_ = deadlineMs;
    return phase;
}

Phase Phase::stopping(std::uint64_t cutoffFrameSequence) {
    Phase phase(Kind::stopping);
    phase.cutoffFrameSequence_ = cutoffFrameSequence;
    return phase;
}

// Reading a field the current kind doesn't carry is reported as a programming error instead of
// returning a leftover value. The policy reads the private fields directly and bypasses this
// check, so its handlers must test the kind first.
void Phase::require(bool carries, const char* field) const {
    if (!carries) programmingError(field);
}

std::int64_t Phase::token() const {
    require(kind_ == Kind::settling || kind_ == Kind::backingOff, "recovery phase has no token");
    return token_;
}

std::int64_t Phase::deadlineMs() const {
    require(kind_ == Kind::settling || kind_ == Kind::awaitingReplacement ||
                kind_ == Kind::awaitingFirstAcceptedFrame || kind_ == Kind::probation ||
                kind_ == Kind::backingOff,
            "recovery phase has no deadline");
    return deadlineMs_;
}

SystemAudioTapGeneration Phase::generation() const {
    require(kind_ == Kind::awaitingReplacement || kind_ == Kind::awaitingFirstAcceptedFrame ||
                kind_ == Kind::probation,
            "recovery phase has no generation");
    return generation_;
}

std::int64_t Phase::attempt() const {
    require(kind_ == Kind::awaitingReplacement || kind_ == Kind::awaitingFirstAcceptedFrame ||
                kind_ == Kind::probation,
            "recovery phase has no attempt");
    return attempt_;
}

std::int64_t Phase::startedAtMs() const {
    require(kind_ == Kind::probation, "recovery phase has no probation start");
    return startedAtMs_;
}

std::int64_t Phase::acceptedFrames() const {
    require(kind_ == Kind::probation, "recovery phase has no accepted frames");
    return acceptedFrames_;
}

std::int64_t Phase::lastAcceptedFrameAtMs() const {
    require(kind_ == Kind::probation, "recovery phase has no last accepted frame");
    return lastAcceptedFrameAtMs_;
}

std::int64_t Phase::completedAttempt() const {
    require(kind_ == Kind::backingOff, "recovery phase has no completed attempt");
    return attempt_;
}

std::uint64_t Phase::cutoffFrameSequence() const {
    require(kind_ == Kind::stopping, "recovery phase has no cut-off");
    return cutoffFrameSequence_;
}

// Matches a generation in any of the three phases of a running attempt. Settling and backing off
// have no running attempt, so they give false whatever the generation field holds.
bool Phase::isAttemptFor(SystemAudioTapGeneration generation) const {
    return (kind_ == Kind::awaitingReplacement || kind_ == Kind::awaitingFirstAcceptedFrame ||
            kind_ == Kind::probation) &&
           generation_ == generation;
}

// Command ---------------------------------------------------------------------------------------

Command Command::scheduleSettle(std::int64_t token, std::int64_t deadlineMs) {
    Command command(Kind::scheduleSettle);
    command.token_ = token;
    command.deadlineMs_ = deadlineMs;
    return command;
}

// The generation is copied out of the request so that generation() and request() name the same
// tap.
Command Command::beginReplacement(SystemAudioReplacementRequest request) {
    Command command(Kind::beginReplacement);
    command.generation_ = request.generation;
    command.request_ = request;
    return command;
}

// The deadline in a command is when the timer should fire. For this and the first-frame time-out,
// the policy passes one millisecond more than the phase's own deadline.
Command Command::scheduleReplacementTimeout(Generation generation, std::int64_t deadlineMs) {
    Command command(Kind::scheduleReplacementTimeout);
    command.generation_ = generation;
    command.deadlineMs_ = deadlineMs;
    return command;
}

Command Command::scheduleFirstFrameTimeout(Generation generation, std::int64_t deadlineMs) {
    Command command(Kind::scheduleFirstFrameTimeout);
    command.generation_ = generation;
    command.deadlineMs_ = deadlineMs;
    return command;
}

Command Command::scheduleProbationDeadline(Generation generation, std::int64_t deadlineMs) {
    Command command(Kind::scheduleProbationDeadline);
    command.generation_ = generation;
    command.deadlineMs_ = deadlineMs;
    return command;
}

Command Command::scheduleRetry(std::int64_t token, std::int64_t deadlineMs) {
    Command command(Kind::scheduleRetry);
    command.token_ = token;
    command.deadlineMs_ = deadlineMs;
    return command;
}

// Used for a replacement that has not been promoted, while retireGeneration is used for the active
// one.
Command Command::discardReplacement(Generation generation) {
    Command command(Kind::discardReplacement);
    command.generation_ = generation;
    return command;
}

Command Command::retireGeneration(Generation generation) {
    Command command(Kind::retireGeneration);
    command.generation_ = generation;
    return command;
}

// The second argument is the generation that was active before the promotion, and it is empty when
// there was none.
Command Command::promoteReplacement(Generation generation, std::optional<Generation> retire) {
    Command command(Kind::promoteReplacement);
    command.generation_ = generation;
    command.retire_ = retire;
    return command;
}

Command Command::armReplacementUnproven(Generation generation, std::optional<Generation> retire) {
    Command command(Kind::armReplacementUnproven);
    command.generation_ = generation;
    command.retire_ = retire;
    return command;
}

Command Command::retainAdvancingActive(Generation generation, SystemAudioRecoveryTrigger trigger) {
    Command command(Kind::retainAdvancingActive);
    command.generation_ = generation;
    command.trigger_ = trigger;
    return command;
}

Command Command::cancelRecoveryTimers() { return Command(Kind::cancelRecoveryTimers); }

Command Command::markSystemUnavailable() { return Command(Kind::markSystemUnavailable); }

void Command::require(bool carries, const char* field) const {
    if (!carries) programmingError(field);
}

std::int64_t Command::token() const {
    require(kind_ == Kind::scheduleSettle || kind_ == Kind::scheduleRetry,
            "recovery command has no token");
    return token_;
}

std::int64_t Command::deadlineMs() const {
    require(kind_ == Kind::scheduleSettle || kind_ == Kind::scheduleReplacementTimeout ||
                kind_ == Kind::scheduleFirstFrameTimeout ||
                kind_ == Kind::scheduleProbationDeadline || kind_ == Kind::scheduleRetry,
            "recovery command has no deadline");
    return deadlineMs_;
}

// This check lists the kinds without a generation, unlike the other accessors, which list the
// kinds that have the field. A new kind without a generation must be added here, or the accessor
// will accept it.
SystemAudioTapGeneration Command::generation() const {
    require(kind_ != Kind::scheduleSettle && kind_ != Kind::scheduleRetry &&
                kind_ != Kind::cancelRecoveryTimers && kind_ != Kind::markSystemUnavailable,
            "recovery command has no generation");
    return generation_;
}

const SystemAudioReplacementRequest& Command::request() const {
    require(kind_ == Kind::beginReplacement, "recovery command has no replacement request");
    return request_;
}

// An empty result is valid here and means there is no earlier generation to retire; asking a
// command of another kind is the error.
std::optional<SystemAudioTapGeneration> Command::retireGenerationAfter() const {
    require(kind_ == Kind::promoteReplacement || kind_ == Kind::armReplacementUnproven,
            "recovery command names no generation to retire");
    return retire_;
}

SystemAudioRecoveryTrigger Command::trigger() const {
    require(kind_ == Kind::retainAdvancingActive, "recovery command has no trigger");
    return trigger_;
}

// Policy ----------------------------------------------------------------------------------------

SystemAudioRouteRecoveryPolicy::SystemAudioRouteRecoveryPolicy(
    SystemAudioRouteRecoveryConfiguration configuration, std::optional<Generation> activeGeneration)
    : configuration_(configuration),
      generationFence_(activeGeneration),
      nextGenerationRawValue_(activeGeneration ? activeGeneration->rawValue : 0) {}

// Keeps a deadline inside the running episode. With no episode deadline set, the value passes
// through unchanged.
std::int64_t SystemAudioRouteRecoveryPolicy::cappedAt(std::int64_t deadlineMs) const {
    return episodeDeadlineMs_ ? std::min(deadlineMs, *episodeDeadlineMs_) : deadlineMs;
}

// Adds a duration and cuts the result at the episode deadline. A start at 10000 with 550 ms gives
// 10550, or 10300 if the episode ends then. A sum that overflows is later than any deadline, so it
// becomes the episode deadline, or the largest time if there is none.
std::int64_t SystemAudioRouteRecoveryPolicy::capped(std::int64_t startMs,
                                                    std::int64_t durationMs) const {
    if (const auto sum = checkedAdd(startMs, durationMs)) return cappedAt(*sum);
    return episodeDeadlineMs_.value_or(kMax);
}

// Leaves the phase, the attempt count and the trigger alone, so callers must set those themselves
// where they matter.
void SystemAudioRouteRecoveryPolicy::resetEpisode() {
    firstRouteChangeAtMs_.reset();
    episodeDeadlineMs_.reset();
    activeWriterAdvancedDuringEpisode_ = false;
}

// Closes an episode with the active generation untouched. Timers requested earlier may still fire
// afterwards, but the idle phase matches none of their handlers.
void SystemAudioRouteRecoveryPolicy::endEpisodeIdle() {
    phase_ = Phase::idle();
    attemptCount_ = 0;
    resetEpisode();
}

// Changes the fence and nothing else. The caller must also return a discardReplacement command for
// the candidate, as the real tap isn't touched here.
void SystemAudioRouteRecoveryPolicy::clearCandidate() {
    if (const auto candidate = generationFence_.candidate()) {
        generationFence_.discardCandidate(*candidate);
    }
}

// Starts an episode that has no settle phase. The time budget runs from the anchor, which may be
// earlier than now. Clearing the first route change lets a change that arrives later in this
// episode start its own settle limit, while the episode deadline set here stays in force.
void SystemAudioRouteRecoveryPolicy::openEpisode(SystemAudioRecoveryTrigger trigger,
                                                 std::int64_t anchorMs) {
    attemptCount_ = 0;
    firstRouteChangeAtMs_.reset();
    activeWriterAdvancedDuringEpisode_ = false;
    episodeDeadlineMs_ = saturatingAdd(anchorMs, configuration_.watchdogGapMs());
    trigger_ = trigger;
}

// Starts or restarts the settle phase. It is accepted while exhausted too, which makes it the way
// back from giving up; a stop in progress or finished is final and ignores it.
SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::routeChanged(
    SystemAudioRouteEventKind kind, std::int64_t atMs) {
    if (kind != SystemAudioRouteEventKind::defaultOutputChanged || atMs < 0 ||
        phase_.kind() == PhaseKind::stopping || phase_.kind() == PhaseKind::stopped) {
        return {};
    }
    // Frames the active tap delivered before this change don't show that it survived the change,
    // so the evidence is gathered again.
    activeWriterAdvancedDuringEpisode_ = false;
    Commands commands;
    // A candidate started before this change is dropped, and the attempts begin again from zero.
    if (const auto candidate = generationFence_.candidate()) {
        commands.push_back(Command::discardReplacement(*candidate));
        clearCandidate();
        attemptCount_ = 0;
    }
    // These phases have no candidate, because it was cleared when the attempt failed, so the reset
    // above doesn't reach them. Without this one the old attempts would count against the new
    // route.
    if (phase_.kind() == PhaseKind::backingOff || phase_.kind() == PhaseKind::exhausted) {
        attemptCount_ = 0;
    }
    // The first change is kept through a burst, and a deadline that is already set is not moved.
    // Later changes can renew the attempts but can't prolong the episode.
    if (!firstRouteChangeAtMs_) {
        firstRouteChangeAtMs_ = atMs;
        if (!episodeDeadlineMs_) {
            episodeDeadlineMs_ = saturatingAdd(atMs, configuration_.watchdogGapMs());
        }
    }
    trigger_ = SystemAudioRecoveryTrigger::routeChange;
    // Incrementing past the largest value would overflow, and reusing a token would let an old
    // timer match. Recovery is given up instead.
    if (nextSettleToken_ == kMax) {
        const auto exhausted = exhaust();
        commands.insert(commands.end(), exhausted.begin(), exhausted.end());
        return commands;
    }
    // A fresh token makes the timers of earlier settles stale, so they need no explicit cancel.
    const std::int64_t token = ++nextSettleToken_;
    // Each change pushes the settle out, but never past the maximum settle after the first
    // change of the episode (a sum that overflowed loses to the other one).
    const auto fromLatest = checkedAdd(atMs, configuration_.settleMs());
    const auto fromFirst = checkedAdd(*firstRouteChangeAtMs_, configuration_.maximumSettleMs());
    std::int64_t deadline = kMax;
    if (fromLatest && fromFirst) {
        // With the recorder's values, changes at 0, 250, 500, 750 and 1000 give deadlines of 300,
        // 550, 800, 1050 and then 1200 instead of 1300. A change at 3000 in the same episode also
        // gives 1200, which has already passed, so its timer is due at once.
        deadline = std::min(*fromLatest, *fromFirst);
    } else if (fromLatest || fromFirst) {
        deadline = fromLatest ? *fromLatest : *fromFirst;
    }
    deadline = cappedAt(deadline);
    phase_ = Phase::settling(token, deadline);
    commands.push_back(Command::scheduleSettle(token, deadline));
    return commands;
}

SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::settleTimerFired(
    std::int64_t token, std::int64_t nowMs) {
    if (phase_.kind() != PhaseKind::settling || phase_.token_ != token || nowMs < 0) return {};
    // A timer that fires early is asked for again with the same token and deadline; the phase does
    // not change.
    if (nowMs < phase_.deadlineMs_) return {Command::scheduleSettle(token, phase_.deadlineMs_)};
    return beginReplacement(nowMs);
}

// Starts the next attempt for a settle, a retry or a newly opened episode. The caller must have
// set the trigger and the episode deadline; without a deadline this gives up.
SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::beginReplacement(
    std::int64_t atMs) {
    // Starting exactly at the episode deadline is still allowed. One millisecond later ends in
    // exhaust(), as do spent attempts and a used-up generation counter.
    if (attemptCount_ >= configuration_.maxAttempts() || !episodeDeadlineMs_ ||
        *episodeDeadlineMs_ < atMs || nextGenerationRawValue_ == kMax) {
        return exhaust();
    }
    ++attemptCount_;
    // Raw values count up from the initial active generation and are not reset between episodes,
    // so a late callback from an old tap can't be taken for the new one.
    const Generation generation{++nextGenerationRawValue_};
    generationFence_.beginCandidate(generation);
    // The deadline itself is still in time. A start at 10000 gives a deadline of 10550 and a timer
    // at 10551, the first moment at which the time-out handler sees the deadline as passed.
    const std::int64_t deadline = capped(atMs, configuration_.replacementTimeoutMs());
    phase_ = Phase::awaitingReplacement(generation, attemptCount_, deadline);
    return {Command::beginReplacement({generation, attemptCount_, trigger_}),
            Command::scheduleReplacementTimeout(generation, saturatingAdd(deadline, 1))};
}

SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::replacementStarted(
    Generation generation, std::int64_t atMs) {
    if (atMs < 0 || generationFence_.active() == generation) return {};
    // The current attempt has already started. A repeated report for it changes nothing, while one
    // for another generation is a leftover tap that has to be discarded.
    if (phase_.kind() == PhaseKind::awaitingFirstAcceptedFrame ||
        phase_.kind() == PhaseKind::probation) {
        if (phase_.generation_ == generation) return {};
        return {Command::discardReplacement(generation)};
    }
    if (phase_.isAttemptFor(PhaseKind::awaitingReplacement, generation) &&
        generationFence_.candidate() == generation) {
        // The start may be reported late but before its timer has fired. The reported time
        // decides, so the attempt fails here without waiting for the timer.
        if (phase_.deadlineMs_ < atMs) return failAttempt(generation, atMs);
        const std::int64_t deadline = capped(atMs, configuration_.firstFrameTimeoutMs());
        phase_ = Phase::awaitingFirstAcceptedFrame(generation, phase_.attempt_, deadline);
        return {Command::scheduleFirstFrameTimeout(generation, saturatingAdd(deadline, 1))};
    }
    // A start of a generation the episode no longer waits for: its tap must not stay.
    return {Command::discardReplacement(generation)};
}

// Acts after replacementStarted() has moved the phase on. If a frame was accepted before the start
// call returned, the phase is already probation and this does nothing.
SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::replacementStartReturned(
    Generation generation, std::int64_t atMs) {
    if (atMs < 0 || !phase_.isAttemptFor(PhaseKind::awaitingFirstAcceptedFrame, generation) ||
        generationFence_.candidate() != generation) {
        return {};
    }
    // A route change during the episode replaces the trigger, so a replacement begun after that
    // goes through the normal proof.
    if (trigger_ == SystemAudioRecoveryTrigger::initialStartFailure) {
        // Nothing was recording system audio: arm the replacement without waiting for proof.
        const auto previous = generationFence_.active();
        // The active generation was read before this line because promotion puts the candidate in
        // its place, and the command needs the old one.
        generationFence_.promoteCandidate(generation);
        endEpisodeIdle();
        return {Command::armReplacementUnproven(generation, previous)};
    }
    // The first-frame window restarts when the start call returns.
    const std::int64_t deadline = capped(atMs, configuration_.firstFrameTimeoutMs());
    // The timer asked for at the start may fire before this later deadline.
    // firstFrameTimeoutFired() then finds time left and asks for a new timer instead of failing
    // the attempt.
    phase_ = Phase::awaitingFirstAcceptedFrame(generation, phase_.attempt_, deadline);
    return {Command::scheduleFirstFrameTimeout(generation, saturatingAdd(deadline, 1))};
}

// The common way out for reported failures and for both time-outs. The reason has no effect on the
// decision. A report for a generation that is no longer the candidate is dropped, so one attempt
// can't fail twice.
SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::replacementFailed(
    Generation generation, SystemAudioReplacementFailure /*failure*/, std::int64_t atMs) {
    if (atMs < 0 || generationFence_.candidate() != generation ||
        !phase_.isAttemptFor(generation)) {
        return {};
    }
    return failAttempt(generation, atMs);
}

// Discards the attempt's tap, then either backs off for another try or gives up. The candidate is
// cleared first so that exhaust() finds none and doesn't return a second discard for it.
SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::failAttempt(Generation generation,
                                                                             std::int64_t atMs) {
    clearCandidate();
    Commands commands{Command::discardReplacement(generation)};
    // If the active tap delivered frames during the episode there is no reason to retry: exhaust()
    // will keep that tap. Otherwise a retry needs an attempt left, an episode deadline that hasn't
    // passed and an unused token. With two attempts, the first failure can back off and the second
    // can't.
    const bool mayRetry = !activeWriterAdvancedDuringEpisode_ &&
                          attemptCount_ < configuration_.maxAttempts() && episodeDeadlineMs_ &&
                          *episodeDeadlineMs_ >= atMs && nextRetryToken_ < kMax;
    if (mayRetry) {
        const std::int64_t token = ++nextRetryToken_;
        // When the episode deadline cuts the back-off short, a retry timer that arrives after it
        // makes beginReplacement() give up.
        const std::int64_t deadline = capped(atMs, configuration_.retryBackoffMs());
        phase_ = Phase::backingOff(token, attemptCount_, deadline);
        commands.push_back(Command::scheduleRetry(token, deadline));
        return commands;
    }
    const auto exhausted = exhaust();
    commands.insert(commands.end(), exhausted.begin(), exhausted.end());
    return commands;
}

SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::replacementTimeoutFired(
    Generation generation, std::int64_t nowMs) {
    if (nowMs < 0 || !phase_.isAttemptFor(PhaseKind::awaitingReplacement, generation)) return {};
    // A timer at or before the deadline is too early to fail the attempt, so it is requested again
    // for one millisecond after the deadline.
    if (phase_.deadlineMs_ < nowMs) {
        return replacementFailed(generation, SystemAudioReplacementFailure::replacementTimedOut,
                                 nowMs);
    }
    return {Command::scheduleReplacementTimeout(generation, saturatingAdd(phase_.deadlineMs_, 1))};
}

SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::firstFrameTimeoutFired(
    Generation generation, std::int64_t nowMs) {
    if (nowMs < 0 || !phase_.isAttemptFor(PhaseKind::awaitingFirstAcceptedFrame, generation)) {
        return {};
    }
    if (phase_.deadlineMs_ < nowMs) {
        return replacementFailed(generation, SystemAudioReplacementFailure::firstFrameTimedOut,
                                 nowMs);
    }
    return {Command::scheduleFirstFrameTimeout(generation, saturatingAdd(phase_.deadlineMs_, 1))};
}

// Takes later candidate frames as well as the first. The first one within its window opens
// probation with a count of 1, and the following ones raise the count and move the last-frame
// time. Frames after the deadline don't count.
SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::writerAcceptedFirstFrame(
    Generation generation, std::int64_t acceptedAtMs) {
    if (acceptedAtMs < 0 || generationFence_.candidate() != generation) return {};
    if (phase_.isAttemptFor(PhaseKind::awaitingFirstAcceptedFrame, generation) &&
        phase_.deadlineMs_ >= acceptedAtMs) {
        const std::int64_t deadline = capped(acceptedAtMs, configuration_.probationMs());
        phase_ =
            Phase::probation(generation, phase_.attempt_, acceptedAtMs, deadline, 1, acceptedAtMs);
        // No extra millisecond is added here, because probationDeadlineFired() already judges the
        // candidate at the deadline itself.
        return {Command::scheduleProbationDeadline(generation, deadline)};
    }
    if (phase_.isAttemptFor(PhaseKind::probation, generation) &&
        phase_.deadlineMs_ >= acceptedAtMs) {
        // Counting changes the phase in place, so the start and deadline of probation stay as the
        // first frame set them.
        phase_.acceptedFrames_ = saturatingAdd(phase_.acceptedFrames_, 1);
        phase_.lastAcceptedFrameAtMs_ = acceptedAtMs;
    }
    return {};
}

SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::probationDeadlineFired(
    Generation generation, std::int64_t nowMs) {
    if (nowMs < 0 || !phase_.isAttemptFor(PhaseKind::probation, generation)) return {};
    // This refers to the live phase, not a copy. The values must be read before the calls at the
    // end, which replace the phase.
    const Phase& p = phase_;
    if (nowMs < p.deadlineMs_)
        return {Command::scheduleProbationDeadline(generation, p.deadlineMs_)};
    // The candidate must have delivered enough frames, spread over at least half the probation,
    // and still be delivering near its end.
    const std::int64_t probationMs = configuration_.probationMs();
    // With 750 ms the frames must span at least 375 ms and the last may lie at most 250 ms before
    // the deadline. If probation runs from 1000 to 1750, the last frame must come at 1500 or
    // later. Very short probations use 1 ms, as the divisions could give 0.
    const std::int64_t minimumSpan = probationMs <= 2 ? 1 : probationMs / 2;
    const std::int64_t maximumTrailingGap = probationMs <= 2 ? 1 : probationMs / 3;
    // The limits come from the configured probation, even if the episode deadline made this one
    // shorter. A window cut to 300 ms can't hold a span of 375 ms, so such a candidate fails.
    const bool proven = p.acceptedFrames_ >= configuration_.probationMinimumAcceptedFrames() &&
                        p.lastAcceptedFrameAtMs_ >= p.startedAtMs_ &&
                        p.lastAcceptedFrameAtMs_ - p.startedAtMs_ >= minimumSpan &&
                        p.deadlineMs_ - p.lastAcceptedFrameAtMs_ <= maximumTrailingGap;
    if (proven) return promoteProvenCandidate(generation);
    return failAttempt(generation, nowMs);
}

SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::promoteProvenCandidate(
    Generation generation) {
    std::optional<Generation> retire;
    if (generationFence_.candidate() == generation) {
        // Read before the promotion, while the fence still names the old tap, so that the command
        // can say which one to retire.
        retire = generationFence_.active();
        generationFence_.promoteCandidate(generation);
    }
    endEpisodeIdle();
    return {Command::promoteReplacement(generation, retire)};
}

SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::retryTimerFired(
    std::int64_t token, std::int64_t nowMs) {
    if (phase_.kind() != PhaseKind::backingOff || phase_.token_ != token || nowMs < 0) return {};
    // The back-off is over at the deadline itself. An earlier timer is requested again with the
    // same token.
    if (nowMs >= phase_.deadlineMs_) return beginReplacement(nowMs);
    return {Command::scheduleRetry(token, phase_.deadlineMs_)};
}

// Ends an episode that can't go on, in one of two ways: back to idle with the active tap kept, or
// to the exhausted phase with system audio given up. Timers are cancelled and a remaining
// candidate is discarded in both cases.
SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::exhaust() {
    Commands commands{Command::cancelRecoveryTimers()};
    if (const auto candidate = generationFence_.candidate()) {
        commands.push_back(Command::discardReplacement(*candidate));
        clearCandidate();
    }
    const auto active = generationFence_.active();
    // The flag is tested before the episode is reset, since the reset clears it. The trigger
    // survives the reset and can still be reported below.
    if (activeWriterAdvancedDuringEpisode_ && active) {
        // The active tap kept delivering during the episode: keep it.
        endEpisodeIdle();
        commands.push_back(Command::retainAdvancingActive(*active, trigger_));
        return commands;
    }
    // The active tap showed no progress, so it goes too. The attempt count is left as it is;
    // routeChanged() sets it to zero when it leaves the exhausted phase.
    if (active) commands.push_back(Command::retireGeneration(*active));
    generationFence_.stop();
    phase_ = Phase::exhausted();
    resetEpisode();
    commands.push_back(Command::markSystemUnavailable());
    return commands;
}

// Records that the old tap still works while a recovery is under way. This decides later whether
// failAttempt() retries and whether exhaust() keeps the tap. Frames outside an episode prove
// nothing about it and are ignored.
void SystemAudioRouteRecoveryPolicy::writerAcceptedActiveFrame(Generation generation) {
    switch (phase_.kind()) {
        case PhaseKind::settling:
        case PhaseKind::awaitingReplacement:
        case PhaseKind::awaitingFirstAcceptedFrame:
        case PhaseKind::probation:
        case PhaseKind::backingOff:
            if (generationFence_.active() == generation) activeWriterAdvancedDuringEpisode_ = true;
            return;
        case PhaseKind::stopping:
        case PhaseKind::idle:
        case PhaseKind::exhausted:
        case PhaseKind::stopped:
            return;
    }
}

// Opens an episode when the active tap has been silent too long. It acts in the idle phase alone,
// so a recovery already in progress is not restarted.
SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::frameGapWatchdogFired(
    std::int64_t lastAcceptedFrameAtMs, std::int64_t nowMs, bool isSuspended,
    std::optional<std::int64_t> lastResumedAtMs) {
    if (isSuspended || phase_.kind() != PhaseKind::idle) return {};
    if (lastAcceptedFrameAtMs < 0 || nowMs < 0 || (lastResumedAtMs && *lastResumedAtMs < 0)) {
        return {};
    }
    // Silence is measured from the resume if that is later, so time spent suspended doesn't count
    // as a gap. With a last frame at 20000 and a resume at 50000, a check at 50800 sees 800 ms and
    // does nothing, while one at 51001 starts a replacement.
    const std::int64_t anchor =
        lastResumedAtMs ? std::max(lastAcceptedFrameAtMs, *lastResumedAtMs) : lastAcceptedFrameAtMs;
    if (nowMs < anchor || nowMs - anchor <= configuration_.watchdogTriggerMs()) return {};
    // The budget runs from the anchor and not from now. In that example the episode ends at 55000,
    // and a first check after that time makes beginReplacement() give up without an attempt.
    openEpisode(SystemAudioRecoveryTrigger::frameGapWatchdog, anchor);
    return beginReplacement(nowMs);
}

SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::cadenceMismatch(
    std::int64_t atMs) {
    if (phase_.kind() != PhaseKind::idle || atMs < 0) return {};
    openEpisode(SystemAudioRecoveryTrigger::cadenceMismatch, atMs);
    return beginReplacement(atMs);
}

// Differs from the cadence case by its trigger, which later lets replacementStartReturned() arm
// the tap without probation.
SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::initialStartFailed(
    std::int64_t atMs) {
    if (phase_.kind() != PhaseKind::idle || atMs < 0) return {};
    openEpisode(SystemAudioRecoveryTrigger::initialStartFailure, atMs);
    return beginReplacement(atMs);
}

SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::physicalStartGateInvalidated() {
    switch (phase_.kind()) {
        case PhaseKind::exhausted:
        case PhaseKind::stopped:
        // A stop in progress still drains the active tap up to its cut-off and retires it
        // itself; giving system audio up now would drop those frames.
        case PhaseKind::stopping:
            return {};
        // This includes the idle phase. With no episode running, the flag for a working active tap
        // is clear, so exhaust() retires the active tap and marks system audio unavailable.
        default:
            return exhaust();
    }
}

// Reuses the route-change path, so the new try gets a settle period, a fresh episode deadline and
// a full set of attempts. Outside the exhausted phase there is nothing to rearm.
SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::rearmAfterWake(std::int64_t atMs) {
    if (phase_.kind() != PhaseKind::exhausted) return {};
    return routeChanged(SystemAudioRouteEventKind::defaultOutputChanged, atMs);
}

// Abandons a running recovery and returns to idle with the active tap in place. From there the
// watchdog can open a new episode if frames still don't arrive.
SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::resume(std::int64_t atMs) {
    switch (phase_.kind()) {
        case PhaseKind::stopping:
        case PhaseKind::idle:
        case PhaseKind::exhausted:
        case PhaseKind::stopped:
            return {};
        default:
            break;
    }
    if (atMs < 0) return {};
    Commands commands{Command::cancelRecoveryTimers()};
    if (const auto candidate = generationFence_.candidate()) {
        commands.push_back(Command::discardReplacement(*candidate));
        clearCandidate();
    }
    endEpisodeIdle();
    return commands;
}

// First half of an orderly stop. Recovery ends at once, but the active generation stays in the
// fence so that frameDisposition() can still accept its frames up to and including the cut-off.
// finishStopping() must follow to retire it.
SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::beginStopping(
    std::uint64_t cutoffFrameSequence) {
    if (phase_.kind() == PhaseKind::stopping || phase_.kind() == PhaseKind::stopped) return {};
    Commands commands{Command::cancelRecoveryTimers()};
    if (const auto candidate = generationFence_.candidate()) {
        commands.push_back(Command::discardReplacement(*candidate));
        clearCandidate();
    }
    phase_ = Phase::stopping(cutoffFrameSequence);
    resetEpisode();
    return commands;
}

// Second half of the stop, which does nothing unless beginStopping() ran before. The stopped phase
// is final: none of the handlers leaves it.
SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::finishStopping() {
    if (phase_.kind() != PhaseKind::stopping) return {};
    Commands commands;
    if (const auto active = generationFence_.active()) {
        commands.push_back(Command::retireGeneration(*active));
    }
    generationFence_.stop();
    phase_ = Phase::stopped();
    resetEpisode();
    return commands;
}

SystemAudioRouteRecoveryCommands SystemAudioRouteRecoveryPolicy::stop() {
    if (phase_.kind() == PhaseKind::stopped) return {};
    // The cut-off of 0 has no effect, because finishStopping() follows within the same call and no
    // frame is judged in between. If a stop was already in progress, this returns nothing and the
    // next call completes it.
    Commands commands = beginStopping(0);
    const auto finished = finishStopping();
    commands.insert(commands.end(), finished.begin(), finished.end());
    return commands;
}

// Says what to do with a frame without changing any state. Recording that a candidate frame was
// seen is the separate job of observeCandidateFrame().
SystemAudioFrameGenerationDisposition SystemAudioRouteRecoveryPolicy::frameDisposition(
    Generation generation, std::int64_t atMs, std::uint64_t frameSequence) const {
    using D = SystemAudioFrameGenerationDisposition;
    if (phase_.kind() == PhaseKind::exhausted || phase_.kind() == PhaseKind::stopped) {
        return D::stale;
    }
    if (atMs < 0) return D::stale;
    if (phase_.kind() == PhaseKind::stopping) {
        // The cut-off frame itself still counts. With a cut-off of 120, frame 120 from the active
        // generation is active and frame 121 is stale.
        const bool beforeCutoff = frameSequence <= phase_.cutoffFrameSequence_;
        return beforeCutoff && generationFence_.active() == generation ? D::active : D::stale;
    }
    if (generationFence_.candidate() == generation) {
        // Candidate frames count as proof once the start was reported and until the phase's
        // deadline, inclusive. Earlier or later ones are stale.
        const bool windowOpen =
            (phase_.isAttemptFor(PhaseKind::awaitingFirstAcceptedFrame, generation) ||
             phase_.isAttemptFor(PhaseKind::probation, generation)) &&
            atMs <= phase_.deadlineMs_;
        return windowOpen ? D::candidateProof : D::stale;
    }
    if (generationFence_.active() == generation) {
        // Once a candidate frame has been observed, frames of the old tap are marked as suppressed
        // instead of active. Rolling the observation back is meant to undo this.
        return generationFence_.candidateFrameObserved() ? D::suppressedActive : D::active;
    }
    return D::stale;
}

bool SystemAudioRouteRecoveryPolicy::observeCandidateFrame(Generation generation,
                                                           std::int64_t atMs) {
    if (atMs < 0) return false;
    // The first frame was already recorded before probation began, so here the time window alone
    // decides.
    if (phase_.isAttemptFor(PhaseKind::probation, generation)) return atMs <= phase_.deadlineMs_;
    if (phase_.isAttemptFor(PhaseKind::awaitingFirstAcceptedFrame, generation) &&
        atMs <= phase_.deadlineMs_ && generationFence_.candidate() == generation) {
        return generationFence_.observeCandidateFrame(generation);
    }
    return false;
}

// Takes back an observation whose frame the writer has not accepted. After acceptance the phase is
// probation and the observation stands.
void SystemAudioRouteRecoveryPolicy::rollbackCandidateFrameObservation(Generation generation) {
    if (phase_.kind() != PhaseKind::awaitingFirstAcceptedFrame) return;
    generationFence_.rollbackCandidateFrameObservation(generation);
}

// Tells whether the time between two heartbeats is long enough to count as a resume. With a gap of
// 5000, heartbeats at 10000 and 15000 give false, and 10000 and 15001 give true. A missing or
// negative earlier heartbeat, a clock that went backwards or a gap that isn't positive gives
// false.
bool SystemAudioHeartbeatDiscontinuity::isResumeBoundary(
    std::optional<std::int64_t> previousHeartbeatAtMs, std::int64_t currentHeartbeatAtMs,
    std::int64_t watchdogGapMs) {
    return previousHeartbeatAtMs && *previousHeartbeatAtMs >= 0 &&
           currentHeartbeatAtMs >= *previousHeartbeatAtMs && watchdogGapMs > 0 &&
           currentHeartbeatAtMs - *previousHeartbeatAtMs > watchdogGapMs;
}

}  // namespace zelvar::audio
