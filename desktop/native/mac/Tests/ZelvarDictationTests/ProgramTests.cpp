// The built program, black-box: a host talking to it over standard input and output, a scenario
// of the simulated world pressing the hotkey while the microphone hears a sentence spoken by
// espeak-ng (made at test time), and the journal of what a person would see; then a run killed
// while it holds the output muted and the Globe key suppressed, and the recovery run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zelvar/base/testing/info_plist.h"
#include "zelvar/base/testing/temp_dir.h"
#include "zelvar/platform/json.h"
#include "zelvar/platform/signals.h"

// POSIX leaves this declaration to the program. ProgramRun copies the test's own environment from
// it.
extern char** environ;

namespace zelvar::dictation::testing {
namespace {

namespace json = platform::json;
using base::testing::TempDir;

// The build passes these paths in as macros. The worker and the model are not started here; they
// reach the program through the configure command.
const std::string kProgram = ZELVAR_DICTATION_EXECUTABLE;
const std::string kWorker = ZELVAR_ASR_EXECUTABLE;
const std::string kModelDir = std::string(ZELVAR_SOURCE_DIR) + "/speech-model/model";

// A file that cannot be opened reads as an empty string, so a journal that was never written
// counts as one without lines.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<json::Value> jsonLines(const std::string& text) {
    std::vector<json::Value> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // With exceptions switched off, a malformed line gives a discarded value, which is
        // reported with its text while the remaining lines are still read.
        json::Value value = json::Value::parse(line, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << line;
        out.push_back(value);
    }
    return out;
}

// One run of the program with its standard streams on pipes.
class ProgramRun {
public:
    ProgramRun(const std::string& scenario, const std::string& journal,
               std::vector<std::string> arguments = {}, std::vector<std::string> extraEnv = {}) {
        // Close-on-exec keeps the test's own pipe ends out of the child. If the child inherited
        // the write end of its standard input, it would never see the end of input after
        // closeInput().
        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        std::vector<std::string> environment;
        // Variables with the ZELVAR_ prefix are dropped, so settings in the developer's shell
        // cannot change a run. The scenario, the journal and `extraEnv` are added afterwards.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (!entry.starts_with("ZELVAR_")) environment.push_back(entry);
        }
        environment.push_back("ZELVAR_SIM_SCENARIO=" + scenario);
        environment.push_back("ZELVAR_SIM_JOURNAL=" + journal);
        environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
        // The argument list includes argv[0], so callers pass only what follows the program's
        // name.
        arguments.insert(arguments.begin(), kProgram);
        auto pid = platform::spawnChild(
            {kProgram,
             arguments,
             environment,
             {{STDIN_FILENO, in[0]}, {STDOUT_FILENO, out[1]}, {STDERR_FILENO, err[1]}}});
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The child's ends are closed in this process by now, so reading reports the end of output
        // once no process holds the other side. Both output pipes are made non-blocking because
        // drain() reads until nothing is left and must not hang on a silent child.
        inFd_ = in[1];
        outFd_ = out[0];
        errFd_ = err[0];
        ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
        ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
        EXPECT_TRUE(pid.has_value());
        pid_ = pid ? *pid : -1;
    }
    // Cleans up after a test that left early through a failed assertion, so no child outlives its
    // test.
    ~ProgramRun() {
        closeInput();
        // Only a child that was started and not yet waited for is killed: after waitpid its number
        // may belong to another process, and -1 does not name a single process.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(outFd_);
        ::close(errFd_);
    }

