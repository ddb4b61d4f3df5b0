// After the running microphone reported a configuration change: does it still deliver audio and
// stay, is the change to be confirmed by one more check, or must the source go through recovery?
//
// MicConfigurationChangeProbe is what the engine knew when the change was notified: how much
// microphone audio had been accepted, when, and whether one more check may keep the source.
// MicConfigurationChangeProbeWindow coalesces a burst of notifications: the first opens the
// window and schedules a settle timer of 300 ms; later ones only move the latest notification
// time; the window settles 300 ms after the first notification of the burst.
//
// Plain values without locks or threads; the engine owns one window and changes it on its state
// queue. Times are signed 64-bit milliseconds of the host's monotonic clock.
#pragma once

#include <cstdint>
#include <optional>

namespace zelvar::audio {

enum class MicConfigurationChangeDecision { keepCurrentEngine, confirmCurrentEngine, recover };

class MicConfigurationChangeProbe {
public:
    // The least progress of accepted audio since the notification that proves the source.
    static constexpr std::int64_t minimumAcceptedDurationAdvanceMs = 100;
    // The oldest the last accepted frame may be for the source to count as delivering.
    static constexpr std::int64_t maximumAcceptedFrameAgeMs = 200;

    // A negative duration or time is taken as 0.
    MicConfigurationChangeProbe(std::int64_t acceptedDurationAtNotificationMs,
                                std::int64_t notificationAtMs, bool permitsConfirmation);

    // `currentLastFrameAtMs`: when the latest accepted microphone frame arrived, if any.
    MicConfigurationChangeDecision decision(std::int64_t currentAcceptedDurationMs,
                                            std::optional<std::int64_t> currentLastFrameAtMs,
                                            std::int64_t nowMs) const;

    std::int64_t acceptedDurationAtNotificationMs() const {
        return acceptedDurationAtNotificationMs_;
    }
    std::int64_t notificationAtMs() const { return notificationAtMs_; }
    bool permitsConfirmation() const { return permitsConfirmation_; }

    bool operator==(const MicConfigurationChangeProbe&) const = default;

private:
    std::int64_t acceptedDurationAtNotificationMs_;
    std::int64_t notificationAtMs_;
    bool permitsConfirmation_;
};

class MicConfigurationChangeProbeReadiness {
public:
    enum class Kind { wait, ready, idle };

    static MicConfigurationChangeProbeReadiness wait(std::int64_t milliseconds) {
        return {Kind::wait, milliseconds, std::nullopt, false};
    }
    static MicConfigurationChangeProbeReadiness ready(MicConfigurationChangeProbe probe,
                                                      bool requiresConfirmation) {
        return {Kind::ready, 0, probe, requiresConfirmation};
    }
    static MicConfigurationChangeProbeReadiness idle() {
        return {Kind::idle, 0, std::nullopt, false};
    }

    Kind kind() const { return kind_; }
    // How long until the window settles; 0 unless `wait`.
    std::int64_t milliseconds() const { return milliseconds_; }
    // The probe to decide with; set only for `ready`.
    const std::optional<MicConfigurationChangeProbe>& probe() const { return probe_; }
    // False unless `ready`.
    bool requiresConfirmation() const { return requiresConfirmation_; }

    bool operator==(const MicConfigurationChangeProbeReadiness&) const = default;

private:
    MicConfigurationChangeProbeReadiness(Kind kind, std::int64_t milliseconds,
                                         std::optional<MicConfigurationChangeProbe> probe,
                                         bool requiresConfirmation)
        : kind_(kind),
          milliseconds_(milliseconds),
          probe_(probe),
          requiresConfirmation_(requiresConfirmation) {}
    Kind kind_;
    std::int64_t milliseconds_;
    std::optional<MicConfigurationChangeProbe> probe_;
    bool requiresConfirmation_;
};

class MicConfigurationChangeProbeWindow {
public:
    static constexpr std::int64_t settleMs = 300;
    // The same span in seconds, for timers.
    static constexpr double settleDelay = 0.3;

    // Opens the window with `probe` as its baseline and returns true (the caller schedules the
    // settle timer), or, while a baseline is held, notes one more notification and returns false.
    bool record(const MicConfigurationChangeProbe& probe);
    // `idle` without a baseline; `wait` before the window settles; once settled the window is
    // emptied and the answer is `ready` with the baseline's duration and confirmation permit at
    // the burst's latest notification time. Confirmation is required when the baseline permits
    // it and more than one notification arrived in the burst.
    MicConfigurationChangeProbeReadiness readiness(std::int64_t nowMs);
    void cancel() { *this = MicConfigurationChangeProbeWindow(); }

    bool isPending() const { return baseline_.has_value(); }
    const std::optional<MicConfigurationChangeProbe>& baseline() const { return baseline_; }
    const std::optional<std::int64_t>& latestNotificationAtMs() const {
        return latestNotificationAtMs_;
    }
    bool hasCoalescedNotification() const { return hasCoalescedNotification_; }

    bool operator==(const MicConfigurationChangeProbeWindow&) const = default;

private:
    std::optional<MicConfigurationChangeProbe> baseline_;
    std::optional<std::int64_t> latestNotificationAtMs_;
    bool hasCoalescedNotification_ = false;
};

}  // namespace zelvar::audio
