/*
 * Translates the microphone enumerations to and from fixed strings, chooses which kind of input
 * endpoint to resolve, and matches process bundle identifiers to a call application. One table per
 * enumeration serves both `rawValue` and `fromRaw`, so the two directions cannot drift apart. The
 * decision and the matching keep no state and depend on their arguments alone.
 */
#include "ZelvarAudioSupport/MicInputPolicy.h"

namespace zelvar::audio {

namespace {

constexpr detail::RawTable<AudioTrackState, 5> kTrackStates{{
    {AudioTrackState::disabled, "disabled"},
    {AudioTrackState::starting, "starting"},
    {AudioTrackState::healthy, "healthy"},
    {AudioTrackState::recovering, "recovering"},
    {AudioTrackState::unavailable, "unavailable"},
}};

constexpr detail::RawTable<MicSelectionMode, 2> kSelectionModes{{
    {MicSelectionMode::automatic, "automatic"},
    {MicSelectionMode::manual, "manual"},
}};

// The strings use snake case, unlike the enumerators. A new enumerator needs its own row here and
// a larger row count in the table's type.
constexpr detail::RawTable<MicSelectionReason, 3> kSelectionReasons{{
    {MicSelectionReason::callEndpoint, "call_endpoint"},
    {MicSelectionReason::systemDefault, "system_default"},
    {MicSelectionReason::manualDefault, "manual_default"},
}};

constexpr detail::RawTable<AudioInputTransport, 5> kTransports{{
    {AudioInputTransport::builtIn, "built_in"},
    {AudioInputTransport::bluetooth, "bluetooth"},
    {AudioInputTransport::usb, "usb"},
    {AudioInputTransport::wired, "wired"},
    {AudioInputTransport::unknown, "unknown"},
}};

constexpr std::string_view kSafariBundleID = "com.apple.Safari";
// The trailing dot keeps a longer name such as "com.apple.WebKitOther" from matching.
constexpr std::string_view kWebKitProcessPrefix = "com.apple.WebKit.";

}  // namespace

std::string_view rawValue(AudioTrackState value) { return detail::rawOf(kTrackStates, value); }
std::string_view rawValue(MicSelectionMode value) { return detail::rawOf(kSelectionModes, value); }
std::string_view rawValue(MicSelectionReason value) {
    return detail::rawOf(kSelectionReasons, value);
}
std::string_view rawValue(AudioInputTransport value) { return detail::rawOf(kTransports, value); }

template <>
std::optional<AudioTrackState> fromRaw<AudioTrackState>(std::string_view raw) {
    return detail::valueOf(kTrackStates, raw);
}
template <>
std::optional<MicSelectionMode> fromRaw<MicSelectionMode>(std::string_view raw) {
    return detail::valueOf(kSelectionModes, raw);
}
template <>
std::optional<MicSelectionReason> fromRaw<MicSelectionReason>(std::string_view raw) {
    return detail::valueOf(kSelectionReasons, raw);
}
template <>
std::optional<AudioInputTransport> fromRaw<AudioInputTransport>(std::string_view raw) {
    return detail::valueOf(kTransports, raw);
}

MicEndpointResolutionDecision MicEndpointResolutionDecision::defaultSnapshot(
    MicSelectionReason reason) {
    return {Kind::defaultSnapshot, reason};
}

MicEndpointResolutionDecision MicEndpointResolutionDecision::callEndpoint() {
    return {Kind::callEndpoint, std::nullopt};
}

MicEndpointResolutionDecision MicEndpointResolutionPolicy::decide(
    MicSelectionMode mode, bool hasCallContext, std::int64_t activeEndpointCount) {
    // Only a count of exactly 1 names a single device. With 0 or 2 active endpoints, automatic
    // mode falls through to the system default.
    if (mode == MicSelectionMode::automatic && hasCallContext && activeEndpointCount == 1) {
        return MicEndpointResolutionDecision::callEndpoint();
    }
    // Manual mode ignores the call context and the endpoint count. It reads the same default
    // snapshot as the fallback below and differs only in the reported reason.
    if (mode == MicSelectionMode::manual) {
        return MicEndpointResolutionDecision::defaultSnapshot(MicSelectionReason::manualDefault);
    }
    return MicEndpointResolutionDecision::defaultSnapshot(MicSelectionReason::systemDefault);
}

bool CallProcessMatcher::matches(std::string_view processBundleID, std::string_view callBundleID) {
    if (processBundleID == callBundleID) return true;
    // The size test comes first so that the index stays in range, and the dot test stops plain
    // prefixes. For "com.example.call", the process "com.example.call.helper" has a dot at index
    // 16 and matches, while "com.example.caller" has an "e" there and does not.
    if (processBundleID.size() > callBundleID.size() && processBundleID.starts_with(callBundleID) &&
        processBundleID[callBundleID.size()] == '.') {
        return true;
    }
    // WebKit process identifiers do not extend Safari's own, so the prefix rule above cannot catch
    // them.
    return callBundleID == kSafariBundleID && processBundleID.starts_with(kWebKitProcessPrefix);
}

}  // namespace zelvar::audio
