/*
 * Turns the marker records into JSON and back, and picks what to do with a suppressed Globe key.
 * Both decoders pass through parseObject and isVersionOne before they look at their own members,
 * and give nothing at the first check that fails. Members they do not know are ignored. The
 * restore rule weighs a Globe state against the present value and returns an action for the caller
 * to carry out.
 */
#include "ZelvarDictationSupport/MarkerStates.h"

#include <limits>

#include "zelvar/platform/json.h"

namespace zelvar::dictation {
namespace {

using platform::json::OrderedValue;
using platform::json::Value;

std::optional<Value> parseObject(std::string_view bytes) {
    // The false argument makes a syntax error yield a discarded value instead of an exception.
    Value value = Value::parse(bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

bool isVersionOne(const Value& object) {
    // The contains test comes first because operator[] on a const object must not be given a
    // missing key.
    return object.contains("version") && object["version"].is_number_integer() &&
           object["version"].get<std::int64_t>() == 1;
}

}  // namespace

std::string GlobePreferenceState::encode() const {
    OrderedValue object = OrderedValue::object();
    object["version"] = version;
    object["originalValue"] = originalValue;
    object["keyExisted"] = keyExisted;
    return object.dump();
}

std::optional<GlobePreferenceState> GlobePreferenceState::decode(std::string_view bytes) {
    auto object = parseObject(bytes);
    if (!object || !isVersionOne(*object)) return std::nullopt;
    const Value& o = *object;
    if (!o.contains("originalValue") || !o["originalValue"].is_number_integer())
        return std::nullopt;
    const auto original = o["originalValue"].get<std::int64_t>();
    // Compared at 64 bits, so 3000000000 is refused; cast straight to 32 bits it would turn into
    // another number.
    if (original < std::numeric_limits<std::int32_t>::min() ||
        original > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    if (!o.contains("keyExisted") || !o["keyExisted"].is_boolean()) return std::nullopt;
    return GlobePreferenceState{1, static_cast<std::int32_t>(original),
                                o["keyExisted"].get<bool>()};
}

GlobeRestore GlobeDecision::restore(std::int32_t current, const GlobePreferenceState& state) {
    if (current != 0) return GlobeRestore::discardMarker();
    // With originalValue 2 and keyExisted false this gives value 2 and clearKey true: the key was
    // absent before, so it is to be absent again.
    return GlobeRestore::writeBack(state.originalValue, !state.keyExisted);
}

std::string_view rawValue(OutputMuteMethod method) {
    return method == OutputMuteMethod::mute ? "mute" : "volume";
}

std::string OutputMuteState::encode() const {
    OrderedValue object = OrderedValue::object();
    object["version"] = version;
    object["deviceUID"] = deviceUID;
    object["method"] = std::string(rawValue(method));
    if (previousMuted) object["previousMuted"] = *previousMuted;
    if (previousVolume) object["previousVolume"] = *previousVolume;
    return object.dump();
}

std::optional<OutputMuteState> OutputMuteState::decode(std::string_view bytes) {
    auto object = parseObject(bytes);
    if (!object || !isVersionOne(*object)) return std::nullopt;
    const Value& o = *object;
    if (!o.contains("deviceUID") || !o["deviceUID"].is_string()) return std::nullopt;
    if (!o.contains("method") || !o["method"].is_string()) return std::nullopt;
    OutputMuteState state;
    state.deviceUID = o["deviceUID"].get<std::string>();
    const std::string method = o["method"].get<std::string>();
    if (method == "mute") {
        state.method = OutputMuteMethod::mute;
    } else if (method == "volume") {
        state.method = OutputMuteMethod::volume;
    } else {
        return std::nullopt;
    }
    // Absence is accepted whatever the method, so a "volume" record may decode with previousVolume
    // empty. A member of the wrong type, null included, refuses the whole record.
    if (o.contains("previousMuted")) {
        if (!o["previousMuted"].is_boolean()) return std::nullopt;
        state.previousMuted = o["previousMuted"].get<bool>();
    }
    if (o.contains("previousVolume")) {
        if (!o["previousVolume"].is_number()) return std::nullopt;
        state.previousVolume = o["previousVolume"].get<float>();
    }
    return state;
}

}  // namespace zelvar::dictation
