// Which application a call that uses the microphone is attributed to, and on what evidence: an
// application that captures microphone input, else a known call application that is running,
// else the application in front.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZelvarAudioSupport/RawValue.h"

namespace zelvar::audio {

enum class NativeTriggerEvidence { captureOwner, processRunning, frontmostApp };

std::string_view rawValue(NativeTriggerEvidence value);

template <>
std::optional<NativeTriggerEvidence> fromRaw<NativeTriggerEvidence>(std::string_view raw);

struct NativeTriggerApp {
    std::string bundleId;
    std::string appName;
    NativeTriggerEvidence evidence;

    NativeTriggerApp(std::string bundleId, std::string appName, NativeTriggerEvidence evidence)
        : bundleId(std::move(bundleId)), appName(std::move(appName)), evidence(evidence) {}

    bool operator==(const NativeTriggerApp&) const = default;
};

struct NativeTriggerEvidencePolicy {
    // The list an application arrives in decides its evidence; within a list the application
    // that sorts first by bundle identifier, then by name, wins, whatever the caller's order.
    static std::optional<NativeTriggerApp> choose(
        const std::vector<NativeTriggerApp>& captureOwners,
        const std::vector<NativeTriggerApp>& runningKnownApps,
        const std::optional<NativeTriggerApp>& frontmostApp);
};

}  // namespace zelvar::audio
