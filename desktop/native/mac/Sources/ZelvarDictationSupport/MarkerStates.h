// The records of the Globe-key and output-mute marker files, and the rule that decides how a
// suppressed Globe key is put back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvar::dictation {

// The fn-key usage as it was before suppression.
struct GlobePreferenceState {
    int version = 1;
    std::int32_t originalValue = 0;
    bool keyExisted = false;

    bool operator==(const GlobePreferenceState&) const = default;
    // Compact JSON with the members "version", "originalValue", "keyExisted".
    std::string encode() const;
    // Nothing when the bytes are no such object (all three members required) or the version is
    // not 1.
    static std::optional<GlobePreferenceState> decode(std::string_view bytes);
};

struct GlobeRestore {
    enum class Kind { writeBack, discardMarker };
    Kind kind = Kind::discardMarker;
    std::int32_t value = 0;  // writeBack: the usage value to write
    bool clearKey = false;   // writeBack: remove the preference key afterwards

    static GlobeRestore writeBack(std::int32_t value, bool clearKey) {
        return {Kind::writeBack, value, clearKey};
    }
    static GlobeRestore discardMarker() { return {}; }
    bool operator==(const GlobeRestore&) const = default;
};

struct GlobeDecision {
    static bool shouldSuppress(std::int32_t current) { return current != 0; }
    // A value changed since suppression (not 0 any more) is the user's and stays.
    static GlobeRestore restore(std::int32_t current, const GlobePreferenceState& state);
};

enum class OutputMuteMethod { mute, volume };
std::string_view rawValue(OutputMuteMethod method);

struct OutputMuteState {
    int version = 1;
    std::string deviceUID;
    OutputMuteMethod method = OutputMuteMethod::mute;
    std::optional<bool> previousMuted;    // with `mute`
    std::optional<float> previousVolume;  // with `volume`

    bool operator==(const OutputMuteState&) const = default;
    // Compact JSON; absent optional members are left out.
    std::string encode() const;
    // Nothing unless "version" (1), "deviceUID" and "method" are there and well typed, and the
    // optional members present are of their types.
    static std::optional<OutputMuteState> decode(std::string_view bytes);
};

}  // namespace zelvar::dictation
