/*
 * Picks one application out of three ranked sources and labels it with the evidence of the source
 * it came from. `choose` asks for the capture owners first, then the running applications, then
 * the one in front, and `canonicalFirst` reduces each of the two lists to a single entry. One
 * table serves the conversion between evidence and text in both directions.
 */
#include "ZelvarAudioSupport/TriggerEvidencePolicy.h"

#include <algorithm>

namespace zelvar::audio {

namespace {

// A new enumerator needs its own row here and a larger count.
constexpr detail::RawTable<NativeTriggerEvidence, 3> kEvidence{{
    {NativeTriggerEvidence::captureOwner, "native-capture-owner"},
    {NativeTriggerEvidence::processRunning, "native-process-running"},
    {NativeTriggerEvidence::frontmostApp, "frontmost-app"},
}};

std::optional<NativeTriggerApp> canonicalFirst(const std::vector<NativeTriggerApp>& apps,
                                               NativeTriggerEvidence evidence) {
    std::vector<NativeTriggerApp> copies;
    copies.reserve(apps.size());
    // The copies take `evidence` from the argument, so whatever evidence an entry arrived with is
    // dropped and the caller's list stays untouched.
    for (const auto& app : apps) copies.emplace_back(app.bundleId, app.appName, evidence);
    std::stable_sort(copies.begin(), copies.end(),
                     [](const NativeTriggerApp& a, const NativeTriggerApp& b) {
                         // The name matters only between equal identifiers: ("a.x", "Zed") comes
                         // before ("b.x", "Ann").
                         if (a.bundleId != b.bundleId) return a.bundleId < b.bundleId;
                         return a.appName < b.appName;
                     });
    if (copies.empty()) return std::nullopt;
    return copies.front();
}

}  // namespace

std::string_view rawValue(NativeTriggerEvidence value) { return detail::rawOf(kEvidence, value); }

template <>
std::optional<NativeTriggerEvidence> fromRaw<NativeTriggerEvidence>(std::string_view raw) {
    return detail::valueOf(kEvidence, raw);
}

std::optional<NativeTriggerApp> NativeTriggerEvidencePolicy::choose(
    const std::vector<NativeTriggerApp>& captureOwners,
    const std::vector<NativeTriggerApp>& runningKnownApps,
    const std::optional<NativeTriggerApp>& frontmostApp) {
    // One capture owner ends the search, even when a running application would sort before it.
    if (auto owner = canonicalFirst(captureOwners, NativeTriggerEvidence::captureOwner)) {
        return owner;
    }
    if (auto running = canonicalFirst(runningKnownApps, NativeTriggerEvidence::processRunning)) {
        return running;
    }
    if (frontmostApp) {
        return NativeTriggerApp(frontmostApp->bundleId, frontmostApp->appName,
                                NativeTriggerEvidence::frontmostApp);
    }
    return std::nullopt;
}

}  // namespace zelvar::audio
