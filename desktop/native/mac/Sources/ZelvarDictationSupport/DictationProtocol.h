// The dictation protocol between the host and the dictation program: the commands the host
// writes as JSON lines on the program's standard input, and the events the program writes back
// as JSON lines on its standard output.
//
// Commands are objects selected by their "type"; unknown members are ignored, and a member of
// the wrong JSON type (a number for a bool, a bool for a string) fails the whole line. Events are
// compact objects with every member present (absent optionals as null) and the members of every
// object sorted by name, byte by byte:
//
//   {"globeApi":true,"type":"ready"}
//   {"bundleId":null,"iconPngBase64":null,"name":null,"type":"frontmost"}
//
// An event that cannot be written (a number that is not finite, text that is not UTF-8) is
// replaced by the one fixed line `kEncodingFailedLine`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ZelvarDictationSupport/InsertionPlan.h"
#include "zelvar/platform/json.h"

namespace zelvar::dictation {

struct DictationConfiguration {
    std::string hotkey;  // a hotkey kind's raw value; any other text means no usable hotkey
    std::optional<std::string> micDeviceUid;  // absent: the system default input
    std::string asrWorkerPath;
    std::string engine;
    std::optional<std::string> modelDir;  // absent: no model, the worker unloads
    std::string globeStatePath;
    std::string muteStatePath;
    bool muteOutput = false;

    bool operator==(const DictationConfiguration&) const = default;
};

namespace command {
struct Configure {
    DictationConfiguration configuration;
    bool operator==(const Configure&) const = default;
};
struct SetEnabled {
    bool enabled = false;
    bool operator==(const SetEnabled&) const = default;
};
struct MicTest {
    bool active = false;
    bool operator==(const MicTest&) const = default;
};
struct StartHandsFree {
    bool operator==(const StartHandsFree&) const = default;
};
struct Probe {
    bool operator==(const Probe&) const = default;
};
struct ListInputDevices {
    bool operator==(const ListInputDevices&) const = default;
};
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};
}  // namespace command

using DictationCommand =
    std::variant<command::Configure, command::SetEnabled, command::MicTest, command::StartHandsFree,
                 command::Probe, command::ListInputDevices, command::Shutdown>;

// Decodes one command line (UTF-8 JSON text, surrounding white space allowed). The error is a
// description of the fault, e.g. "unknown command type dance".
std::expected<DictationCommand, std::string> decodeCommand(std::string_view line);
// Decodes a command from an already parsed JSON value.
std::expected<DictationCommand, std::string> decodeCommandObject(
    const platform::json::Value& object);

// The number of user-perceived characters of a UTF-8 text (grapheme clusters: a base with its
// combining marks, joiners, variation selectors and skin-tone modifiers, a pair of regional
// indicators, CR LF).
std::size_t characterCount(std::string_view text);
// The diagnostic written for a line that is not a command:
// "ignored invalid command line (<characters> chars)".
std::string invalidCommandDiagnostic(std::string_view line);
// The same diagnostic for a line known only by its length (one too long to be held).
std::string invalidCommandDiagnostic(std::size_t characters);

enum class DictationRunState { idle, listening, transcribing };
std::string_view rawValue(DictationRunState state);

enum class DictationErrorCode {
    accessibilityMissing,
    microphoneFailed,
    modelNotReady,
    modelLoadFailed,
    asrFailed,
    tapFailed,
};
std::string_view rawValue(DictationErrorCode code);

enum class DictationCancelReason { tap, chord, escape, noSpeech };
std::string_view rawValue(DictationCancelReason reason);
// The reason with the same raw value; "tap" when there is none.
DictationCancelReason dictationCancelReason(std::string_view raw);

struct InputDevice {
    std::string uid;
    std::string name;
    bool operator==(const InputDevice&) const = default;
};

namespace event {
struct Ready {
    bool globeApi = false;
};
struct Permissions {
    bool accessibility = false;
    std::string microphone;  // "granted", "denied" or "undetermined"
};
struct State {
    DictationRunState state = DictationRunState::idle;
};
struct Level {
    float rms = 0;
};
struct Frontmost {
    std::optional<std::string> bundleId;
    std::optional<std::string> name;
    std::optional<std::string> iconPngBase64;
};
struct Target {
    bool fullScreen = false;
};
struct Globe {
    bool suppressed = false;
    std::optional<std::int32_t> originalValue;
};
struct ModelState {
    bool loaded = false;
    std::optional<std::string> engine;
    std::optional<std::string> error;
};
struct InputDevices {
    std::vector<InputDevice> devices;
};
struct Transcript {
    std::string text;
    std::int64_t audioMs = 0;
};
struct Result {
    InsertionPlan insertion = InsertionPlan::paste;
    std::int64_t latencyMs = 0;
};
struct Cancelled {
    DictationCancelReason reason = DictationCancelReason::tap;
};
struct Error {
    DictationErrorCode code = DictationErrorCode::asrFailed;
    std::optional<std::string> detail;
};
}  // namespace event

using DictationEvent =
    std::variant<event::Ready, event::Permissions, event::State, event::Level, event::Frontmost,
                 event::Target, event::Globe, event::ModelState, event::InputDevices,
                 event::Transcript, event::Result, event::Cancelled, event::Error>;

// The line written when an event cannot be encoded (members in this order, not sorted).
inline constexpr std::string_view kEncodingFailedLine =
    R"({"type":"error","code":"tap_failed","detail":"event encoding failed"})";

// The event as an object of member name to value, "type" included.
platform::json::Value payload(const DictationEvent& event);
// The event as one compact JSON line, without the line feed; never fails.
std::string jsonLine(const DictationEvent& event);

}  // namespace zelvar::dictation
