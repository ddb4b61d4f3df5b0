/*
 * Checks how one application is chosen as the trigger from capture owners, running applications
 * and the front application. The lists are tried in that order, and the chosen application keeps
 * its bundle id and name but gets the evidence of the list it came from. The first test fixes the
 * text form of each kind of evidence.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ZelvarAudioSupport/TriggerEvidencePolicy.h"

namespace zelvar::audio {
namespace {

using E = NativeTriggerEvidence;
using App = NativeTriggerApp;

TEST(NativeTriggerEvidenceTest, RawValues) {
    const std::vector<std::pair<E, std::string>> cases = {
        {E::captureOwner, "native-capture-owner"},
        {E::processRunning, "native-process-running"},
        {E::frontmostApp, "frontmost-app"}};
    for (const auto& [value, raw] : cases) {
        EXPECT_EQ(rawValue(value), raw);
        EXPECT_EQ(fromRaw<E>(raw), value);
    }
    // Only the exact token is parsed: neither another separator nor the enumerator's own name will
    // do.
    EXPECT_FALSE(fromRaw<E>("frontmost_app").has_value());
    EXPECT_FALSE(fromRaw<E>("captureOwner").has_value());
}

TEST(NativeTriggerEvidencePolicyTest, ChoiceTable) {
    struct Case {
        const char* name;
        std::vector<App> owners;
        std::vector<App> running;
        std::optional<App> front;
        std::optional<App> expected;
    };
    // Some of these carry evidence that does not fit the list they are put in, which shows that
    // choose replaces it instead of passing it on.
    const App meet("org.example.meet", "Example Meet", E::frontmostApp);
    const App calls("com.example.calls2", "Example Calls", E::captureOwner);
    const App chat("net.example.chat", "Example Chat", E::captureOwner);
    const App editor("com.apple.example-editor", "Editor", E::processRunning);
    // Within a list the smallest bundle id wins, then the smallest name, whatever the list order.
    // Comparison is by byte, so "Com.z" beats "com.b" because C (0x43) sorts before c (0x63). In
    // the running row calls is listed second but wins, since "com." sorts before "org.".
    const std::vector<Case> cases = {
        {"capture owner wins over running and front",
         {meet},
         {calls, chat},
         editor,
         App("org.example.meet", "Example Meet", E::captureOwner)},
        {"owners sorted by bundle id, list order b.y then a.z",
         {App("b.y", "B", E::frontmostApp), App("a.z", "A", E::frontmostApp)},
         {},
         std::nullopt,
         App("a.z", "A", E::captureOwner)},
        {"owners sorted by bundle id, list order a.z then b.y",
         {App("a.z", "A", E::processRunning), App("b.y", "B", E::processRunning)},
         {},
         std::nullopt,
         App("a.z", "A", E::captureOwner)},
        {"same bundle id: name decides",
         {App("same.id", "Zeta", E::captureOwner), App("same.id", "Alpha", E::captureOwner)},
         {},
         std::nullopt,
         App("same.id", "Alpha", E::captureOwner)},
        {"byte order puts upper case first",
         {App("com.b", "x", E::captureOwner), App("Com.z", "x", E::captureOwner)},
         {},
         std::nullopt,
         App("Com.z", "x", E::captureOwner)},
        {"running call application when no owner",
         {},
         {meet, calls},
         editor,
         App("com.example.calls2", "Example Calls", E::processRunning)},
        {"front application keeps its identity, evidence replaced",
         {},
         {},
         App("com.apple.example-editor", "Editor", E::captureOwner),
         App("com.apple.example-editor", "Editor", E::frontmostApp)},
        {"nothing given", {}, {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NativeTriggerEvidencePolicy::choose(c.owners, c.running, c.front), c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace zelvar::audio
