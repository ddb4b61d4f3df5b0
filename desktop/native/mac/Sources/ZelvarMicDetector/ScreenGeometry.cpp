/*
 * Turns the workspace's screens into one JSON object and writes it as a single line. The object is
 * serialised in full before anything is written, so a failure leaves standard output empty and
 * puts only a message on standard error. `main` returns the status as the process's exit status.
 */
#include "ZelvarMicDetector/ScreenGeometry.h"

#include <optional>

namespace zelvar::micdetector {
namespace {

namespace json = platform::json;
using platform::workspace::Rect;

json::Value rectValue(const Rect& r) {
    return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

// Absent and empty areas give the same null, and the key stays in the screen's object either way.
json::Value areaValue(const std::optional<Rect>& area) {
    if (!area || area->isEmpty()) return nullptr;
    return rectValue(*area);
}

}  // namespace

json::Value screenGeometryReport(const std::vector<platform::workspace::Screen>& screens) {
    // Made an array explicitly, so a report without screens still carries an empty list.
    json::Value list = json::Value::array();
    for (const auto& screen : screens) {
        list.push_back({{"frame", rectValue(screen.frame)},
                        {"auxiliaryTopLeftArea", areaValue(screen.auxiliaryTopLeftArea)},
                        {"auxiliaryTopRightArea", areaValue(screen.auxiliaryTopRightArea)},
                        {"scaleFactor", screen.backingScaleFactor}});
    }
    return {{"coordinateSystem", kScreenCoordinateSystem}, {"screens", std::move(list)}};
}

int emitScreenGeometry(const std::vector<platform::workspace::Screen>& screens,
                       LineOutput& standardOutput, LineOutput& standardError) {
    // The value type keeps its members sorted by key, so the report comes out with sorted keys.
    const auto text = json::dump(screenGeometryReport(screens));
    if (!text) {
        standardError.writeLine("screen geometry serialization failed");
        return 1;
    }
    standardOutput.writeLine(*text);
    return 0;
}

}  // namespace zelvar::micdetector
