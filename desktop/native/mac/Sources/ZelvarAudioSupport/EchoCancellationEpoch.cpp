/*
 * Turns echo cancellation decisions, each with a media position, into a bounded list of time
 * spans, and converts such lists to and from JSON. The ledger opens a span on an enabled decision
 * and closes it on the next disabled one; snapshot reads the list in between, finish ends it.
 * Parsing checks only shape and number type, so a list read from JSON still needs validate for
 * limits and order.
 */
#include "ZelvarAudioSupport/EchoCancellationEpoch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zelvar/base/json_integer.h"

namespace zelvar::audio {

namespace {

using Json = platform::json::Value;

// An epoch's bounds are integer literals that fit a signed 64-bit integer; floats are refused.
std::optional<std::int64_t> strictInt64(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return base::json::int64_by_rule(*found, base::json::IntegerRule::integerLiteral);
}

}  // namespace

std::int64_t echoCancellationMediaCursorMs(EchoCancellationMediaBoundary boundary,
                                           double micSeconds, double systemSeconds) {
    const auto kept = [](double seconds) { return std::isfinite(seconds) && seconds >= 0; };
    if (!kept(micSeconds) || !kept(systemSeconds)) return 0;
    // With mic at 1.2345 s and system at 1.5 s, an opening gives 1500 and a closing 1234.
    const double seconds = boundary == EchoCancellationMediaBoundary::opening
                               ? std::max(micSeconds, systemSeconds)
                               : std::min(micSeconds, systemSeconds);
    constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
    // INT64_MAX / 1000 seconds; at the bound itself the product already rounds to 2^63.
    constexpr double kLargestSeconds = 9223372036854776.0;
    const double ms = std::floor(seconds * 1000);
    // Both tests precede the cast because converting a double outside the integer's range is
    // undefined behaviour; a product that overflowed to infinity is caught here too.
    if (seconds > kLargestSeconds || ms >= 9223372036854775808.0) return kLargest;
    return static_cast<std::int64_t>(ms);
}

Json EchoCancellationEpoch::jsonObject() const {
    return Json{{"startMs", startMs}, {"endMs", endMs}};
}

std::optional<EchoCancellationEpoch> EchoCancellationEpoch::fromJson(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto start = strictInt64(json, "startMs");
    const auto end = strictInt64(json, "endMs");
    if (!start || !end) return std::nullopt;
    return EchoCancellationEpoch{*start, *end};
}

std::optional<std::vector<EchoCancellationEpoch>> EchoCancellationEpochEvidence::validate(
    const std::vector<EchoCancellationEpoch>& epochs) {
    if (epochs.size() > maximumEpochs) return std::nullopt;
    // Starting from 0 lets the first comparison refuse a negative start as well. Touching spans
    // such as [0, 100) and [100, 200) pass.
    std::int64_t previousEnd = 0;
    for (const auto& epoch : epochs) {
        if (epoch.startMs < previousEnd) return std::nullopt;
        if (epoch.endMs > maximumEndMs) return std::nullopt;
        if (epoch.startMs >= epoch.endMs) return std::nullopt;
        previousEnd = epoch.endMs;
    }
    return epochs;
}

Json EchoCancellationEpochEvidence::jsonArray(const std::vector<EchoCancellationEpoch>& epochs) {
    Json array = Json::array();
    for (const auto& epoch : epochs) array.push_back(epoch.jsonObject());
    return array;
}

std::optional<std::vector<EchoCancellationEpoch>> EchoCancellationEpochEvidence::fromJson(
    const Json& json) {
    if (!json.is_array()) return std::nullopt;
    // An empty array yields an empty list, which differs from none.
    std::vector<EchoCancellationEpoch> epochs;
    epochs.reserve(json.size());
    for (const auto& element : json) {
        const auto epoch = EchoCancellationEpoch::fromJson(element);
        if (!epoch) return std::nullopt;
        epochs.push_back(*epoch);
    }
    return epochs;
}

EchoCancellationEpochTransition EchoCancellationEpochTransition::opened(std::int64_t atMs) {
    return {Kind::opened, atMs, std::nullopt};
}

EchoCancellationEpochTransition EchoCancellationEpochTransition::closed(
    EchoCancellationEpoch epoch) {
    return {Kind::closed, std::nullopt, epoch};
}

EchoCancellationEpochTransition EchoCancellationEpochTransition::unchanged() {
    return {Kind::unchanged, std::nullopt, std::nullopt};
}

EchoCancellationEpochTransition EchoCancellationEpochTransition::evidenceInvalidated() {
    return {Kind::evidenceInvalidated, std::nullopt, std::nullopt};
}

EchoCancellationEpochTransition EchoCancellationEpochLedger::observe(
    const MicEchoCancellationDecision& decision, std::int64_t atMediaMs) {
    using Transition = EchoCancellationEpochTransition;
    // Once evidence is invalidated, later decisions stop here, so they cannot start a new list in
    // the same ledger.
    if (atMediaMs < 0 || !evidenceReliable_) return Transition::unchanged();
    if (decision.enabled) {
        if (openStartMs_) return Transition::unchanged();
        // The limit is tested on opening: with 256 closed spans another could not be stored, and
        // the whole evidence is given up rather than a shortened list kept.
        if (completed_.size() >= EchoCancellationEpochEvidence::maximumEpochs) {
            return invalidateEvidence();
        }
        openStartMs_ = atMediaMs;
        return Transition::opened(atMediaMs);
    }
    if (!openStartMs_) return Transition::unchanged();
    const std::int64_t start = *openStartMs_;
    openStartMs_.reset();
    // A span opened at 1500 and closed at 1234 or 1500 would be reversed or empty, so it is
    // dropped; an opened transition may thus have no closed one after it.
    if (start >= atMediaMs) return Transition::unchanged();
    const EchoCancellationEpoch epoch{start, atMediaMs};
    completed_.push_back(epoch);
    return Transition::closed(epoch);
}

EchoCancellationEpochTransition EchoCancellationEpochLedger::invalidateEvidence() {
    evidenceReliable_ = false;
    completed_.clear();
    // Otherwise a later finish would find the open span and append it to the cleared list.
    openStartMs_.reset();
    return EchoCancellationEpochTransition::evidenceInvalidated();
}

std::vector<EchoCancellationEpoch> EchoCancellationEpochLedger::finish(std::int64_t atMediaMs) {
    if (openStartMs_) {
        const std::int64_t start = *openStartMs_;
        openStartMs_.reset();
        // An end at or before the start discards the open span. It is already reset, so a second
        // finish returns the same list.
        if (start < atMediaMs) {
            if (completed_.size() >= EchoCancellationEpochEvidence::maximumEpochs) {
                invalidateEvidence();
                return {};
            }
            completed_.push_back({start, atMediaMs});
        }
    }
    return evidenceReliable_ ? completed_ : std::vector<EchoCancellationEpoch>{};
}

std::vector<EchoCancellationEpoch> EchoCancellationEpochLedger::snapshot(
    std::int64_t atMediaMs) const {
    if (!evidenceReliable_) return {};
    if (!openStartMs_ || *openStartMs_ >= atMediaMs ||
        completed_.size() >= EchoCancellationEpochEvidence::maximumEpochs) {
        return completed_;
    }
    // Working on a copy keeps the span open: opened at 1000, snapshots at 2000 and 3000 end with
    // [1000, 2000) and [1000, 3000).
    auto epochs = completed_;
    epochs.push_back({*openStartMs_, atMediaMs});
    return epochs;
}

}  // namespace zelvar::audio
