/*
 * Translates between lines of JSON and the typed commands and events of the dictation program.
 * Incoming text is parsed by `decodeCommand` and passed to `decodeCommandObject`, which picks the
 * command by its "type" and checks the fields that command needs; the first problem found is
 * returned as text instead of being thrown. Outgoing events go through `payload`, which builds the
 * JSON object, and `jsonLine`, which writes it out or falls back to a fixed line. The functions
 * share no mutable state, and the spellings of states and codes are kept in the `rawValue`
 * functions.
 */
#include "ZelvarDictationSupport/DictationProtocol.h"

#include <array>
#include <utility>

namespace zelvar::dictation {
namespace {

using platform::json::Value;

// The pointer refers into `object` and is valid only while that lives unchanged. Null means the
// key is absent; a key holding JSON null gives a pointer to a null value, which lets callers tell
// the two apart.
const Value* member(const Value& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Returning unexpected rather than expected lets the same helper serve readers of any value type.
std::unexpected<std::string> missing(const char* key) {
    return std::unexpected(std::string("no value for key \"") + key + "\"");
}

std::unexpected<std::string> mistyped(const char* key, const char* expected) {
    return std::unexpected(std::string("expected ") + expected + " for key \"" + key + "\"");
}

// A key holding null is reported as mistyped, not as missing: "hotkey": null gives expected a
// string for key "hotkey".
std::expected<std::string, std::string> requiredString(const Value& object, const char* key) {
    const Value* value = member(object, key);
    if (value == nullptr) return missing(key);
    if (!value->is_string()) return mistyped(key, "a string");
    return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optionalString(const Value& object,
                                                                      const char* key) {
    const Value* value = member(object, key);
    // An absent key and an explicit null mean the same here. An empty string is a value and is
    // passed on as one.
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return mistyped(key, "a string");
    return std::optional<std::string>(value->get<std::string>());
}

std::expected<bool, std::string> requiredBool(const Value& object, const char* key) {
    const Value* value = member(object, key);
    if (value == nullptr) return missing(key);
    // No conversion is made: 1 and "true" are refused.
    if (!value->is_boolean()) return mistyped(key, "a bool");
    return value->get<bool>();
}

// Fields are read in a fixed order and the first failure ends the decoding, so an object lacking
// both "hotkey" and "engine" reports "hotkey". Only "micDeviceUid" and "modelDir" may be left out;
// keys not read here are ignored.
std::expected<DictationConfiguration, std::string> decodeConfiguration(const Value& object) {
    DictationConfiguration c;
    auto hotkey = requiredString(object, "hotkey");
    if (!hotkey) return std::unexpected(hotkey.error());
    c.hotkey = std::move(*hotkey);
    auto mic = optionalString(object, "micDeviceUid");
    if (!mic) return std::unexpected(mic.error());
    c.micDeviceUid = std::move(*mic);
    auto worker = requiredString(object, "asrWorkerPath");
    if (!worker) return std::unexpected(worker.error());
    c.asrWorkerPath = std::move(*worker);
    auto engine = requiredString(object, "engine");
    if (!engine) return std::unexpected(engine.error());
    c.engine = std::move(*engine);
    auto modelDir = optionalString(object, "modelDir");
    if (!modelDir) return std::unexpected(modelDir.error());
    c.modelDir = std::move(*modelDir);
    auto globe = requiredString(object, "globeStatePath");
    if (!globe) return std::unexpected(globe.error());
    c.globeStatePath = std::move(*globe);
    auto mute = requiredString(object, "muteStatePath");
    if (!mute) return std::unexpected(mute.error());
    c.muteStatePath = std::move(*mute);
    auto muteOutput = requiredBool(object, "muteOutput");
    if (!muteOutput) return std::unexpected(muteOutput.error());
    c.muteOutput = *muteOutput;
    return c;
}

// Code points that extend the cluster before them: combining marks of the common scripts,
// variation selectors, skin-tone modifiers, tag characters, Hangul vowel and final jamo, and the
// zero-width non-joiner and joiner.
bool extendsCluster(char32_t cp) {
    // Both ends of a range are included. The size has to match the number of pairs: a larger one
    // would leave {0, 0} entries that match code point 0. The ranges are not sorted throughout,
    // 0x0A01 coming after 0xE0100, so the search below goes through them one by one.
    static constexpr std::array<std::pair<char32_t, char32_t>, 42> kRanges{{
        {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
        {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},
        {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
        {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0900, 0x0903},   {0x093A, 0x094F},
        {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0981, 0x0983},   {0x09BC, 0x09D7},
        {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x1160, 0x11FF},
        {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200C, 0x200D},   {0x20D0, 0x20FF},
        {0x302A, 0x302F},   {0x3099, 0x309A},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
        {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0x0A01, 0x0A03},
        {0x0A3C, 0x0A51},   {0x0A70, 0x0A71},   {0x0B01, 0x0B03},   {0x0B3C, 0x0B57},
        {0x0C00, 0x0C04},   {0x0C3E, 0x0C56},
    }};
    for (auto [low, high] : kRanges) {
        if (cp >= low && cp <= high) return true;
    }
    return false;
}

// Two of these in a row form one flag; `characterCount` does the pairing.
bool isRegionalIndicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// Decodes the code points of UTF-8 text; a stray byte counts as one code point of its own.
std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The high bits of the first byte give the length of the sequence. A byte that can't start
        // one, such as a lone 0x82, has length 1.
        std::size_t length = byte < 0x80             ? 1
                             : (byte & 0xE0) == 0xC0 ? 2
                             : (byte & 0xF0) == 0xE0 ? 3
                             : (byte & 0xF8) == 0xF0 ? 4
                                                     : 1;
        // A sequence cut off by the end of the text is taken byte by byte, which also keeps the
        // loop below from reading past the end: a final E2 82 gives two code points.
        if (i + length > text.size()) length = 1;
        // The shift keeps the payload bits of the first byte. For E2 82 AC the mask is 0xFF >> 4 =
        // 0x0F, leaving 2; the next bytes add 6 bits each, giving 0x82 and then 0x20AC, the euro
        // sign.
        char32_t cp = length == 1 ? byte : byte & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

// Keeps the key in the object with a null value, so readers see the same set of keys whether or
// not there is a text.
Value nullable(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// Visited by `payload` with one overload for each kind of event. A kind added to the variant needs
// an overload here, as std::visit must be able to handle every alternative. The nested braces
// become a JSON object because each inner list is a pair starting with a string.
struct PayloadBuilder {
    Value operator()(const event::Ready& e) const {
        return {{"type", "ready"}, {"globeApi", e.globeApi}};
    }
    Value operator()(const event::Permissions& e) const {
        return {{"type", "permissions"},
                {"accessibility", e.accessibility},
                {"microphone", e.microphone}};
    }
    Value operator()(const event::State& e) const {
        return {{"type", "state"}, {"state", rawValue(e.state)}};
    }
    Value operator()(const event::Level& e) const {
        // An rms that is infinite or not a number passes through here and is caught later by
        // `jsonLine`.
        return {{"type", "level"}, {"rms", static_cast<double>(e.rms)}};
    }
    Value operator()(const event::Frontmost& e) const {
        return {{"type", "frontmost"},
                {"bundleId", nullable(e.bundleId)},
                {"name", nullable(e.name)},
                {"iconPngBase64", nullable(e.iconPngBase64)}};
    }
    Value operator()(const event::Target& e) const {
        return {{"type", "target"}, {"fullScreen", e.fullScreen}};
    }
    Value operator()(const event::Globe& e) const {
        return {{"type", "globe"},
                {"suppressed", e.suppressed},
                {"originalValue", e.originalValue ? Value(*e.originalValue) : Value()}};
    }
    Value operator()(const event::ModelState& e) const {
        return {{"type", "modelState"},
                {"loaded", e.loaded},
                {"engine", nullable(e.engine)},
                {"error", nullable(e.error)}};
    }
    Value operator()(const event::InputDevices& e) const {
        // Starting from an explicit array makes an empty device list come out as [] and not as
        // null.
        Value devices = Value::array();
        for (const auto& device : e.devices) {
            devices.push_back({{"uid", device.uid}, {"name", device.name}});
        }
        return {{"type", "inputDevices"}, {"devices", std::move(devices)}};
    }
    Value operator()(const event::Transcript& e) const {
        return {{"type", "transcript"}, {"text", e.text}, {"audioMs", e.audioMs}};
    }
    Value operator()(const event::Result& e) const {
        return {{"type", "result"},
                {"insertion", outcomeWord(e.insertion)},
                {"latencyMs", e.latencyMs}};
    }
    Value operator()(const event::Cancelled& e) const {
        return {{"type", "cancelled"}, {"reason", rawValue(e.reason)}};
    }
    Value operator()(const event::Error& e) const {
        return {{"type", "error"}, {"code", rawValue(e.code)}, {"detail", nullable(e.detail)}};
    }
};

}  // namespace

std::expected<DictationCommand, std::string> decodeCommand(std::string_view line) {
    // Exceptions are turned off, so malformed text, an empty line included, yields a discarded
    // value that is checked next.
    Value object = Value::parse(line.begin(), line.end(), nullptr, false);
    if (object.is_discarded()) {
        return std::unexpected(std::string("the line is not valid JSON"));
    }
    return decodeCommandObject(object);
}

// Can be called directly with JSON that is already parsed. The object check comes first, so valid
// JSON such as 5 or [] is refused before any key is looked up.
std::expected<DictationCommand, std::string> decodeCommandObject(const Value& object) {
    if (!object.is_object()) {
        return std::unexpected(std::string("expected an object"));
    }
    auto type = requiredString(object, "type");
    if (!type) return std::unexpected(type.error());
    if (*type == "configure") {
        auto configuration = decodeConfiguration(object);
        if (!configuration) return std::unexpected(configuration.error());
        return command::Configure{std::move(*configuration)};
    }
    if (*type == "setEnabled") {
        auto enabled = requiredBool(object, "enabled");
        if (!enabled) return std::unexpected(enabled.error());
        return command::SetEnabled{*enabled};
    }
    // Commands without arguments ignore whatever other keys the object holds.
    if (*type == "startHandsFree") return command::StartHandsFree{};
    if (*type == "micTest") {
        auto active = requiredBool(object, "active");
        if (!active) return std::unexpected(active.error());
        return command::MicTest{*active};
    }
    if (*type == "probe") return command::Probe{};
    if (*type == "listInputDevices") return command::ListInputDevices{};
    if (*type == "shutdown") return command::Shutdown{};
    return std::unexpected("unknown command type " + *type);
}

// Approximates the characters a reader sees rather than counting bytes or code points. A letter
// followed by a combining accent counts 1, as does CR LF. Two emoji with a zero-width joiner
// between them also count 1: the joiner extends the first, and `joinNext` attaches the second.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    bool joinNext = false;  // the previous code point was a zero-width joiner
    bool openFlag = false;  // a regional indicator waits for its pair
    char32_t previous = 0;
    for (char32_t cp : codePoints(text)) {
        // The first code point starts a character whatever it is, so text beginning with a
        // combining mark still counts 1.
        bool extends =
            count > 0 && (extendsCluster(cp) || joinNext || (cp == U'\n' && previous == U'\r') ||
                          (openFlag && isRegionalIndicator(cp)));
        if (extends) {
            // The pair is complete, so a further indicator opens a new flag. Four in a row run as
            // open, close, open, close and count 2.
            if (isRegionalIndicator(cp)) openFlag = false;
        } else {
            ++count;
            openFlag = isRegionalIndicator(cp);
        }
        joinNext = cp == 0x200D;
        previous = cp;
    }
    return count;
}

// The diagnostic carries the length of the line and none of its text.
std::string invalidCommandDiagnostic(std::string_view line) {
    return invalidCommandDiagnostic(characterCount(line));
}

std::string invalidCommandDiagnostic(std::size_t characters) {
    return "ignored invalid command line (" + std::to_string(characters) + " chars)";
}

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new state. The return after it covers a value outside the enumeration.
std::string_view rawValue(DictationRunState state) {
    switch (state) {
        case DictationRunState::idle:
            return "idle";
        case DictationRunState::listening:
            return "listening";
        case DictationRunState::transcribing:
            return "transcribing";
    }
    return "idle";
}

// These words are part of the protocol, so changing one changes what the reader of the events
// sees. A value outside the enumeration reads "asr_failed".
std::string_view rawValue(DictationErrorCode code) {
    switch (code) {
        case DictationErrorCode::accessibilityMissing:
            return "accessibility_missing";
        case DictationErrorCode::microphoneFailed:
            return "microphone_failed";
        case DictationErrorCode::modelNotReady:
            return "model_not_ready";
        case DictationErrorCode::modelLoadFailed:
            return "model_load_failed";
        case DictationErrorCode::asrFailed:
            return "asr_failed";
        case DictationErrorCode::tapFailed:
            return "tap_failed";
    }
    return "asr_failed";
}

std::string_view rawValue(DictationCancelReason reason) {
    switch (reason) {
        case DictationCancelReason::tap:
            return "tap";
        case DictationCancelReason::chord:
            return "chord";
        case DictationCancelReason::escape:
            return "escape";
        case DictationCancelReason::noSpeech:
            return "noSpeech";
    }
    return "tap";
}

// Inverts `rawValue` by trying each reason, so the spellings are written down once. A new reason
// has to be added to this list too, or its word reads back as `tap`. The match is exact:
// "nospeech" also gives `tap`.
DictationCancelReason dictationCancelReason(std::string_view raw) {
    for (auto reason : {DictationCancelReason::tap, DictationCancelReason::chord,
                        DictationCancelReason::escape, DictationCancelReason::noSpeech}) {
        if (rawValue(reason) == raw) return reason;
    }
    return DictationCancelReason::tap;
}

Value payload(const DictationEvent& event) { return std::visit(PayloadBuilder{}, event); }

// Returns the text without a newline at its end. Line breaks inside strings are escaped by the
// JSON writer, so the result stays on one line.
std::string jsonLine(const DictationEvent& event) {
    Value value = payload(event);
    // The JSON writer would put null in place of an infinity or NaN without reporting it, so such
    // an event is replaced as a whole.
    if (!platform::json::allNumbersFinite(value)) return std::string(kEncodingFailedLine);
    try {
        // Objects keep their members sorted by name; text that is not UTF-8 throws.
        return value.dump(-1, ' ', false, Value::error_handler_t::strict);
    } catch (const Value::exception&) {
        return std::string(kEncodingFailedLine);
    }
}

}  // namespace zelvar::dictation
