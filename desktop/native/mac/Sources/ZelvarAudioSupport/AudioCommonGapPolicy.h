// The part of a long gap that both sources share.
#pragma once

#include <optional>

namespace zelvar::audio {

struct AudioCommonGapPolicy {
    // Absent unless `sourceGapSeconds` is a long gap (over the 5000 ms that are filled); the
    // other source's gap narrows it only when that is a long gap too.
    static std::optional<double> commonIntervalSeconds(std::optional<double> sourceGapSeconds,
                                                       std::optional<double> otherSourceGapSeconds);
};

}  // namespace zelvar::audio
