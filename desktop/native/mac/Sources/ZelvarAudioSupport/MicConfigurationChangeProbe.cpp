/*
 * Decides whether a running microphone survives a configuration change. The window's record keeps
 * the first probe of a burst as baseline and tracks the latest notification time. Its readiness,
 * asked once the settle time is over, merges both into one probe and empties the window. That
 * probe's decision then compares the accepted audio and last frame time of the moment with what
 * was known at the notification.
 */
#include "ZelvarAudioSupport/MicConfigurationChangeProbe.h"

#include <algorithm>

#include "ZelvarAudioSupport/Milliseconds.h"

namespace zelvar::audio {

namespace {

// Clamps instead of overflowing, which would be undefined for signed values. A difference can only
// overflow when the signs differ, so the sign of b tells which end was passed.
std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? detail::kInt64Max : detail::kInt64Min;
    }
    return difference;
}

}  // namespace

MicConfigurationChangeProbe::MicConfigurationChangeProbe(
    std::int64_t acceptedDurationAtNotificationMs, std::int64_t notificationAtMs,
    bool permitsConfirmation)
    : acceptedDurationAtNotificationMs_(
          std::max<std::int64_t>(acceptedDurationAtNotificationMs, 0)),
      notificationAtMs_(std::max<std::int64_t>(notificationAtMs, 0)),
      permitsConfirmation_(permitsConfirmation) {}

MicConfigurationChangeDecision MicConfigurationChangeProbe::decision(
    std::int64_t currentAcceptedDurationMs, std::optional<std::int64_t> currentLastFrameAtMs,
    std::int64_t nowMs) const {
    using Decision = MicConfigurationChangeDecision;
    const std::int64_t advance =
        saturatingSubtract(currentAcceptedDurationMs, acceptedDurationAtNotificationMs_);
    // No new audio, no frame at all, or a frame stamped later than now gives no proof of delivery,
    // whatever the confirmation permit says.
    if (advance <= 0 || !currentLastFrameAtMs || nowMs < *currentLastFrameAtMs) {
        return Decision::recover;
    }
    const std::int64_t lastFrameAtMs = *currentLastFrameAtMs;
    if (saturatingSubtract(nowMs, lastFrameAtMs) > maximumAcceptedFrameAgeMs) {
        return Decision::recover;
    }
    // The audio is recent but ended before the notification, so it says nothing about the source
    // after the change; only a further check could.
    if (lastFrameAtMs < notificationAtMs_) {
        return permitsConfirmation_ ? Decision::confirmCurrentEngine : Decision::recover;
    }
    // With the permit, an advance of 60 ms asks for confirmation; without it, the same 60 ms keeps
    // the engine, because the last frame is no older than the notification.
    if (advance < minimumAcceptedDurationAdvanceMs && permitsConfirmation_) {
        return Decision::confirmCurrentEngine;
    }
    return Decision::keepCurrentEngine;
}

bool MicConfigurationChangeProbeWindow::record(const MicConfigurationChangeProbe& probe) {
    if (!baseline_) {
        baseline_ = probe;
        latestNotificationAtMs_ = probe.notificationAtMs();
        hasCoalescedNotification_ = false;
        return true;
    }
    // The maximum keeps the time from moving back when notifications are recorded out of order.
    latestNotificationAtMs_ =
        std::max(latestNotificationAtMs_.value_or(0), probe.notificationAtMs());
    hasCoalescedNotification_ = true;
    return false;
}

MicConfigurationChangeProbeReadiness MicConfigurationChangeProbeWindow::readiness(
    std::int64_t nowMs) {
    using Readiness = MicConfigurationChangeProbeReadiness;
    if (!baseline_ || !latestNotificationAtMs_) return Readiness::idle();
    // Counting from the baseline rather than the latest notification means a steady stream of
    // notifications cannot postpone settling.
    const std::int64_t deadline = detail::saturatingAdd(baseline_->notificationAtMs(), settleMs);
    if (nowMs < deadline) return Readiness::wait(saturatingSubtract(deadline, nowMs));
    // For notifications at 1000 and 1200 the window settles at 1300 and the probe carries 1200, so
    // a last frame at 1100 counts as before the change.
    const MicConfigurationChangeProbe probe(baseline_->acceptedDurationAtNotificationMs(),
                                            *latestNotificationAtMs_,
                                            baseline_->permitsConfirmation());
    const bool requiresConfirmation = baseline_->permitsConfirmation() && hasCoalescedNotification_;
    // Must come after the probe and the flag are taken, since it clears the baseline they are read
    // from. The next notification then opens a new window.
    cancel();
    return Readiness::ready(probe, requiresConfirmation);
}

}  // namespace zelvar::audio
