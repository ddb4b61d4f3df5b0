// The hotkey end to end on virtual time: key and mouse events from a scenario's timeline go
// through the simulated event session, the hotkey tap and its mapper into the state machine; a
// 50 ms tick does what the dictation service's tick does (resync while armed, then tick). Each
// case is a timeline and the actions the machine returned, stamped with the virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZelvarDictationSupport/HotkeyStateMachine.h"
#include "ZelvarDictationSupport/HotkeyTap.h"
#include "zelvar/platform/events/event_tap.h"
#include "zelvar/platform/virtual_dispatcher.h"

namespace zelvar::dictation {
namespace {

using namespace std::chrono_literals;
using platform::VirtualDispatcher;
using platform::events::EventSession;
using platform::events::EventSessionOptions;
namespace sim = platform::sim;

// Owns everything one scenario needs. Time moves only in play(), which hands events to the player;
// what the tap makes of them comes back through give(), which runs the machine and fills the log.
// Members are initialized in declaration order, so the dispatcher, journal and scenario must stay
// ahead of the session, player and timer built from them.
class HotkeyHarness {
public:
    HotkeyHarness(HotkeyKind kind, const std::string& scenarioText)
        : scenario_(*sim::Scenario::parse(scenarioText)),
          session_(dispatcher_.mainQueue(), journal_,
                   *EventSessionOptions::fromScenario(scenario_.section("input"))),
          player_(scenario_.timeline(), journal_),
          tick_(dispatcher_.mainQueue()),
          start_(dispatcher_.now()) {
        // Attached before anything is played, so the key and mouse events of the timeline find the
        // session.
        session_.attach(player_);
        // The host's commands and the service's own inputs, as scenario events of this test.
        for (auto [type, input] :
             {std::pair{"test-start-hands-free", HotkeyInput::startHandsFree},
              {"test-transcription-finished", HotkeyInput::transcriptionFinished},
              {"test-device-lost", HotkeyInput::deviceLost},
              {"test-abort", HotkeyInput::abort}}) {
            player_.on(type, [this, input](const sim::ScenarioEvent&) {
                // The input is queued on the main queue instead of being given inside the player's
                // callback. play() drains the queue before time moves on, so the input still
                // carries the time of its event. The captures are copies because the loop
                // variables are gone by the time an event fires.
                dispatcher_.mainQueue().async([this, input] { give(input); });
            });
        }
        player_.on("test-stop-tap", [this](const sim::ScenarioEvent&) {
            dispatcher_.mainQueue().async([this] { tap_->stop(); });
        });
        // The first callback carries mapped inputs into the machine. The second lets the tap ask,
        // at the moment of a key press, whether the machine is listening; Escape is withheld from
        // other applications on that answer.
        tap_ = std::make_unique<HotkeyTap>(
            session_, HotkeyKeyMapper(kind), [this](HotkeyInput input) { give(input); },
            [this] { return machine_.isListening(); });
        // The result is kept instead of asserted here, since one test expects the start to be
        // refused.
        tapStarted_ = tap_->start();
        tick_.setEventHandler([this] {
            // Resync runs before the tick and only while armed, when a missed release would leave
            // the machine waiting. The release it finds is stamped with the tick's time: an unseen
            // one at 210 appears in the log at 250.
            if (machine_.phase.kind == HotkeyStateMachine::Phase::Kind::armed &&
                tap_->isRunning()) {
                if (auto input = tap_->keyMapper().resync(session_.flagsState())) give(*input);
            }
            give(HotkeyInput::tick);
        });
        // The first tick comes 50 ms after the start and the rest follow at multiples of 50.
        // Expected times such as 250 and 450 rest on this grid.
        tick_.schedule(50ms, 50ms);
        tick_.resume();
    }

    // Plays the timeline up to `untilMs`, each event at its time.
    std::vector<std::string> play(std::int64_t untilMs) {
        // Relies on the timeline being in time order, as the loop stops at the first event past
        // the end.
        for (const auto& event : scenario_.timeline()) {
            if (event.atMs > untilMs) break;
            // Time moves before the event is delivered, so the ticks that fall between two events
            // have run by then and may already have changed the phase.
            moveTo(event.atMs);
            player_.deliverUntil(event.atMs);
            // Runs the work the event queued while the clock still stands at the event's time;
            // otherwise the log would show a later one.
            dispatcher_.runUntilIdle();
        }
        // Covers the stretch after the last event. In the 600 s case the last event is at 500, and
        // the finish at 600500 comes from a tick in this stretch.
        moveTo(untilMs);
        return log_;
    }

