/*
 * Checks two value types used while system audio moves from one tap generation to another. The
 * arbiter starts empty, becomes requested when a candidate is reported as fully overlapped,
 * becomes open once incumbentDecision has held one frame for that same generation, and is empty
 * again after the next decision. The route identity keeps the device UID of the active tap apart
 * from the one last observed, and the test follows which calls move which. Both are compared with
 * a freshly built object to show that no state is left over.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "ZelvarAudioSupport/SystemAudioRouteIdentityState.h"
#include "ZelvarAudioSupport/SystemAudioWriterSlotArbiter.h"

namespace zelvar::audio {
namespace {

using G = SystemAudioTapGeneration;
using Decision = SystemAudioWriterSlotDecision;
using Slot = SystemAudioWriterSlotArbiter::SlotState;

TEST(SystemAudioWriterSlotArbiterTest, HoldsTheIncumbentOnceForTheOverlappedCandidate) {
    SystemAudioWriterSlotArbiter arbiter;
    EXPECT_EQ(arbiter.incumbentDecision(G{4}), Decision::appendIncumbent);
    arbiter.candidateWasFullyOverlapped(G{4});
    EXPECT_EQ(arbiter.state(), (Slot{Slot::Kind::requested, G{4}}));
    EXPECT_EQ(arbiter.incumbentDecision(G{4}), Decision::holdOneIncumbentFrame);
    EXPECT_EQ(arbiter.state(), (Slot{Slot::Kind::open, G{4}}));
    // Only once: the next incumbent frame is appended and the slot state is gone.
    EXPECT_EQ(arbiter.incumbentDecision(G{4}), Decision::appendIncumbent);
    EXPECT_EQ(arbiter, SystemAudioWriterSlotArbiter());

    // The candidate reaching the writer closes an open slot.
    arbiter.candidateWasFullyOverlapped(G{4});
    // The result does not matter here. The call moves the slot from requested to open, the state
    // the next line has to close.
    arbiter.incumbentDecision(G{4});
    arbiter.candidateWillAttemptWriter(G{4});
    EXPECT_FALSE(arbiter.state());
}

TEST(SystemAudioWriterSlotArbiterTest, AStaleGenerationNeverGetsTheWriterSlot) {
    struct Case {
        const char* name;
        std::function<void(SystemAudioWriterSlotArbiter&)> between;
        std::optional<G> currentCandidate;
    };
    // The request is always for generation 4. The first two rows change only the candidate passed
    // to the decision, the others change the arbiter first and still pass 4. In the last row the
    // request has moved to 5, so asking with 4 appends the frame and also drops that newer
    // request.
    const Case cases[] = {
        {"the candidate was replaced by a newer one", [](auto&) {}, G{5}},
        {"the candidate is gone", [](auto&) {}, std::nullopt},
        {"the stale candidate was cleared", [](auto& a) { a.clearCandidate(G{4}); }, G{4}},
        {"the stale candidate attempted the writer",
         [](auto& a) { a.candidateWillAttemptWriter(G{4}); }, G{4}},
        {"reset", [](auto& a) { a.reset(); }, G{4}},
        {"a later overlap of the newer candidate",
         [](auto& a) { a.candidateWasFullyOverlapped(G{5}); }, G{4}},
    };
    for (const auto& c : cases) {
        SystemAudioWriterSlotArbiter arbiter;
        arbiter.candidateWasFullyOverlapped(G{4});
        c.between(arbiter);
        EXPECT_EQ(arbiter.incumbentDecision(c.currentCandidate), Decision::appendIncumbent)
            << c.name;
        EXPECT_FALSE(arbiter.state()) << c.name;
    }
}

TEST(SystemAudioWriterSlotArbiterTest, ClearingAnotherGenerationKeepsTheRequest) {
    SystemAudioWriterSlotArbiter arbiter;
    arbiter.candidateWasFullyOverlapped(G{4});
    // Neither call names generation 4, so its request has to survive both.
    arbiter.clearCandidate(G{3});
    arbiter.candidateWillAttemptWriter(G{5});
    EXPECT_EQ(arbiter.incumbentDecision(G{4}), Decision::holdOneIncumbentFrame);
    arbiter.clearCandidate(G{3});
    EXPECT_EQ(arbiter.state(), (Slot{Slot::Kind::open, G{4}}));
    arbiter.clearCandidate(G{4});
    EXPECT_FALSE(arbiter.state());
}

TEST(SystemAudioRouteIdentityStateTest, ReportsEachNewDefaultOutputOnce) {
    SystemAudioRouteIdentityState identity(std::string("A"));
    EXPECT_FALSE(identity.observe("A"));
    EXPECT_TRUE(identity.observe("B"));
    EXPECT_FALSE(identity.observe("B"));
    // Observing moves only the last observed UID; the bound one stays until promote.
    EXPECT_EQ(identity.activeBoundUID(), "A");
    // After a resume the next observation is compared with the active tap's device again.
    identity.restoreActiveBaselineAfterResume();
    EXPECT_EQ(identity.lastObservedUID(), "A");
    EXPECT_TRUE(identity.observe("B"));

    identity.promote(std::string("B"));
    EXPECT_EQ(identity, SystemAudioRouteIdentityState(std::string("B")));
    EXPECT_FALSE(identity.observe("B"));

    // Promoting no device empties both UIDs, so B counts as new again although it was the last one
    // seen.
    identity.promote(std::nullopt);
    EXPECT_EQ(identity, SystemAudioRouteIdentityState());
    EXPECT_TRUE(identity.observe("B"));
    identity.restoreActiveBaselineAfterResume();
    EXPECT_FALSE(identity.lastObservedUID());
}

}  // namespace
}  // namespace zelvar::audio
