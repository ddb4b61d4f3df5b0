// FFmpeg includes and small helpers shared by the media layer's FFmpeg backends.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <string>

#include "zelvar/platform/error.h"
#include "zelvar/platform/media/media_time.h"

namespace zelvar::platform::media {

// FFmpeg's own log lines are switched off: the media layer reports every failure through its
// errors, and the programs' standard error carries only their own lines.
inline void quietLibraryLogging() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The sample rates an AAC stream can carry.
inline constexpr std::array<int, 13> kAACRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                  22050, 16000, 12000, 11025, 8000,  7350};

inline bool isAACRate(double rate) {
    if (!(rate >= 1 && rate <= kAACRates.front())) return false;  // NaN too, before the cast
    return std::find(kAACRates.begin(), kAACRates.end(), static_cast<int>(rate)) != kAACRates.end();
}

// An FFmpeg error code as a platform error of the media domain.
inline PlatformError avError(int code, const std::string& what) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return PlatformError(domains::kAVFoundation, code, what + ": " + text);
}

// A count of time-base units as a media time (exact when num * value fits 64 bits).
inline MediaTime timeIn(std::int64_t value, AVRational base) {
    if (base.den <= 0 || base.num <= 0) return MediaTime::invalid();
    if (base.num == 1) return MediaTime::make(value, base.den);
    const __int128 v = static_cast<__int128>(value) * base.num;
    if (v > std::numeric_limits<std::int64_t>::max() ||
        v < std::numeric_limits<std::int64_t>::min()) {
        return MediaTime::fromSeconds(static_cast<double>(value) * base.num / base.den, base.den);
    }
    return MediaTime::make(static_cast<std::int64_t>(v), base.den);
}

}  // namespace zelvar::platform::media
