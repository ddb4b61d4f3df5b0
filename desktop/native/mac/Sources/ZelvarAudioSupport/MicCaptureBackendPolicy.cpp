/*
 * Chooses how the microphone is captured and gives the reason with the choice.
 * decideForThisProcess gathers the system version and the environment override, then hands them to
 * decide, which reads nothing from the process and so gives the same answer for the same
 * arguments. The two tables tie each enum value to its text and serve both directions, rawValue
 * and fromRaw.
 */
#include "ZelvarAudioSupport/MicCaptureBackendPolicy.h"

#include <cctype>
#include <cstdlib>

#include "ZelvarAudioSupport/RawValue.h"
#include "zelvar/platform/os_version.h"

namespace zelvar::audio {
namespace {

constexpr detail::RawTable<MicCaptureBackend, 2> kBackends{{
    {MicCaptureBackend::engine, "engine"},
    {MicCaptureBackend::hal, "hal"},
}};
constexpr detail::RawTable<MicCaptureBackendReason, 3> kReasons{{
    {MicCaptureBackendReason::override, "override"},
    {MicCaptureBackendReason::bluetoothOnBlockingOS, "bluetooth-on-blocking-os"},
    {MicCaptureBackendReason::defaultEngine, "default-engine"},
}};

// Trims through the view and copies only what is left, so " HAL " becomes "hal". Text of blanks
// alone ends up empty and matches no backend.
std::string normalizedOverride(std::string_view text) {
    // The cast is needed because std::isspace is undefined for negative values other than EOF,
    // which a plain char above 127 can be.
    auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

}  // namespace

std::string_view rawValue(MicCaptureBackend value) { return detail::rawOf(kBackends, value); }
std::string_view rawValue(MicCaptureBackendReason value) { return detail::rawOf(kReasons, value); }
template <>
std::optional<MicCaptureBackend> fromRaw<MicCaptureBackend>(std::string_view raw) {
    return detail::valueOf(kBackends, raw);
}
template <>
std::optional<MicCaptureBackendReason> fromRaw<MicCaptureBackendReason>(std::string_view raw) {
    return detail::valueOf(kReasons, raw);
}

MicCaptureBackendDecision MicCaptureBackendPolicy::decide(
    int osMajorVersion, AudioInputTransport inputTransport, AudioInputTransport outputTransport,
    std::optional<std::string_view> override) {
    // An unrecognised token is not an error: it falls through to the automatic rules, just as if
    // no override were given.
    if (override) {
        const std::string token = normalizedOverride(*override);
        if (token == "engine")
            return {MicCaptureBackend::engine, MicCaptureBackendReason::override};
        if (token == "hal") return {MicCaptureBackend::hal, MicCaptureBackendReason::override};
    }
    // One Bluetooth side is enough, so a built-in microphone with a Bluetooth output also gets the
    // HAL unit.
    if (osMajorVersion >= firstBlockingMajorVersion &&
        (inputTransport == AudioInputTransport::bluetooth ||
         outputTransport == AudioInputTransport::bluetooth)) {
        return {MicCaptureBackend::hal, MicCaptureBackendReason::bluetoothOnBlockingOS};
    }
    return {MicCaptureBackend::engine, MicCaptureBackendReason::defaultEngine};
}

MicCaptureBackendDecision MicCaptureBackendPolicy::decideForThisProcess(
    AudioInputTransport inputTransport, AudioInputTransport outputTransport) {
    const int major =
        platform::operatingSystemVersionProvider().operatingSystemVersion().majorVersion;
    const char* value = std::getenv(overrideEnvironmentKey);
    std::optional<std::string_view> override;
    // A view must not be built from a null pointer, so an unset variable stays an empty optional.
    // The view borrows the environment's own text and is used only during the decide call below.
    if (value != nullptr) override = std::string_view(value);
    return decide(major, inputTransport, outputTransport, override);
}

}  // namespace zelvar::audio