    void send(const json::Value& command) {
        // The protocol is one JSON object per line, and the newline ends the command. A short
        // write fails the assertion.
        const std::string line = command.dump() + "\n";
        ASSERT_EQ(::write(inFd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // Resetting the descriptor makes a second call harmless. The destructor calls this again after
    // a test has closed the input, when the old number may already stand for another open file.
    void closeInput() {
        if (inFd_ >= 0) ::close(inFd_);
        inFd_ = -1;
    }

    // Reads standard output until `done` holds for the events so far (or 60 s pass, a failure).
    bool waitFor(const std::function<bool(const std::vector<json::Value>&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The condition is tested before any waiting and gets the events since the start of the
        // run, not just the new ones, so an event that came before the call still counts.
        while (!done(events())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The wait ends after 100 ms at the latest, so the deadline is checked even when the
            // program prints nothing. Only standard output wakes it, but drain() empties standard
            // error as well, which keeps the child from blocking on a full pipe there.
            pollfd p{outFd_, POLLIN, 0};
            ::poll(&p, 1, 100);
            drain();
        }
        return true;
    }
    std::vector<json::Value> events() {
        drain();
        return jsonLines(out_);
    }
    std::string errorText() {
        drain();
        return err_;
    }
    // Waits for the exit; the exit status, or -1 when it did not exit normally.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Tells the destructor that the process is gone and must not be signalled or waited for
        // again.
        reaped_ = true;
        // What the program wrote just before its exit is still in the pipes and is collected here,
        // so events() and errorText() are complete after wait().
        drain();
        // Death by a signal gives -1, so a test expecting 0 also proves that the program ended by
        // itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // SIGKILL cannot be caught, so the program gets no chance to put anything back. Waiting here
    // makes sure that it is gone before the test looks at the files it left.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    // Only sends the signal; wait() has to follow to learn how the program ended.
    void signal(int signo) { ::kill(pid_, signo); }

private:
    void drain() {
        char buffer[65536];
        for (auto [fd, into] : {std::pair{outFd_, &out_}, std::pair{errFd_, &err_}}) {
            // The loop ends at 0, the end of the stream, and at -1, which a non-blocking pipe
            // returns when it is empty for now.
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                into->append(buffer, static_cast<std::size_t>(n));
        }
    }

    int inFd_ = -1, outFd_ = -1, errFd_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    // Text is only ever appended, which lets events() parse the whole output anew on each call.
    std::string out_, err_;
};

// True when a single event has all the wanted members with equal values. Its other members are
// ignored, so {"type": "result"} matches whatever the insertion was, and the position among the
// events plays no part.
bool hasEvent(const std::vector<json::Value>& events, const json::Value& wanted) {
    for (const auto& e : events) {
        bool all = true;
        for (const auto& [key, value] : wanted.items())
            all = all && e.contains(key) && e[key] == value;
        if (all) return true;
    }
    return false;
}

// The journal lines of the given kinds, in order.
std::vector<json::Value> journalOf(const std::string& path, const std::set<std::string>& kinds) {
    std::vector<json::Value> out;
    // A line without a kind is read as "" and dropped, since no caller asks for that.
    for (auto& line : jsonLines(readFile(path)))
        if (kinds.contains(line.value("kind", ""))) out.push_back(line);
    return out;
}

class DictationProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also skips the test body, so a machine without the speech tools
        // reports a skip and not a failure.
        if (std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") !=
            0)
            GTEST_SKIP() << "espeak-ng and sox are needed";
        // The temporary stream closes at the end of the statement, so the sentence is on disk
        // before espeak-ng opens the file.
        std::ofstream(dir.file("sentence.txt")) << kSentence;
        // sox turns the spoken file into 48 kHz, mono, 16-bit sound. -D switches dithering off,
        // which would otherwise add random noise to the samples.
        const std::string command = "espeak-ng -v en-us -s 150 -f '" + dir.file("sentence.txt") +
                                    "' -w '" + dir.file("spoken.wav") + "' && sox -D '" +
                                    dir.file("spoken.wav") + "' -r 48000 -c 1 -b 16 '" +
                                    dir.file("speech.wav") + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // A laptop: microphone hearing the sentence from `speechAtMs`, speakers with a mute control,
    // an editor in front with a text field focused; `extra` members are merged in.
    std::string writeScenario(const std::string& name, json::Value timeline,
                              json::Value desktop = json::Value::object(),
                              json::Value outputControls = nullptr) {
        // null selects the usual speakers: unmuted, with a mute control and the volume at 0.6. The
        // recovery tests pass speakers that are already muted.
        if (outputControls.is_null())
            outputControls = {{{"uid", "spk"}, {"mute", false}, {"volume", 0.6}}};
        // The sentence is set to start at 2300 ms, after the hotkey press that the tests place at
        // 2000 ms. Moving that press later would cut off the first words. `frontmost` refers to
        // the editor by its pid.
        json::Value scenario = {
            {"audio",
             {{"devices",
               {{{"uid", "mic"},
                 {"name", "Built-in Microphone"},
                 {"inputStreams", {1}},
                 {"sound", {{"wav", "speech.wav"}, {"startMs", 2300}}}},
                {{"uid", "spk"}, {"name", "Built-in Speakers"}, {"outputStreams", {2}}}}},
              {"defaultInput", "mic"},
              {"defaultOutput", "spk"}}},
            {"outputControls", outputControls},
            {"workspace",
             {{"applications",
               {{{"pid", 501}, {"bundleId", "com.example.editor"}, {"name", "Editor"}}}},
              {"frontmost", 501}}},
            {"desktop", desktop},
            {"timeline", timeline}};
        const std::string path = dir.file(name);
        // The stream is closed by the end of this statement, so the file is complete when the
        // caller starts a program with it.
        std::ofstream(path) << scenario.dump(2);
        return path;
    }

    // Configures fn as the hotkey, enables dictation and waits until the scenario's tap of fn
    // has started listening.
    bool listenWithFn(ProgramRun& run) const {
        // The configuration goes first, so the hotkey and the marker paths are set before
        // dictation is enabled.
        run.send(configure("fn"));
        run.send({{"type", "setEnabled"}, {"enabled", true}});
        return run.waitFor([](const auto& events) {
            return hasEvent(events, {{"type", "state"}, {"state", "listening"}});
        });
    }

    // Output muting is switched on and both marker paths lie in the test's own directory, so a
    // test can read afterwards what the program recorded.
    json::Value configure(const std::string& hotkey) const {
        return {{"type", "configure"},         {"hotkey", hotkey},
                {"asrWorkerPath", kWorker},    {"engine", "gguf"},
                {"modelDir", kModelDir},       {"globeStatePath", globeMarker},
                {"muteStatePath", muteMarker}, {"muteOutput", true}};
    }

    static json::Value key(std::int64_t atMs, bool down, int keyCode) {
        return {{"atMs", atMs}, {"type", down ? "key-down" : "key-up"}, {"keyCode", keyCode}};
    }

    // The share of the sentence's words heard in the transcript.
    static double overlap(const std::string& transcript) {
        std::istringstream expected(kSentence), heard(transcript);
        // A multiset lets each heard word count once: a transcript with one "the" cannot satisfy
        // two. The order is ignored, but case and punctuation matter, so "Wednesday." does not
        // match "wednesday".
        std::multiset<std::string> pool{std::istream_iterator<std::string>(heard), {}};
        int total = 0, found = 0;
        for (std::string w; expected >> w; ++total) {
            if (auto it = pool.find(w); it != pool.end()) {
                pool.erase(it);
                ++found;
            }
        }
        // The sentence has eight words: five found give 0.625, four give 0.5. The cast prevents an
        // integer division, which would give 0 for anything but a full match.
        return static_cast<double>(found) / total;
    }

    static constexpr const char* kSentence = "we need to keep the doctor on wednesday";
    // `dir` has to stay above the two paths, because members are initialized in the order of their
    // declaration. The fixture does not create the state directory, so in the tests that dictate,
    // the program has to make it before it can write a marker.
    TempDir dir{"dictation-program"};
    const std::string globeMarker = dir.file("state/globe.json");
    const std::string muteMarker = dir.file("state/mute.json");
};

TEST_F(DictationProgram, DictatesASpokenSentenceIntoTheApplicationInFront) {
    // Right Option tapped at 2 s, the sentence from 2.3 s, Right Option pressed again at 6.5 s.
    const auto scenario = writeScenario(
        "dictate.json",
        {key(2000, true, 61), key(2100, false, 61), key(6500, true, 61), key(6600, false, 61)});
    const std::string journal = dir.file("journal.jsonl");
    ProgramRun run(scenario, journal);
    run.send(configure("rightOption"));
    run.send({{"type", "setEnabled"}, {"enabled", true}});
    // Both events are awaited because the idle state follows the result; stopping at the result
    // could close the input before the session has finished.
    ASSERT_TRUE(run.waitFor([](const auto& events) {
        return hasEvent(events, {{"type", "result"}}) &&
               hasEvent(events, {{"type", "state"}, {"state", "idle"}});
    })) << run.errorText();
    run.closeInput();  // the end of input is an orderly shutdown
    EXPECT_EQ(run.wait(), 0);

    // The host's view: the session's events in order, levels while listening.
    const auto events = run.events();
    // The session list holds everything but the levels, whose number depends on timing. Those are
    // counted only between the listening state and the next state.
    std::vector<std::string> session;
    std::string transcript;
    int levelsWhileListening = 0;
    bool listening = false;
    for (const auto& e : events) {
        const std::string type = e["type"];
        if (type == "level") {
            levelsWhileListening += listening ? 1 : 0;
            continue;
        }
        if (type == "state") listening = e["state"] == "listening";
        if (type == "transcript") transcript = e["text"];
        session.push_back(type == "state"    ? "state:" + e["state"].get<std::string>()
                          : type == "result" ? "result:" + e["insertion"].get<std::string>()
                                             : type);
    }
    // The whole list is compared, so an extra, missing or swapped event fails. In particular the
    // target is named before listening starts, and the transcript comes before the result.
    EXPECT_EQ(session,
              (std::vector<std::string>{"ready", "frontmost", "globe", "globe", "modelState",
                                        "target", "state:listening", "state:transcribing",
                                        "transcript", "result:pasted", "state:idle"}))
        << run.errorText();
    EXPECT_TRUE(hasEvent(events, {{"type", "modelState"}, {"loaded", true}, {"engine", "gguf"}}));
    EXPECT_GT(levelsWhileListening, 60);  // about thirty a second for four seconds
    // With eight words this asks for at least five, leaving room for a recognizer that mishears a
    // few.
    EXPECT_GE(overlap(transcript), 0.6) << transcript;
    // The transcript reaches the host only, never the program's diagnostics.
    EXPECT_EQ(run.errorText().find(transcript), std::string::npos);

    // What a person sees: output muted while listening and put back, then the text pasted into
    // the editor with Command-V.
    const auto seen =
        journalOf(journal, {"audio-output-mute", "audio-unit-started", "audio-unit-stopped",
                            "pasteboard-set", "key-posted", "paste"});
    std::vector<std::string> kinds;
    for (const auto& line : seen) kinds.push_back(line["kind"]);
    // The microphone starts before the output is muted and stops before it is unmuted. The
    // pasteboard is filled before the key goes down, and the paste falls between key down and key
    // up.
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"audio-unit-started", "audio-output-mute",
                                        "audio-unit-stopped", "audio-output-mute", "pasteboard-set",
                                        "key-posted", "paste", "key-posted"}));
    // An assertion that ends the test, because the lines below index up to seen[7] and a shorter
    // list would be read past its end.
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[1]["muted"], true);
    EXPECT_EQ(seen[3]["muted"], false);
    EXPECT_GE(seen[3]["atMs"].get<std::int64_t>(), 6500);  // muted through the whole sentence
    EXPECT_EQ(seen[4]["text"], transcript);
    // The time is copied from the line itself, so every other member is compared exactly and an
    // unexpected extra one fails. Key code 9 with flag 0x100000 is V with Command.
    EXPECT_EQ(seen[5], (json::Value{{"atMs", seen[5]["atMs"]},
                                    {"kind", "key-posted"},
                                    {"keyCode", 9},
                                    {"down", true},
                                    {"flags", 0x100000}}));
    EXPECT_EQ(seen[6]["bundleId"], "com.example.editor");
    EXPECT_EQ(seen[6]["text"], transcript);
    EXPECT_EQ(seen[7]["down"], false);
    // Nothing is left to restore.
    EXPECT_FALSE(std::filesystem::exists(muteMarker));
}

