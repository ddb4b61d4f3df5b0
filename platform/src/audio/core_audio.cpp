#include "zelvar/platform/audio/core_audio.h"

#include <memory>

namespace zelvar::platform::audio {

std::string adoptAudioString(AudioStringRef ref) {
    std::unique_ptr<const std::string> owned(ref);
    return owned ? *owned : std::string();
}

AudioObjectPropertyListenerBlock makeListenerBlock(
    std::function<void(std::uint32_t, const AudioObjectPropertyAddress*)> body) {
    return std::make_shared<
        const std::function<void(std::uint32_t, const AudioObjectPropertyAddress*)>>(
        std::move(body));
}

TapDescription TapDescription::stereoGlobalTapButExcludeProcesses(
    std::vector<AudioObjectID> processes) {
    TapDescription description;
    description.excludedProcesses = std::move(processes);
    description.stereoMixdown = true;
    return description;
}

}  // namespace zelvar::platform::audio
