/*
 * Finds microphone use by elimination: while dictation is listed, some other listed program has to
 * justify a positive answer.
 */
#include "ZelvarAudioSupport/DictationMicExclusion.h"

#include <algorithm>

namespace zelvar::audio {

namespace {
constexpr std::string_view kSystemPrefix = "com.apple.";
}  // namespace

bool DictationMicExclusion::effectiveMicActive(
    bool deviceRunning, const std::vector<std::string>& activeInputBundleIds,
    const std::function<bool(std::string_view)>& isCallApp) {
    if (!deviceRunning) return false;
    // An empty or system-only list also ends here as active, without asking isCallApp.
    if (std::find(activeInputBundleIds.begin(), activeInputBundleIds.end(), dictationBundleId) ==
        activeInputBundleIds.end()) {
        return true;
    }
    for (const auto& bundleId : activeInputBundleIds) {
        if (bundleId == dictationBundleId) continue;
        if (!std::string_view(bundleId).starts_with(kSystemPrefix)) return true;
        // An empty callback counts as no; calling it would throw.
        if (isCallApp && isCallApp(bundleId)) return true;
    }
    return false;
}

}  // namespace zelvar::audio