TEST_F(DictationProgram, AKilledRunIsUndoneByTheRecoveryRunFromItsMarkers) {
    // fn is the hotkey (its usage 2, the preference key absent); fn tapped at 2 s starts listening.
    const auto scenario = writeScenario("crash.json", {key(2000, true, 63), key(2100, false, 63)},
                                        {{"fnUsage", {{"value", 2}, {"keyExists", false}}}});
    const std::string journal = dir.file("journal.jsonl");
    {
        ProgramRun run(scenario, journal);
        // Once listening is reported, both settings have been changed, which is the moment when a
        // crash would leave the most behind.
        ASSERT_TRUE(listenWithFn(run)) << run.errorText();
        EXPECT_TRUE(hasEvent(run.events(),
                             {{"type", "globe"}, {"suppressed", true}, {"originalValue", 2}}));
        run.kill();
    }
    // Parsed values are compared, so the order of members in the file does not matter. The record
    // keeps the value in effect, 2, and separately that no key was stored.
    EXPECT_EQ(json::Value::parse(readFile(globeMarker)),
              (json::Value{{"version", 1}, {"originalValue", 2}, {"keyExisted", false}}));
    EXPECT_EQ(
        json::Value::parse(readFile(muteMarker)),
        (json::Value{
            {"version", 1}, {"deviceUID", "spk"}, {"method", "mute"}, {"previousMuted", false}}));
    const auto crashed = journalOf(journal, {"fn-usage-set", "audio-output-mute"});
    // Exactly one change of each setting and no second line: the killed run restored nothing
    // itself, so the markers alone carry the old state.
    ASSERT_EQ(crashed.size(), 2u);
    EXPECT_EQ(crashed[0]["value"], 0);
    EXPECT_EQ(crashed[1]["muted"], true);

    // The world as the crash left it: fn usage 0 (key present), the speakers muted.
    const auto after = writeScenario("after.json", json::Value::array(),
                                     {{"fnUsage", {{"value", 0}, {"keyExists", true}}}},
                                     {{{"uid", "spk"}, {"mute", true}}});
    const std::string recovery = dir.file("recovery.jsonl");
    // The input stays open and no command is sent, so the recovery run has to finish by itself
    // without waiting for a host.
    ProgramRun restore(after, recovery, {"--restore-leftovers", globeMarker, muteMarker});
    EXPECT_EQ(restore.wait(), 0);
    // A recovery run prints no events on standard output.
    EXPECT_TRUE(restore.events().empty());
    const auto restored =
        journalOf(recovery, {"fn-usage-set", "fn-usage-key-removed", "audio-output-mute"});
    // The value is written back first and the key removed after it. In the opposite order the
    // write would create the key again.
    ASSERT_EQ(restored.size(), 3u);
    EXPECT_EQ(restored[0]["kind"], "fn-usage-set");
    EXPECT_EQ(restored[0]["value"], 2);
    EXPECT_EQ(restored[1]["kind"], "fn-usage-key-removed");  // the key did not exist before
    EXPECT_EQ(restored[2]["kind"], "audio-output-mute");
    EXPECT_EQ(restored[2]["muted"], false);
    // Each marker is gone once its setting is back, so a later recovery run would find nothing to
    // repeat.
    EXPECT_FALSE(std::filesystem::exists(globeMarker));
    EXPECT_FALSE(std::filesystem::exists(muteMarker));
}

