/*
 * Runs the mixdown's bounded export wait against a scripted exporter on virtual time, so a limit
 * of minutes passes without real waiting. The exporter derives its progress and its end from the
 * dispatcher's clock, and watch() hands the same dispatcher to the wait, so both see one time.
 * What comes back is the reason for a cancellation, the virtual time spent, the logged lines and
 * the number of cancel calls. A case makes its own dispatcher and exporter, because a finished
 * exporter cannot be started again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stop_token>

#include "ZelvarAudioSupport/AudioMixdownExport.h"
#include "zelvar/platform/virtual_dispatcher.h"

using namespace zelvar::audio;
using namespace zelvar::platform;
using media::ExportSessionStatus;

namespace {

// An exporter whose progress and end follow the virtual clock: `progressAt(seconds since start)`
// and an optional time at which it completes by itself.
class ScriptedExport final : public media::ExportSession {
public:
    // The clock is held by reference, so the dispatcher that owns it must outlive the exporter;
    // the tests declare it first. Without completesAt the export ends by a cancel alone.
    ScriptedExport(const Clock& clock, std::function<float(double)> progressAt,
                   std::optional<double> completesAt = std::nullopt,
                   ExportSessionStatus endStatus = ExportSessionStatus::completed)
        : clock_(clock),
          progressAt_(std::move(progressAt)),
          completesAt_(completesAt),
          endStatus_(endStatus) {}

    // The completion handler is dropped, so the wait has to notice the end by reading status(). A
    // second start is counted but changes no status.
    void exportAsynchronously(std::function<void()>) override {
        ++starts;
        startedAt_ = clock_.awakeNow();
        if (status_ != ExportSessionStatus::unknown) return;
        // The media layer's export: a cancel made before the start ends it as it starts.
        status_ = cancelledBeforeStart && endsAtOnceWhenCancelledEarly
                      ? ExportSessionStatus::cancelled
                      : ExportSessionStatus::exporting;
    }
    float progress() const override { return progressAt_(elapsed()); }
    // The natural end is computed on reading and not stored. With completesAt 12.0 the status
    // reads exporting at 11.9 s and endStatus_ from 12.0 s on, while status_ itself still says
    // exporting.
    ExportSessionStatus status() const override {
        if (status_ == ExportSessionStatus::exporting && completesAt_ &&
            elapsed() >= *completesAt_) {
            return endStatus_;
        }
        return status_;
    }
    std::optional<PlatformError> error() const override { return std::nullopt; }
    // Calls are counted even when they change nothing. The second test reads status() and not
    // status_, so an export that has reached its own end is not turned into a cancelled one.
    void cancelExport() override {
        ++cancels;
        if (status_ == ExportSessionStatus::unknown) cancelledBeforeStart = true;
        if (status() == ExportSessionStatus::exporting) status_ = ExportSessionStatus::cancelled;
    }

    int starts = 0;
    int cancels = 0;
    bool cancelledBeforeStart = false;
    // When false, a cancel made before the start leaves the export running once started, and it
    // takes a further cancel to end it.
    bool endsAtOnceWhenCancelledEarly = false;

private:
    // Before the start startedAt_ is still the default time point, so this value means something
    // only after exportAsynchronously() has run.
    double elapsed() const {
        return std::chrono::duration<double>(clock_.awakeNow() - startedAt_).count();
    }
    const Clock& clock_;
    std::function<float(double)> progressAt_;
    std::optional<double> completesAt_;
    ExportSessionStatus endStatus_;
    AwakeTime startedAt_{};
    ExportSessionStatus status_ = ExportSessionStatus::unknown;
};

struct WatchdogRun {
    std::optional<AudioMixdownExportCancellationReason> reason;
    double elapsedSeconds = 0;
    std::vector<std::string> lines;
    int cancels = 0;
};

WatchdogRun watch(VirtualDispatcher& dispatcher, ScriptedExport& exporter,
                  std::stop_token stop = {}) {
    WatchdogRun run;
    const AwakeTime start = dispatcher.now();
    run.reason = AudioMixdown::exportWithBoundedProgress(
        exporter, [&](const std::string& line) { run.lines.push_back(line); }, dispatcher, stop);
    run.elapsedSeconds = std::chrono::duration<double>(dispatcher.now() - start).count();
    run.cancels = exporter.cancels;
    return run;
}

using Reason = AudioMixdownExportCancellationReason;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(AudioMixdownExportWatchdog, EndingsOnVirtualTime) {
    // A stall is 60 s without counted progress: the export that stops at 10 s ends at 70. NaN and
    // infinity do not count as progress, so the infinity row still reports 0.000, the last finite
    // reading. The deadline is 420 s whatever the progress: 4200 polls of 0.00005 give 0.210. An
    // export that fails by itself has no cancellation reason, since the reason covers just what
    // the watchdog stopped.
    const struct {
        const char* name;
        std::function<float(double)> progressAt;
        std::optional<double> completesAt;
        std::optional<Reason> reason;
        double elapsed;
        const char* line;  // empty: no line
    } cases[] = {
        {"finishes after 12 s", [](double t) { return float(t / 12); }, 12.0, std::nullopt, 12.0,
         ""},
        {"never progresses", [](double) { return 0.0f; }, std::nullopt, Reason::stalled, 60.0,
         "mixdown: export stalled idle=60.000s lastProgress=0.000"},
        {"progress reads NaN", [](double) { return kNaN; }, std::nullopt, Reason::stalled, 60.0,
         "mixdown: export stalled idle=60.000s lastProgress=unknown"},
        {"progress reads infinity", [](double t) { return t < 1 ? 0.0f : INFINITY; }, std::nullopt,
         Reason::stalled, 60.0, "mixdown: export stalled idle=60.000s lastProgress=0.000"},
        {"stops at a quarter after 10 s", [](double t) { return float(std::min(t, 10.0) / 40); },
         std::nullopt, Reason::stalled, 70.0,
         "mixdown: export stalled idle=60.000s lastProgress=0.250"},
        // 0.00005 per poll counts every third poll or so: it never stalls, and the deadline
        // cuts it off although it is still moving.
        {"creeps 0.00005 per poll", [](double t) { return float(std::llround(t * 10) * 0.00005); },
         std::nullopt, Reason::totalDeadline, 420.0,
         "mixdown: export total deadline exceeded elapsed=420.000s lastProgress=0.210"},
        {"steady but too long", [](double t) { return float(t / 1000); }, std::nullopt,
         Reason::totalDeadline, 420.0,
         "mixdown: export total deadline exceeded elapsed=420.000s lastProgress=0.420"},
        {"fails by itself after 3 s", [](double) { return 0.1f; }, 3.0, std::nullopt, 3.0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualDispatcher dispatcher;
        // The end status hangs on the case name: a row whose name starts with "fails" ends as
        // failed, so renaming it changes what it tests.
        ScriptedExport exporter(dispatcher.clock(), c.progressAt, c.completesAt,
                                std::string(c.name).starts_with("fails")
                                    ? ExportSessionStatus::failed
                                    : ExportSessionStatus::completed);
        const WatchdogRun run = watch(dispatcher, exporter);
        EXPECT_EQ(run.reason, c.reason);
        // The slack is one poll interval of 0.1 s plus rounding, because an end or a limit may be
        // noticed one poll late.
        EXPECT_NEAR(run.elapsedSeconds, c.elapsed, 0.1001);
        EXPECT_EQ(exporter.starts, 1);
        if (*c.line) {
            ASSERT_EQ(run.lines.size(), 1u);
            EXPECT_EQ(run.lines[0], c.line);
            EXPECT_GE(run.cancels, 1);  // the watchdog stopped the export
        } else {
            EXPECT_TRUE(run.lines.empty());
            EXPECT_EQ(run.cancels, 0);
        }
    }
}

TEST(AudioMixdownExportWatchdog, AnExportAlreadyOverIsNotWaitedFor) {
    VirtualDispatcher dispatcher;
    // With completesAt 0.0 the status reads completed at the very first look. The elapsed time is
    // compared exactly, so the status has to be read before the first wait.
    ScriptedExport exporter(
        dispatcher.clock(), [](double) { return 1.0f; }, 0.0);
    const WatchdogRun run = watch(dispatcher, exporter);
    EXPECT_EQ(run.reason, std::nullopt);
    EXPECT_EQ(run.elapsedSeconds, 0.0);
}

TEST(AudioMixdownExportWatchdog, TaskCancellationStopsTheExportAtOnce) {
    VirtualDispatcher dispatcher;
    ScriptedExport exporter(dispatcher.clock(), [](double t) { return float(t / 100); });
    std::stop_source stop;
    // The task is cancelled 5.05 s in, between two polls.
    dispatcher.mainQueue().asyncAfter(std::chrono::milliseconds(5050),
                                      [&] { stop.request_stop(); });
    const WatchdogRun run = watch(dispatcher, exporter, stop.get_token());
    EXPECT_EQ(run.reason, Reason::taskCancelled);
    // The tolerance is far below the 0.1 s poll interval: the stop request must wake the wait
    // itself, since noticing it at the next poll would give about 5.1 s.
    EXPECT_NEAR(run.elapsedSeconds, 5.05, 1e-9);
    // Once by the cancellation handler, once by the loop.
    EXPECT_EQ(run.cancels, 2);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_EQ(exporter.status(), ExportSessionStatus::cancelled);
}

TEST(AudioMixdownExportWatchdog, ATaskCancelledBeforeTheStartCancelsWithoutWaiting) {
    // Whether the export is still running at the watchdog's first look or has already ended,
    // cancelled, the task's cancellation is the reason.
    for (const bool endsAtOnce : {false, true}) {
        SCOPED_TRACE(endsAtOnce ? "the export ends as it starts" : "the export starts");
        VirtualDispatcher dispatcher;
        ScriptedExport exporter(dispatcher.clock(), [](double) { return 0.0f; });
        exporter.endsAtOnceWhenCancelledEarly = endsAtOnce;
        std::stop_source stop;
        stop.request_stop();
        // The token is already stopped here. In the first round the export still starts and must
        // be cancelled again to end; in the second it is cancelled as it starts, and the wait must
        // not take that for an export that ended by itself.
        const WatchdogRun run = watch(dispatcher, exporter, stop.get_token());
        EXPECT_EQ(run.reason, Reason::taskCancelled);
        EXPECT_EQ(run.elapsedSeconds, 0.0);
        EXPECT_EQ(exporter.status(), ExportSessionStatus::cancelled);
    }
}