    bool tapStarted() const { return tapStarted_; }
    const sim::Journal& journal() const { return journal_; }

private:
    // Dividing by 1ms gives a plain whole number, with any fraction of a millisecond cut off.
    std::int64_t elapsedMs() const { return (dispatcher_.now() - start_) / 1ms; }
    // Never goes back: for an event at the current time, such as one at 0, the clock stays where
    // it is.
    void moveTo(std::int64_t ms) {
        if (ms > elapsedMs())
            dispatcher_.fastForwardBy(std::chrono::milliseconds(ms - elapsedMs()));
    }
    // The machine takes seconds while the log keeps milliseconds, so 600500 is passed as 600.5. An
    // input that returns two actions adds two entries with the same stamp, such as 180 openMic and
    // 180 beginListening.
    void give(HotkeyInput input) {
        double now = static_cast<double>(elapsedMs()) / 1000.0;
        for (const auto& action : machine_.handle(input, now)) {
            log_.push_back(std::to_string(elapsedMs()) + " " + describe(action));
        }
    }

    VirtualDispatcher dispatcher_;
    sim::Journal journal_;
    sim::Scenario scenario_;
    EventSession session_;
    sim::ScenarioPlayer player_;
    HotkeyStateMachine machine_;
    // Created in the constructor body, after the handler that stops it was registered. That
    // handler reads the member when it runs, so the order does no harm.
    std::unique_ptr<HotkeyTap> tap_;
    bool tapStarted_ = false;
    platform::TimerSource tick_;
    platform::AwakeTime start_;
    std::vector<std::string> log_;
};

// The helpers from here to join build the scenario as JSON text. join puts commas between the
// events and this function wraps them, so a single down(100, 63) ends up as one object with atMs
// 100, type key-down and keyCode 63 inside the timeline array.
std::string timeline(const std::string& events) { return R"({"timeline":[)" + events + "]}"; }
std::string key(const char* type, int at, int code) {
    return std::string(R"({"atMs":)") + std::to_string(at) + R"(,"type":")" + type +
           R"(","keyCode":)" + std::to_string(code) + "}";
}
std::string down(int at, int code) { return key("key-down", at, code); }
std::string up(int at, int code) { return key("key-up", at, code); }
// Extra members are pasted in as raw JSON right after the type, so a nonempty string has to bring
// its own leading comma.
std::string event(int at, const char* type, const std::string& members = "") {
    return R"({"atMs":)" + std::to_string(at) + R"(,"type":")" + type + "\"" + members + "}";
}
std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

// Modifier keys are sent with the same key-down and key-up events as ordinary keys; the session
// turns them into flagsChanged, as the swallowing test below shows.
constexpr int kFn = 63, kRightOption = 61, kLeftOption = 58, kRightCommand = 54, kLeftCommand = 55,
              kControl = 59, kShift = 56, kEscape = 53, kKeyA = 0;

// The end time lies past the last event, so that late ticks get their chance to add actions. An
// empty action list means that nothing at all may be logged.
struct Case {
    const char* name;
    HotkeyKind kind;
    std::string timeline;
    std::int64_t untilMs;
    std::vector<std::string> actions;
};

