// The screen-geometry report: every screen's frame, the auxiliary areas beside the camera
// housing and the backing scale factor, as one JSON object with sorted keys on one line.
#pragma once

#include <vector>

#include "ZelvarMicDetector/LineOutput.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/workspace/workspace.h"

namespace zelvar::micdetector {

inline constexpr const char* kScreenCoordinateSystem = "appkit-global-bottom-left-points";

// {"coordinateSystem": ..., "screens": [{"frame", "auxiliaryTopLeftArea",
// "auxiliaryTopRightArea", "scaleFactor"}]}, screens in the workspace's order; an absent or empty
// auxiliary area is null.
platform::json::Value screenGeometryReport(const std::vector<platform::workspace::Screen>& screens);

// Writes the report to `standardOutput` and returns the exit status: 0, or 1 after writing
// "screen geometry serialization failed" to `standardError` when the report cannot be
// serialised.
int emitScreenGeometry(const std::vector<platform::workspace::Screen>& screens,
                       LineOutput& standardOutput, LineOutput& standardError);

}  // namespace zelvar::micdetector
