/*
 * Pins down the line protocol in both directions: JSON lines decoded into typed commands, and
 * typed events encoded as JSON lines. The tests are mostly tables, each row holding an input and
 * its exact result, with the row's name or text traced so that a failure can be placed. Rejected
 * input is covered as well: a bad command line yields an error and a diagnostic that gives its
 * length, and an event that cannot be written as JSON is replaced by a fixed error line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ZelvarDictationSupport/DictationProtocol.h"

namespace zelvar::dictation {
namespace {

// Holds the same values as fullConfiguration(), so the two must be changed together.
const char* kFullConfigure =
    R"({"type":"configure","hotkey":"fn","micDeviceUid":"mic-1","asrWorkerPath":"/w",)"
    R"("engine":"gguf","modelDir":"/m","globeStatePath":"/g","muteStatePath":"/u",)"
    R"("muteOutput":true})";

// The values are matched to fields by position. Several neighbours are text, so two swapped fields
// would still compile and only show up as a failed comparison.
DictationConfiguration fullConfiguration() {
    return {"fn", "mic-1", "/w", "gguf", "/m", "/g", "/u", true};
}

// An empty expected value means that decoding must fail; errorText is looked at only in that case.
struct DecodeCase {
    const char* name;
    std::string line;
    std::optional<DictationCommand> expected;  // nothing: the line does not decode
    const char* errorText = nullptr;           // expected error description, when given
};

TEST(DictationCommandDecoding, LinesToCommands) {
    // Two rows share this value: one leaves the optional members out, the other sends them as
    // null. Both must decode to nullopt.
    DictationConfiguration minimal{"rightOption", std::nullopt, "/w", "gguf",
                                   std::nullopt,  "/g",         "/u", false};
    // Member order is free and unknown members are ignored, but a required member must be present
    // with the right JSON type. Nothing is coerced: 1, "true" and null are all refused where a
    // boolean is needed, and a number is refused for the optional modelDir. A trailing carriage
    // return is accepted, while other text after the object is not. The hotkey is kept as plain
    // text here, so capsLock decodes even though it names no known key.
    const std::vector<DecodeCase> cases = {
        {"full configure", kFullConfigure, command::Configure{fullConfiguration()}},
        {"configure without optionals",
         R"({"type":"configure","hotkey":"rightOption","asrWorkerPath":"/w","engine":"gguf",)"
         R"("globeStatePath":"/g","muteStatePath":"/u","muteOutput":false})",
         command::Configure{minimal}},
        {"configure with null optionals and type last",
         R"({"hotkey":"rightOption","micDeviceUid":null,"asrWorkerPath":"/w","engine":"gguf",)"
         R"("modelDir":null,"globeStatePath":"/g","muteStatePath":"/u","muteOutput":false,)"
         R"("type":"configure","extra":[1]})",
         command::Configure{minimal}},
        {"unknown hotkey text still decodes",
         R"({"type":"configure","hotkey":"capsLock","asrWorkerPath":"/w","engine":"e",)"
         R"("globeStatePath":"/g","muteStatePath":"/u","muteOutput":false})",
         command::Configure{
             {"capsLock", std::nullopt, "/w", "e", std::nullopt, "/g", "/u", false}}},
        {"configure without muteOutput",
         R"({"type":"configure","hotkey":"fn","asrWorkerPath":"/w","engine":"gguf",)"
         R"("globeStatePath":"/g","muteStatePath":"/u"})",
         std::nullopt},
        {"configure with numeric modelDir",
         R"({"type":"configure","hotkey":"fn","asrWorkerPath":"/w","engine":"gguf",)"
         R"("modelDir":3,"globeStatePath":"/g","muteStatePath":"/u","muteOutput":true})",
         std::nullopt},
        {"configure with string muteOutput",
         R"({"type":"configure","hotkey":"fn","asrWorkerPath":"/w","engine":"gguf",)"
         R"("globeStatePath":"/g","muteStatePath":"/u","muteOutput":"true"})",
         std::nullopt},
        {"setEnabled true", R"({"type":"setEnabled","enabled":true})", command::SetEnabled{true}},
        {"setEnabled with CR", "{\"type\":\"setEnabled\",\"enabled\":false}\r",
         command::SetEnabled{false}},
        {"setEnabled without enabled", R"({"type":"setEnabled"})", std::nullopt},
        {"setEnabled with number", R"({"type":"setEnabled","enabled":1})", std::nullopt},
        {"micTest", R"({"type":"micTest","active":true})", command::MicTest{true}},
        {"micTest with null", R"({"type":"micTest","active":null})", std::nullopt},
        {"startHandsFree ignores members", R"({"type":"startHandsFree","enabled":"x"})",
         command::StartHandsFree{}},
        {"probe", R"({"type":"probe"})", command::Probe{}},
        {"listInputDevices", R"({"type":"listInputDevices"})", command::ListInputDevices{}},
        {"shutdown", R"({"type":"shutdown"})", command::Shutdown{}},
        {"unknown type", R"({"type":"dance"})", std::nullopt, "unknown command type dance"},
        {"type of wrong case", R"({"type":"Probe"})", std::nullopt, "unknown command type Probe"},
        {"numeric type", R"({"type":1})", std::nullopt},
        {"no type", R"({"enabled":true})", std::nullopt},
        {"array", R"([{"type":"probe"}])", std::nullopt},
        {"not JSON", "probe", std::nullopt},
        {"trailing text", R"({"type":"probe"} x)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeCommand(c.line);
        if (c.expected) {
            // ASSERT leaves the test at once, so the next line never dereferences a result that
            // holds an error. Rows after the failing one are then not run.
            ASSERT_TRUE(decoded.has_value()) << decoded.error();
            EXPECT_EQ(*decoded, *c.expected);
        } else {
            ASSERT_FALSE(decoded.has_value());
            // Only the unknown-type rows fix the wording; for the other failures any error text
            // will do.
            if (c.errorText) {
                EXPECT_EQ(decoded.error(), c.errorText);
            }
        }
    }
}

// Equality has to tell three states of an optional text apart: a value, an empty text and no
// value.
TEST(DictationConfiguration, AbsentOptionalEqualsOnlyAbsent) {
    auto a = fullConfiguration();
    auto b = a;
    EXPECT_EQ(a, b);
    b.modelDir.reset();
    EXPECT_NE(a, b);
    b.modelDir = "";
    EXPECT_NE(a, b);  // an empty text is not an absent one
    // Restores modelDir first, so that engine is the only difference left to detect.
    b = a;
    b.engine = "other";
    EXPECT_NE(a, b);
}

// A character here is what a reader sees as one symbol, not a byte or a code point. The woman,
// joiner and laptop take 11 bytes and three code points but count as 1. Regional indicators pair
// up from the left, so three of them make one flag plus one left over, which is 2. CR followed by
// LF counts as 1, while a lone CR after a letter adds 1.
TEST(DictationInvalidLine, DiagnosticCountsCharactersNotBytes) {
    struct Case {
        std::string line;
        std::size_t characters;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {R"({"type":"setEnabled","enabled":1})", 33},
        {"\xD0\xBF\xD1\x80\xD0\xB8", 3},                          // Cyrillic, two bytes each
        {"e\xCC\x81", 1},                                         // e + combining acute accent
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},                  // thumbs up + skin tone
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},      // woman, joiner, laptop
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", 2},  // a flag and a lone indicator
        {"a\r", 2},
        {"\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(characterCount(c.line), c.characters);
    }
    // The diagnostic gives the length of the refused line and does not repeat its text.
    EXPECT_EQ(invalidCommandDiagnostic(R"({"type":"setEnabled"})"),
              "ignored invalid command line (21 chars)");
}

// Lines are compared as exact text, so key order matters: keys come out alphabetically, which puts
// type after the other members. Absent optionals are written as null rather than left out, and an
// empty device list as []. In the transcript row the raw literal holds a backslash and an n, so
// the line break in the text is escaped and the event stays on one line. Enum texts can differ
// from the enumerator names, as with pasteAndKeep and pastedKeep.
TEST(DictationEventEncoding, EventsToLines) {
    struct Case {
        DictationEvent event;
        const char* line;
    };
    const std::vector<Case> cases = {
        {event::Ready{true}, R"({"globeApi":true,"type":"ready"})"},
        {event::Permissions{false, "undetermined"},
         R"({"accessibility":false,"microphone":"undetermined","type":"permissions"})"},
        {event::State{DictationRunState::transcribing},
         R"({"state":"transcribing","type":"state"})"},
        {event::Level{0.5f}, R"({"rms":0.5,"type":"level"})"},
        {event::Frontmost{},
         R"({"bundleId":null,"iconPngBase64":null,"name":null,"type":"frontmost"})"},
        {event::Frontmost{"com.x.app", "App \"One\"", "iVBOR="},
         R"({"bundleId":"com.x.app","iconPngBase64":"iVBOR=","name":"App \"One\"","type":"frontmost"})"},
        {event::Target{true}, R"({"fullScreen":true,"type":"target"})"},
        {event::Globe{false, std::nullopt},
         R"({"originalValue":null,"suppressed":false,"type":"globe"})"},
        {event::Globe{true, 2}, R"({"originalValue":2,"suppressed":true,"type":"globe"})"},
        {event::ModelState{true, "gguf", std::nullopt},
         R"({"engine":"gguf","error":null,"loaded":true,"type":"modelState"})"},
        {event::ModelState{false, std::nullopt, "worker_launch_failed"},
         R"({"engine":null,"error":"worker_launch_failed","loaded":false,"type":"modelState"})"},
        {event::InputDevices{{{"uid-1", "Built-in"}, {"uid-2", "USB"}}},
         R"({"devices":[{"name":"Built-in","uid":"uid-1"},{"name":"USB","uid":"uid-2"}],"type":"inputDevices"})"},
        {event::InputDevices{}, R"({"devices":[],"type":"inputDevices"})"},
        {event::Transcript{"hello\nworld", 1250},
         R"({"audioMs":1250,"text":"hello\nworld","type":"transcript"})"},
        {event::Result{InsertionPlan::pasteAndKeep, 42},
         R"({"insertion":"pastedKeep","latencyMs":42,"type":"result"})"},
        {event::Result{InsertionPlan::copyOnly, 0},
         R"({"insertion":"copied","latencyMs":0,"type":"result"})"},
        {event::Cancelled{DictationCancelReason::noSpeech},
         R"({"reason":"noSpeech","type":"cancelled"})"},
        {event::Error{DictationErrorCode::accessibilityMissing, std::nullopt},
         R"({"code":"accessibility_missing","detail":null,"type":"error"})"},
        {event::Error{DictationErrorCode::asrFailed, "worker_signal_9"},
         R"({"code":"asr_failed","detail":"worker_signal_9","type":"error"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(jsonLine(c.event), c.line);
    }
}

// JSON has no notation for NaN or infinity, and the byte 0xFF cannot occur in UTF-8, so none of
// these events can be encoded. The caller still gets a well-formed error line in their place.
TEST(DictationEventEncoding, UnwritableEventsBecomeTheFixedLine) {
    EXPECT_EQ(kEncodingFailedLine.size(), 69u);
    EXPECT_EQ(jsonLine(event::Level{std::numeric_limits<float>::quiet_NaN()}), kEncodingFailedLine);
    EXPECT_EQ(jsonLine(event::Level{std::numeric_limits<float>::infinity()}), kEncodingFailedLine);
    // The space after \xFF ends the hex escape; without it the b of byte would be read as another
    // hex digit.
    EXPECT_EQ(jsonLine(event::Transcript{"bad \xFF byte", 1}), kEncodingFailedLine);
    // The members of the fixed line stay in their own order.
    EXPECT_EQ(std::string(kEncodingFailedLine),
              R"({"type":"error","code":"tap_failed","detail":"event encoding failed"})");
}

// Unknown text falls back to tap, so a result of tap does not show whether the input was
// recognised.
TEST(DictationCancelReason, HotkeyReasonsCarryOverByRawValue) {
    EXPECT_EQ(dictationCancelReason("escape"), DictationCancelReason::escape);
    EXPECT_EQ(dictationCancelReason("chord"), DictationCancelReason::chord);
    EXPECT_EQ(dictationCancelReason("tap"), DictationCancelReason::tap);
    EXPECT_EQ(dictationCancelReason("whatever"), DictationCancelReason::tap);
}

}  // namespace
}  // namespace zelvar::dictation
