// Vocabulary of the recorded microphone: the requested selection mode, why a microphone was
// chosen, the transport class of any audio device, which kind of endpoint to resolve, and whether
// a running process belongs to the call application. Also the state vocabulary of a track.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ZelvarAudioSupport/RawValue.h"

namespace zelvar::audio {

enum class AudioTrackState { disabled, starting, healthy, recovering, unavailable };

enum class MicSelectionMode { automatic, manual };

enum class MicSelectionReason { callEndpoint, systemDefault, manualDefault };

enum class AudioInputTransport { builtIn, bluetooth, usb, wired, unknown };

std::string_view rawValue(AudioTrackState value);
std::string_view rawValue(MicSelectionMode value);
std::string_view rawValue(MicSelectionReason value);
std::string_view rawValue(AudioInputTransport value);

template <>
std::optional<AudioTrackState> fromRaw<AudioTrackState>(std::string_view raw);
template <>
std::optional<MicSelectionMode> fromRaw<MicSelectionMode>(std::string_view raw);
template <>
std::optional<MicSelectionReason> fromRaw<MicSelectionReason>(std::string_view raw);
template <>
std::optional<AudioInputTransport> fromRaw<AudioInputTransport>(std::string_view raw);

// Either read the system default input and report it with `reason`, or use the one input device
// the call application records from.
struct MicEndpointResolutionDecision {
    enum class Kind { defaultSnapshot, callEndpoint };

    Kind kind = Kind::defaultSnapshot;
    // Set only for defaultSnapshot.
    std::optional<MicSelectionReason> reason;

    static MicEndpointResolutionDecision defaultSnapshot(MicSelectionReason reason);
    static MicEndpointResolutionDecision callEndpoint();

    bool operator==(const MicEndpointResolutionDecision&) const = default;
};

struct MicEndpointResolutionPolicy {
    static MicEndpointResolutionDecision decide(MicSelectionMode mode, bool hasCallContext,
                                                std::int64_t activeEndpointCount);
};

struct CallProcessMatcher {
    // True for the call application itself, its subsidiary processes ("<call>.<more>") and, for
    // the Safari browser, its separate web-content processes.
    static bool matches(std::string_view processBundleID, std::string_view callBundleID);
};

}  // namespace zelvar::audio