// A hang-up while listening ends the run as SIGTERM and SIGINT do: the output is unmuted and the
// Globe key put back before the exit, and no marker is left.
TEST_F(DictationProgram, AHangUpWhileListeningPutsTheSettingsBackLikeATermination) {
    // Here the preference key exists beforehand, so going back means writing the value 2 and
    // keeping the key.
    const auto scenario = writeScenario("hangup.json", {key(2000, true, 63), key(2100, false, 63)},
                                        {{"fnUsage", {{"value", 2}, {"keyExists", true}}}});
    // Both rounds use the same marker paths, so the second starts clean only because the first
    // left no marker. The journals carry the signal number in their names and stay apart.
    for (const int signo : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        const std::string journal = dir.file("hangup-" + std::to_string(signo) + ".jsonl");
        ProgramRun run(scenario, journal);
        ASSERT_TRUE(listenWithFn(run)) << run.errorText();
        run.signal(signo);
        // A signal left to its default action would end the process abnormally and give -1 here,
        // so 0 shows that the program handled it.
        EXPECT_EQ(run.wait(), 0) << run.errorText();
        // Each setting was changed while listening and changed back last.
        const auto mutes = journalOf(journal, {"audio-output-mute"});
        const auto usages = journalOf(journal, {"fn-usage-set"});
        // Two lines each mean one change and one return, so a setting restored twice would fail as
        // well.
        ASSERT_EQ(mutes.size(), 2u);
        ASSERT_EQ(usages.size(), 2u);
        EXPECT_EQ(mutes[0]["muted"], true);
        EXPECT_EQ(mutes[1]["muted"], false);
        EXPECT_EQ(usages[0]["value"], 0);
        EXPECT_EQ(usages[1]["value"], 2);
        EXPECT_FALSE(std::filesystem::exists(globeMarker));
        EXPECT_FALSE(std::filesystem::exists(muteMarker));
    }
}

