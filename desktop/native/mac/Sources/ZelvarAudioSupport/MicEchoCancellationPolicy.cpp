/*
 * Decides from the two transports whether echo cancellation is enabled, and maps the reasons to
 * and from their texts. decide itself yields three of the four reasons;
 * outputMonitoringUnavailable is the default reason of a decision nobody has filled in, paired
 * with disabled.
 */
#include "ZelvarAudioSupport/MicEchoCancellationPolicy.h"

namespace zelvar::audio {

namespace {
constexpr detail::RawTable<MicEchoCancellationReason, 4> kReasons{{
    {MicEchoCancellationReason::pairedBuiltIn, "paired-built-in"},
    {MicEchoCancellationReason::inputNotBuiltIn, "input-not-built-in"},
    {MicEchoCancellationReason::outputNotBuiltIn, "output-not-built-in"},
    {MicEchoCancellationReason::outputMonitoringUnavailable, "output-monitoring-unavailable"},
}};
}  // namespace

std::string_view rawValue(MicEchoCancellationReason value) {
    return detail::rawOf(kReasons, value);
}

template <>
std::optional<MicEchoCancellationReason> fromRaw<MicEchoCancellationReason>(std::string_view raw) {
    return detail::valueOf(kReasons, raw);
}

MicEchoCancellationDecision MicEchoCancellationPolicy::decide(AudioInputTransport inputTransport,
                                                              AudioInputTransport outputTransport) {
    // The input is tested first, so when neither side is built in the reason names the input.
    // Swapping the tests would change the reported reason but not the enabled flag.
    if (inputTransport != AudioInputTransport::builtIn) {
        return {false, MicEchoCancellationReason::inputNotBuiltIn};
    }
    if (outputTransport != AudioInputTransport::builtIn) {
        return {false, MicEchoCancellationReason::outputNotBuiltIn};
    }
    return {true, MicEchoCancellationReason::pairedBuiltIn};
}

}  // namespace zelvar::audio
