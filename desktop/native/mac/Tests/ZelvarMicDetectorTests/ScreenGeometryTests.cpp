/*
 * Checks the one-line JSON report that emitScreenGeometry writes for a list of screens. Each test
 * passes screens built by hand together with two captured streams, then compares the status and
 * the exact bytes. A report goes to the output stream with status 0, while a failure leaves that
 * stream empty, puts a message on the error stream and returns 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SimulatedWorld.h"
#include "ZelvarMicDetector/ScreenGeometry.h"

namespace zelvar::micdetector::testing {
namespace {

using platform::workspace::Rect;
using platform::workspace::Screen;

TEST(ScreenGeometry, ReportsEveryScreenWithSortedKeysAndNullForMissingOrEmptyAreas) {
    const std::vector<Screen> screens = {
        {Rect{0, 0, 1512, 982}, Rect{0, 950, 662, 32}, Rect{850, 950, 662, 32}, 2.0},
        {Rect{1512, -200, 2560, 1440}, std::nullopt, std::nullopt, 1.0},
        // A housing area without width is no area.
        {Rect{-1280, 0, 1280, 800}, Rect{0, 0, 0, 32}, Rect{10, 10, 20, 0}, 1.5},
    };
    CapturedLines out;
    CapturedLines err;
    // Input order is kept. The third screen has one area with no width and one with no height, and
    // either is enough for null. Negative origins pass through unchanged.
    EXPECT_EQ(emitScreenGeometry(screens, out.output, err.output), 0);
    EXPECT_EQ(
        out.bytes(),
        R"({"coordinateSystem":"appkit-global-bottom-left-points","screens":[)"
        R"({"auxiliaryTopLeftArea":{"height":32.0,"width":662.0,"x":0.0,"y":950.0},)"
        R"("auxiliaryTopRightArea":{"height":32.0,"width":662.0,"x":850.0,"y":950.0},)"
        R"("frame":{"height":982.0,"width":1512.0,"x":0.0,"y":0.0},"scaleFactor":2.0},)"
        R"({"auxiliaryTopLeftArea":null,"auxiliaryTopRightArea":null,)"
        R"("frame":{"height":1440.0,"width":2560.0,"x":1512.0,"y":-200.0},"scaleFactor":1.0},)"
        R"({"auxiliaryTopLeftArea":null,"auxiliaryTopRightArea":null,)"
        R"("frame":{"height":800.0,"width":1280.0,"x":-1280.0,"y":0.0},"scaleFactor":1.5}]})"
        "\n");
    EXPECT_EQ(err.bytes(), "");
}

TEST(ScreenGeometry, NoScreensIsAnEmptyList) {
    CapturedLines out;
    CapturedLines err;
    // Having no screens is a valid result and not a failure.
    EXPECT_EQ(emitScreenGeometry({}, out.output, err.output), 0);
    EXPECT_EQ(out.bytes(), R"({"coordinateSystem":"appkit-global-bottom-left-points","screens":[]})"
                           "\n");
}

TEST(ScreenGeometry, AReportThatCannotBeSerialisedFailsWithStatusOne) {
    // JSON has no way to write NaN or infinity as a number, so a scale factor of either kind must
    // fail the report.
    for (const double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        CapturedLines out;
        CapturedLines err;
        const std::vector<Screen> screens = {
            {Rect{0, 0, 1440, 900}, std::nullopt, std::nullopt, bad}};
        EXPECT_EQ(emitScreenGeometry(screens, out.output, err.output), 1);
        // Not even the valid part of the report may have been written.
        EXPECT_EQ(out.bytes(), "");
        EXPECT_EQ(err.bytes(), "screen geometry serialization failed\n");
    }
}

}  // namespace
}  // namespace zelvar::micdetector::testing