TEST_F(DictationProgram, TheRecoveryRunRestoresOnlyWhatItIsGivenAndTouchesOnlyRegularFiles) {
    // The world starts with the usage at 0 and the speakers muted, as after a crash, so a restore
    // that should not happen would show in the journal.
    const auto after =
        writeScenario("after.json", json::Value::array(), {{"fnUsage", {{"value", 0}}}},
                      {{{"uid", "spk"}, {"mute", true}}});
    // The markers are kept as text so that the checks below can compare the files byte for byte.
    const std::string globe = R"({"version":1,"originalValue":2,"keyExisted":true})";
    const std::string mute =
        R"({"version":1,"deviceUID":"spk","method":"mute","previousMuted":false})";
    // No dictating run comes first in this test, so it creates the directory for the markers
    // itself.
    std::filesystem::create_directories(dir.file("state"));

    {  // No marker path: nothing happens.
        const std::string journal = dir.file("none.jsonl");
        ProgramRun run(after, journal, {"--restore-leftovers"});
        EXPECT_EQ(run.wait(), 0);
        EXPECT_TRUE(journalOf(journal, {"fn-usage-set", "audio-output-mute"}).empty());
    }
    {  // Only the Globe marker path: output muting is left alone.
        std::ofstream(globeMarker) << globe;
        // The mute marker is valid and lies at its usual path, but that path is not passed on, so
        // the run must neither act on it nor delete it.
        std::ofstream(muteMarker) << mute;
        const std::string journal = dir.file("globe-only.jsonl");
        ProgramRun run(after, journal, {"--restore-leftovers", globeMarker});
        EXPECT_EQ(run.wait(), 0);
        const auto lines = journalOf(journal, {"fn-usage-set", "audio-output-mute"});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["value"], 2);
        EXPECT_FALSE(std::filesystem::exists(globeMarker));
        EXPECT_EQ(readFile(muteMarker), mute);
        // Frees the path for the directory made in the next block. The Globe marker needs no
        // removal, since the run deleted it after restoring.
        std::filesystem::remove(muteMarker);
    }
    {  // Marker paths that are a symbolic link and a directory are left alone, with a log line.
        // The link leads to a complete, valid marker, so following it would write the usage value
        // and show up in the journal.
        const std::string elsewhere = dir.file("elsewhere.json");
        std::ofstream(elsewhere) << globe;
        std::filesystem::create_symlink(elsewhere, globeMarker);
        std::filesystem::create_directory(muteMarker);
        const std::string journal = dir.file("links.jsonl");
        ProgramRun run(after, journal, {"--restore-leftovers", globeMarker, muteMarker});
        EXPECT_EQ(run.wait(), 0);
        EXPECT_TRUE(journalOf(journal, {"fn-usage-set", "audio-output-mute"}).empty());
        // is_symlink looks at the link itself, so this fails if the link was deleted or replaced
        // by a regular file, and the next line checks that its target kept its text.
        EXPECT_TRUE(std::filesystem::is_symlink(globeMarker));
        EXPECT_EQ(readFile(elsewhere), globe);
        EXPECT_TRUE(std::filesystem::is_directory(muteMarker));
        const std::string diagnostics = run.errorText();
        // Leaving a path alone is no error for the exit status, so the diagnostics are where it
        // shows, and each path has to be named there.
        EXPECT_NE(diagnostics.find(globeMarker), std::string::npos) << diagnostics;
        EXPECT_NE(diagnostics.find(muteMarker), std::string::npos) << diagnostics;
        // Removes the link and not its target, so the next block can write regular files at both
        // paths.
        std::filesystem::remove(globeMarker);
        std::filesystem::remove(muteMarker);
    }
    if (::geteuid() == 0) {  // Markers another user wrote are left alone, with a log line.
        std::ofstream(globeMarker) << globe;
        std::ofstream(muteMarker) << mute;
        // Giving a file to another user takes root rights, hence the condition around this block.
        // Root could read these files regardless, so only the comparison of owners keeps the
        // program from using them.
        ASSERT_EQ(::chown(globeMarker.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(muteMarker.c_str(), 65534, 65534), 0);
        const std::string journal = dir.file("foreign.jsonl");
        ProgramRun run(after, journal, {"--restore-leftovers", globeMarker, muteMarker});
        EXPECT_EQ(run.wait(), 0);
        EXPECT_TRUE(journalOf(journal, {"fn-usage-set", "audio-output-mute"}).empty());
        EXPECT_EQ(readFile(globeMarker), globe);
        EXPECT_EQ(readFile(muteMarker), mute);
        const std::string diagnostics = run.errorText();
        // The reason and the path are matched as one piece of text, so each marker needs its own
        // line with the right cause.
        EXPECT_NE(diagnostics.find("owned by another user, left alone: " + globeMarker),
                  std::string::npos)
            << diagnostics;
        EXPECT_NE(diagnostics.find("owned by another user, left alone: " + muteMarker),
                  std::string::npos)
            << diagnostics;
    }
}

// A plain TEST without the fixture, so it also runs where the speech tools are missing.
TEST(DictationProgramBundle, CarriesItsIdentifierAndMicrophoneUsageText) {
    const std::string plist = base::testing::embeddedInfoPlist(kProgram);
    // Each entry joins a key to its value with the exact newline and tab between them, so a right
    // text under the wrong key is not accepted.
    for (const char* entry :
         {"<key>CFBundleIdentifier</key>\n\t<string>zelvarapp.dictation-mac</string>",
          "<key>NSMicrophoneUsageDescription</key>\n\t<string>Zelvar слушает микрофон, пока вы "
          "диктуете, и распознаёт речь на этом Mac.</string>"})
        EXPECT_NE(plist.find(entry), std::string::npos) << entry;
}

}  // namespace
}  // namespace zelvar::dictation::testing
