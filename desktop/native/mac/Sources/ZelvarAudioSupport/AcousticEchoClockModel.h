// The clock model of one echo-cancellation epoch: the lag between the microphone's and the
// loudspeaker reference's clocks at the epoch's start and its drift.
#pragma once

#include <cstdint>

namespace zelvar::audio {

struct AcousticEchoClockModel {
    double epochStartSeconds = 0;
    double lagAtEpochStartSeconds = 0;
    double driftPPM = 0;
    double maximumResidualMilliseconds = 0;
    std::int64_t observationCount = 0;

    bool operator==(const AcousticEchoClockModel&) const = default;
};

}  // namespace zelvar::audio
