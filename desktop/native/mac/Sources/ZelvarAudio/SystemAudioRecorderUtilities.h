// Small helpers of the recorder engine: the bridge that lets an asynchronous task run a body on a
// dispatch queue and receive its result, a format comparison, the rate-limited timing-skew line
// the duration of a PCM buffer as a media time, the gap-silence bound and seconds as log lines
// write them.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ZelvarAudio/MicHALInput.h"
#include "ZelvarAudioSupport/AsyncTask.h"
#include "zelvar/platform/audio/av_audio.h"
#include "zelvar/platform/dispatch.h"
#include "zelvar/platform/media/media_time.h"

namespace zelvar::audio {

// Submits `body` to `queue` (asynchronously, no group, no flags) and completes the returned task
// with its result, exactly once. The awaiting side is suspended in continuation style until the
// queue has run the body.
template <class F>
AsyncTask<std::invoke_result_t<F&>> runAsync(platform::DispatchQueue& queue, F body) {
    using T = std::invoke_result_t<F&>;
    auto [task, completer] = AsyncTask<T>::make();
    queue.async([completer, body = std::move(body)]() mutable { completer.complete(body()); });
    return task;
}

// The throwing form: the task completes with the body's value or with the exception it threw.
template <class T, class F>
AsyncTask<std::expected<T, std::exception_ptr>> runAsyncThrowing(platform::DispatchQueue& queue,
                                                                 F body) {
    auto [task, completer] = AsyncTask<std::expected<T, std::exception_ptr>>::make();
    queue.async([completer, body = std::move(body)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                body();
                completer.complete(std::expected<T, std::exception_ptr>());
            } else {
                completer.complete(std::expected<T, std::exception_ptr>(body()));
            }
        } catch (...) {
            completer.complete(std::unexpected(std::current_exception()));
        }
    });
    return task;
}

// Same sample rate (exactly), channel count, sample type and interleaving.
bool formatsMatch(const platform::audio::AudioFormat& a, const platform::audio::AudioFormat& b);

// "<component> timing: gap|overlap <seconds, 3 decimals>s" for a delta above 0.05 s, at most 10
// lines per counter for the whole recording; the counter counts the lines written.
void logTimingSkewIfNeeded(std::string_view component, const platform::media::MediaTime& delta,
                           std::int64_t& warningCount, const DiagnosticLineWriter& log = {});

// The longest hole either track's gap silence closes; a longer one is refused.
inline constexpr double kMaximumGapSilenceSeconds = 5.0;

// Seconds with three decimals, as the log lines give durations.
std::string secondsText(double seconds);

// The buffer's frame length at its format's sample rate (truncated to a 32-bit timescale).
platform::media::MediaTime duration(const platform::audio::PCMBuffer& buffer);

}  // namespace zelvar::audio