TEST(HotkeyTapScenario, EventSequencesToActions) {
    // Two cases depend on exact times. With right option, the release at 200 and the ticks up to
    // 400 yield nothing while left option is down; it goes up at 420 and the tick at 450 gives the
    // release. With the tap switched off, the unseen release at 203 is reported at 220, when the
    // tap switches itself on again, and so before the tick at 250 could find it.
    const std::vector<Case> cases = {
        {"tap starts listening on the release, the next press finishes",
         HotkeyKind::fn,
         join({down(100, kFn), up(180, kFn), down(1000, kFn), up(1090, kFn),
               event(1500, "test-transcription-finished"), down(2000, kFn), up(2100, kFn)}),
         2200,
         {"180 openMic", "180 beginListening", "1000 finish", "2100 openMic",
          "2100 beginListening"}},
        {"holding does nothing until the release",
         HotkeyKind::fn,
         join({down(100, kFn), up(5000, kFn)}),
         5100,
         {"5000 openMic", "5000 beginListening"}},
        {"a double press ends listening at once and is ignored while busy",
         HotkeyKind::fn,
         join({down(100, kFn), up(150, kFn), down(300, kFn), up(350, kFn), down(400, kFn),
               up(450, kFn), event(600, "test-transcription-finished"), down(700, kFn),
               up(750, kFn)}),
         800,
         {"150 openMic", "150 beginListening", "300 finish", "750 openMic", "750 beginListening"}},
        {"another key while the hotkey is held abandons the press",
         HotkeyKind::fn,
         join({down(100, kFn), down(150, kKeyA), up(160, kKeyA), up(200, kFn)}),
         300,
         {}},
        {"a mouse press while held abandons it; while listening it does nothing",
         HotkeyKind::rightCommand,
         join({down(100, kRightCommand), event(150, "mouse-down", R"(,"button":"right")"),
               up(200, kRightCommand), down(300, kRightCommand), up(350, kRightCommand),
               event(400, "mouse-down", R"(,"button":"left")"),
               event(420, "mouse-down", R"(,"button":"other")")}),
         500,
         {"350 openMic", "350 beginListening"}},
        {"the left command key is not the right one",
         HotkeyKind::rightCommand,
         join({down(100, kLeftCommand), up(200, kLeftCommand)}),
         300,
         {}},
        {"escape while armed drops the press; while listening it cancels",
         HotkeyKind::fn,
         join({down(100, kFn), down(150, kEscape), up(200, kFn), down(300, kFn), up(350, kFn),
               down(500, kEscape), up(520, kEscape)}),
         600,
         {"350 openMic", "350 beginListening", "500 cancel(escape)", "500 closeMic"}},
        {"right option released while left option is held: the tick finds the release",
         HotkeyKind::rightOption,
         join({down(50, kLeftOption), down(100, kRightOption), up(200, kRightOption),
               up(420, kLeftOption)}),
         600,
         {"450 openMic", "450 beginListening"}},
        {"control then option; adding shift releases the hotkey",
         HotkeyKind::controlOption,
         join({down(100, kControl), down(200, kLeftOption), down(300, kShift), up(400, kShift),
               up(500, kControl)}),
         600,
         // Shift lets the hotkey go (listening starts); Shift up holds it again (finish).
         {"300 openMic", "300 beginListening", "400 finish"}},
        {"control and option: releasing either is the release",
         HotkeyKind::controlOption,
         join({down(100, kLeftOption), down(200, kControl), up(300, kLeftOption)}),
         400,
         {"300 openMic", "300 beginListening"}},
        {"a release no tap saw is found by the next tick",
         HotkeyKind::fn,
         join({down(100, kFn), R"({"atMs":210,"type":"key-up","keyCode":63,"unseen":true})"}),
         400,
         {"250 openMic", "250 beginListening"}},
        {"a tap switched off by the system switches itself on and resyncs",
         HotkeyKind::fn,
         join({down(100, kFn), R"({"atMs":203,"type":"key-up","keyCode":63,"unseen":true})",
               event(220, "event-tap-disabled", R"(,"reason":"timeout")"), down(230, kFn),
               event(300, "event-tap-disabled", R"(,"reason":"userInput")"), up(310, kFn),
               down(320, kFn)}),
         400,
         {"220 openMic", "220 beginListening", "230 finish"}},
        {"listening ends at the first tick 600 s after it began",
         HotkeyKind::fn,
         join({down(0, kFn), up(500, kFn)}),
         601'000,
         {"500 openMic", "500 beginListening", "600500 finish"}},
        {"the host's start and stop, device loss and abort",
         HotkeyKind::fn,
         join({event(100, "test-start-hands-free"), event(200, "test-start-hands-free"),
               event(300, "test-abort"), event(400, "test-transcription-finished"),
               event(500, "test-start-hands-free"), event(600, "test-device-lost"),
               event(700, "test-transcription-finished"), event(800, "test-start-hands-free"),
               event(900, "test-abort")}),
         1000,
         {"100 openMic", "100 beginListening", "200 finish", "500 openMic", "500 beginListening",
          "600 finish", "800 openMic", "800 beginListening", "900 closeMic"}},
        {"no input once the tap is stopped",
         HotkeyKind::fn,
         join({event(50, "test-stop-tap"), down(100, kFn), up(200, kFn)}),
         300,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case restarts the clock, the phase and the log.
        HotkeyHarness harness(c.kind, timeline(c.timeline));
        // Without a running tap the log would stay empty, and the cases that expect no actions
        // would pass for the wrong reason.
        ASSERT_TRUE(harness.tapStarted());
        EXPECT_EQ(harness.play(c.untilMs), c.actions);
    }
}

// What the application in front saw: Escape reaches it while armed, not while listening; the
// hotkey itself and other keys always pass.
TEST(HotkeyTapScenario, OnlyEscapeWhileListeningIsSwallowed) {
    HotkeyHarness harness(
        HotkeyKind::fn,
        timeline(join({down(100, kFn), down(150, kEscape), up(200, kFn), down(300, kFn),
                       up(350, kFn), down(400, kKeyA), down(500, kEscape), down(600, kEscape)})));
    // The returned actions are ignored here, because this test reads the journal instead.
    harness.play(700);
    std::vector<std::string> seen;
    for (const auto& line : harness.journal().lines()) {
        // Filters by kind first, since the members read below are expected on input events only.
        if (line["kind"] != "input-event") continue;
        seen.push_back(line["event"].get<std::string>() + " " +
                       std::to_string(line["keyCode"].get<int>()) + " " +
                       (line["delivered"].get<bool>() ? "delivered" : "swallowed"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "flagsChanged 63 delivered", "keyDown 53 delivered",
                        "flagsChanged 63 delivered", "flagsChanged 63 delivered",
                        "flagsChanged 63 delivered", "keyDown 0 delivered", "keyDown 53 swallowed",
                        // Cancelled by the first one: idle again, Escape passes.
                        "keyDown 53 delivered"}));
}

TEST(HotkeyTapScenario, TapRefusedWhenTheSessionDoesNotAllowIt) {
    // The session options are read from the input section, so this setting reaches the session
    // before the constructor starts the tap. Nothing is played; the result of the start is the
    // whole test.
    HotkeyHarness refused(HotkeyKind::fn, R"({"input":{"tapsAllowed":false},"timeline":[]})");
    EXPECT_FALSE(refused.tapStarted());
}

}  // namespace
}  // namespace zelvar::dictation
