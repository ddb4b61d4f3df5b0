/*
 * Helpers for audio code that take over string references, generate random identifiers, wrap
 * listener callbacks and build a tap description; only the identifier generator keeps state
 * between calls.
 */
#include "zelvar/platform/audio/core_audio.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <random>

namespace zelvar::platform::audio {

// Takes ownership of ref: the text is copied out and the original deleted, so the caller must not
// use ref again. Null gives an empty string.
std::string adoptAudioString(AudioStringRef ref) {
    std::unique_ptr<const std::string> owned(ref);
    return owned ? *owned : std::string();
}

std::string makeUUIDString() {
    static std::mutex mutex;
    static std::mt19937_64 generator(std::random_device{}());
    std::lock_guard lock(mutex);
    std::uint64_t a = generator(), b = generator();
    char text[40];
    // The literal 4 marks a random UUID, and 0x8000 | 14 random bits keeps the fourth group within
    // 8000 to BFFF.
    std::snprintf(text, sizeof text, "%08X-%04X-4%03X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return text;
}

// Copies of the returned pointer share one callable and compare equal; a second call makes a
// distinct block.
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
