/*
 * Runs one table of cases through DictationMicExclusion::effectiveMicActive, which decides whether
 * a running microphone still counts as in use once dictation is left out. Each row supplies the
 * running flag, the bundle identifiers and the set of identifiers that the callback reports as
 * call apps. The callback also records what it was asked, so a row fixes both the answer and the
 * questions needed to reach it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ZelvarAudioSupport/DictationMicExclusion.h"

namespace zelvar::audio {
namespace {

const std::string kDictation(DictationMicExclusion::dictationBundleId);

TEST(DictationMicExclusionTest, Table) {
    struct Case {
        const char* name;
        bool running;
        std::vector<std::string> ids;
        std::set<std::string> callApps;
        bool expected;
        // Compared element by element, so the order counts, and an empty list means the callback
        // must not be called at all. With dictation, com.apple.a, com.apple.example-call and
        // com.apple.b, the first two system identifiers are asked about and the call app ends the
        // search.
        std::vector<std::string> expectedQueries;
    };
    const std::vector<Case> cases = {
        {"device idle", false, {"org.example.meet"}, {}, false, {}},
        {"device idle, dictation only", false, {kDictation}, {}, false, {}},
        {"running, nobody listed", true, {}, {}, true, {}},
        {"running, other use without dictation",
         true,
         {"com.apple.example-assistant"},
         {},
         true,
         {}},
        {"dictation alone", true, {kDictation}, {}, false, {}},
        {"dictation several times", true, {kDictation, kDictation}, {}, false, {}},
        {"dictation and another vendor", true, {kDictation, "org.example.meet"}, {}, true, {}},
        {"dictation and a system process that is no call app",
         true,
         {kDictation, "com.apple.example-daemon"},
         {},
         false,
         {"com.apple.example-daemon"}},
        {"dictation and a system call app",
         true,
         {"com.apple.example-call", kDictation},
         {"com.apple.example-call"},
         true,
         {"com.apple.example-call"}},
        {"stops asking after the first call app",
         true,
         {kDictation, "com.apple.a", "com.apple.example-call", "com.apple.b"},
         {"com.apple.example-call"},
         true,
         {"com.apple.a", "com.apple.example-call"}},
        {"other vendor after system processes",
         true,
         {kDictation, "com.apple.a", "org.example.call"},
         {},
         true,
         {"com.apple.a"}},
        {"prefix must match exactly", true, {kDictation, "com.applex.x"}, {}, true, {}},
        {"dictation identifier is compared exactly",
         true,
         {"ZELVARAPP.dictation-mac"},
         {},
         true,
         {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> queries;
        const auto isCallApp = [&](std::string_view id) {
            // The view is copied into an owned string because the list is read after the call has
            // returned.
            queries.emplace_back(id);
            return c.callApps.contains(std::string(id));
        };
        EXPECT_EQ(DictationMicExclusion::effectiveMicActive(c.running, c.ids, isCallApp),
                  c.expected)
            << c.name;
        EXPECT_EQ(queries, c.expectedQueries) << c.name;
    }
}

}  // namespace
}  // namespace zelvar::audio
