// The dictation service on virtual time against the simulated world: configuration, model flags
// with a worker that cannot be launched, the tap and the Globe key, Accessibility trust, and the
// commands refused before a configuration; then, with a stand-in worker answering in real time,
// the model flags across a change of worker, the sessions' outcomes and what ends listening.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DictationWorld.h"
#include "ZelvarDictation/DictationService.h"
#include "zelvar/base/testing/temp_dir.h"

namespace zelvar::dictation::testing {
namespace {

using base::testing::TempDir;

class Service : public ::testing::Test {
protected:
    void build(json::Value extra = json::Value::object(),
               std::optional<bool> outputMuteDisabled = false) {
        service.reset();
        world = std::make_unique<DictationWorld>(laptop(std::move(extra)));
        service = DictationService::make(
            *output, DictationPlatform{world->dispatcher, *world->outputs, *world->outputs,
                                       *world->desktop, *world->workspace, *world->events,
                                       [this] { ++exits; }, outputMuteDisabled});
        seen.clear();
        cursor = 0;
    }
    // The laptop with speakers that can be muted.
    static json::Value mutableSpeakers() {
        return {{"outputControls", {{{"uid", "spk"}, {"mute", false}, {"volume", 0.6}}}}};
    }
    void SetUp() override {
        ASSERT_EQ(::pipe2(out, O_NONBLOCK | O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(err, O_NONBLOCK | O_CLOEXEC), 0);
        output = std::make_unique<EventOutput>(out[1], err[1]);
    }
    void TearDown() override {
        service.reset();
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    }
    void send(const json::Value& command) {
        service->handle(command.dump());
        world->dispatcher.runUntilIdle();
    }
    json::Value configuration(const std::string& hotkey, json::Value modelDir = nullptr) const {
        json::Value c = {{"type", "configure"},
                         {"hotkey", hotkey},
                         {"asrWorkerPath", dir.file("no-such-worker")},
                         {"engine", "gguf"},
                         {"globeStatePath", dir.file("globe.json")},
                         {"muteStatePath", dir.file("mute.json")},
                         {"muteOutput", true}};
        if (!modelDir.is_null()) c["modelDir"] = modelDir;
        return c;
    }
    // Events written since the last call.
    std::vector<json::Value> events() {
        char buffer[65536];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            pending.append(buffer, static_cast<std::size_t>(n));
        std::vector<json::Value> lines;
        std::istringstream in(pending);
        for (std::string line; std::getline(in, line);) lines.push_back(json::Value::parse(line));
        pending.clear();
        return lines;
    }
    // A stand-in speech worker answering as `mode` says, behind a script of its own so that
    // two configurations can name two different workers; its requests go to a fresh
    // `<name>.log`.
    std::string worker(const std::string& name, const std::string& mode) const {
        const std::string path = dir.file(name);
        std::filesystem::remove(dir.file(name + ".log"));
        {
            std::ofstream script(path);
            script << "#!/bin/sh\nZELVAR_STANDIN_MODE='" << mode << "' ZELVAR_STANDIN_LOG='"
                   << dir.file(name + ".log") << "' exec '" << ZELVAR_STANDIN_WORKER_BIN << "'\n";
        }
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    json::Value modelConfiguration(const std::string& workerPath,
                                   const std::string& hotkey = "rightOption") const {
        json::Value c = configuration(hotkey, dir.file("model"));
        c["asrWorkerPath"] = workerPath;
        return c;
    }
    // The request types a worker's log shows, in order.
    std::vector<std::string> requestsOf(const std::string& name) const {
        std::vector<std::string> types;
        std::ifstream in(dir.file(name + ".log"));
        for (std::string line; std::getline(in, line);)
            types.push_back(json::Value::parse(line).value("type", "?"));
        return types;
    }
    // Moves virtual time in 10 ms steps while the worker answers in real time, gathering the
    // events other than levels into `seen`.
    void pump() {
        for (auto& e : events())
            if (e["type"] != "level") seen.push_back(std::move(e));
        world->runUntil(world->elapsedMs() + 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void pumpFor(std::chrono::milliseconds realTime) {
        const auto end = std::chrono::steady_clock::now() + realTime;
        while (std::chrono::steady_clock::now() < end) pump();
        pump();
    }
    // Pumps until an event after the last one waited for has every member of `wanted`; false
    // after 20 s of real time.
    bool waitFor(const json::Value& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            pump();
            for (; cursor < seen.size(); ++cursor) {
                bool all = true;
                for (const auto& [key, value] : wanted.items())
                    all = all && seen[cursor].contains(key) && seen[cursor][key] == value;
                if (all) {
                    ++cursor;
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
        }
    }
    // The events gathered so far, as "type" or "type:word" (the state, cancel reason or code).
    std::vector<std::string> seenSummary(std::size_t from = 0) const {
        std::vector<std::string> out;
        for (std::size_t i = from; i < seen.size(); ++i) {
            const auto& e = seen[i];
            std::string word = e.value("state", e.value("reason", e.value("code", "")));
            out.push_back(e["type"].get<std::string>() + (word.empty() ? "" : ":" + word));
        }
        return out;
    }
    std::vector<bool> mutes() const {
        std::vector<bool> out;
        for (const auto& line : world->journalOf({"audio-output-mute"}))
            out.push_back(line["muted"].get<bool>());
        return out;
    }

    std::string diagnostics() {
        char buffer[65536];
        std::string text;
        for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    TempDir dir{"dictation-service"};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    std::unique_ptr<EventOutput> output;
    std::string pending;
    int exits = 0;
    std::unique_ptr<DictationWorld> world;
    std::shared_ptr<DictationService> service;
    std::vector<json::Value> seen;  // events other than levels, in order
    std::size_t cursor = 0;         // past the last event waited for
};

TEST_F(Service, StartsWithReadyAndFrontmost) {
    build({{"desktop", {{"fnUsage", {{"available", false}}}}}});
    service->sendStartEvents();
    EXPECT_EQ(events(), (std::vector<json::Value>{{{"type", "ready"}, {"globeApi", false}},
                                                  {{"type", "frontmost"},
                                                   {"bundleId", "com.example.editor"},
                                                   {"name", "Editor"},
                                                   {"iconPngBase64", nullptr}}}));
}

TEST_F(Service, CommandsBeforeAConfigurationAnswerWithoutOne) {
    build();
    send({{"type", "setEnabled"}, {"enabled", true}});
    send({{"type", "startHandsFree"}});
    send({{"type", "micTest"}, {"active", true}});
    world->runUntil(500);
    // Enabled without a configuration: no tap, the Globe key reported untouched; listening
    // cannot begin without a model; the microphone test runs on the default input.
    std::vector<json::Value> others;
    int levels = 0;
    for (const auto& e : events()) {
        if (e["type"] == "level")
            ++levels;
        else
            others.push_back(e);
    }
    EXPECT_EQ(others, (std::vector<json::Value>{
                          {{"type", "globe"}, {"suppressed", false}, {"originalValue", nullptr}},
                          {{"type", "error"}, {"code", "model_not_ready"}, {"detail", nullptr}},
                          {{"type", "state"}, {"state", "idle"}}}));
    EXPECT_GT(levels, 0);
    EXPECT_FALSE(service->hasTap());
    EXPECT_EQ(service->machine().phase, HotkeyStateMachine::Phase::idle());
    send({{"type", "micTest"}, {"active", false}});
    EXPECT_EQ(world->journalOf({"audio-unit-started"}).size(),
              world->journalOf({"audio-unit-stopped"}).size());
    send({{"type", "garbage"}});
    EXPECT_NE(diagnostics().find("ignored invalid command line (18 chars)"), std::string::npos);
}

TEST_F(Service, ConfigureWithoutAModelUnloadsAndADisabledServiceIgnoresStartHandsFree) {
    build();
    send(configuration("rightOption"));
    EXPECT_EQ(
        events(),
        (std::vector<json::Value>{
            {{"type", "modelState"}, {"loaded", false}, {"engine", nullptr}, {"error", nullptr}},
            {{"type", "globe"}, {"suppressed", false}, {"originalValue", 2}}}));
    send({{"type", "startHandsFree"}});
    world->runUntil(200);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(service->machine().phase, HotkeyStateMachine::Phase::idle());
}

TEST_F(Service, AWorkerThatCannotStartFailsTheLoadAndEachListeningStartRetriesIt) {
    build();
    send(configuration("rightOption", dir.file("model")));
    EXPECT_EQ(events()[0], (json::Value{{"type", "modelState"},
                                        {"loaded", false},
                                        {"engine", nullptr},
                                        {"error", "worker_launch_failed"}}));
    send({{"type", "setEnabled"}, {"enabled", true}});
    (void)events();
    send({{"type", "startHandsFree"}});
    world->runUntil(200);
    std::vector<std::string> types;
    for (const auto& e : events())
        types.push_back(e["type"].get<std::string>() + ":" + e.value("code", e.value("state", "")));
    EXPECT_EQ(types,
              (std::vector<std::string>{"error:model_load_failed", "modelState:", "state:idle"}));
    EXPECT_EQ(service->machine().phase, HotkeyStateMachine::Phase::idle());
    // The microphone was opened and closed again; the output was never muted.
    EXPECT_EQ(world->journalOf({"audio-unit-started"}).size(), 1u);
    EXPECT_EQ(world->journalOf({"audio-unit-stopped"}).size(), 1u);
    EXPECT_TRUE(world->journalOf({"audio-output-mute"}).empty());
}

TEST_F(Service, TheGlobeKeyIsSuppressedOnlyWhileFnIsTheHotkeyOfARunningTap) {
    build();
    send(configuration("fn"));
    send({{"type", "setEnabled"}, {"enabled", true}});
    auto all = events();
    EXPECT_EQ(all.back(),
              (json::Value{{"type", "globe"}, {"suppressed", true}, {"originalValue", 2}}));
    EXPECT_EQ(world->desktop->fnUsageType(), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("globe.json")));

    // The same configuration again keeps the owner and the tap.
    send(configuration("fn"));
    all = events();
    EXPECT_EQ(all.back(),
              (json::Value{{"type", "globe"}, {"suppressed", true}, {"originalValue", 2}}));
    EXPECT_EQ(world->journalOf({"fn-usage-set"}).size(), 1u);

    // Another hotkey puts the key back.
    send(configuration("rightCommand"));
    all = events();
    EXPECT_EQ(all.back(),
              (json::Value{{"type", "globe"}, {"suppressed", false}, {"originalValue", 2}}));
    EXPECT_EQ(world->desktop->fnUsageType(), 2);
    EXPECT_FALSE(std::filesystem::exists(dir.file("globe.json")));

    // Shutdown restores and exits.
    send(configuration("fn"));
    EXPECT_EQ(world->desktop->fnUsageType(), 0);
    send({{"type", "shutdown"}});
    EXPECT_EQ(world->desktop->fnUsageType(), 2);
    EXPECT_EQ(exits, 1);
}

TEST_F(Service, AccessibilityTrustGatesTheTap) {
    build({{"desktop", {{"accessibilityTrusted", false}}}});
    send(configuration("fn"));
    (void)events();
    send({{"type", "setEnabled"}, {"enabled", true}});
    EXPECT_EQ(events(),
              (std::vector<json::Value>{
                  {{"type", "error"}, {"code", "accessibility_missing"}, {"detail", nullptr}}}));
    EXPECT_FALSE(service->hasTap());
    EXPECT_EQ(world->desktop->fnUsageType(), 2);

    // Granted, then a probe installs the tap.
    world->desktop->setTrusted(true);
    send({{"type", "probe"}});
    auto all = events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(
        all[0],
        (json::Value{{"type", "permissions"}, {"accessibility", true}, {"microphone", "granted"}}));
    EXPECT_EQ(all[1]["type"], "globe");
    EXPECT_TRUE(service->hasTap());

    // Revoked while running: within a second the tap stops, the key is restored, then the error.
    world->desktop->setTrusted(false);
    const auto revokedAt = world->elapsedMs();
    world->runUntil(revokedAt + 1000);
    all = events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0],
              (json::Value{{"type", "globe"}, {"suppressed", false}, {"originalValue", 2}}));
    EXPECT_EQ(all[1]["code"], "accessibility_missing");
    EXPECT_FALSE(service->hasTap());
}

TEST_F(Service, ListsInputDevices) {
    build();
    send({{"type", "listInputDevices"}});
    EXPECT_EQ(events(), (std::vector<json::Value>{
                            {{"type", "inputDevices"},
                             {"devices", {{{"name", "Built-in Microphone"}, {"uid", "mic"}}}}}}));
}

// A worker replaced while its load is unanswered never reports on the model of its successor:
// whether it dies at once on SIGTERM or lives on past the new worker's load.
TEST_F(Service, AReplacedWorkersUnansweredLoadLeavesTheNewModelLoaded) {
    for (const char* firstMode : {"silentload", "silentload,linger"}) {
        SCOPED_TRACE(firstMode);
        build();
        send(modelConfiguration(worker("w1", firstMode)));
        pumpFor(std::chrono::milliseconds(400));  // the first worker has read its load
        send(modelConfiguration(worker("w2", "")));
        ASSERT_TRUE(waitFor({{"type", "modelState"}, {"loaded", true}}));
        pumpFor(std::chrono::milliseconds(1800));  // the first worker has ended meanwhile
        std::vector<json::Value> modelStates;
        for (const auto& e : seen)
            if (e["type"] == "modelState") modelStates.push_back(e);
        EXPECT_EQ(modelStates, (std::vector<json::Value>{{{"type", "modelState"},
                                                          {"loaded", true},
                                                          {"engine", "gguf"},
                                                          {"error", nullptr}}}));
        send({{"type", "setEnabled"}, {"enabled", true}});
        send({{"type", "startHandsFree"}});
        EXPECT_TRUE(waitFor({{"type", "state"}, {"state", "listening"}}))
            << ::testing::PrintToString(seenSummary());
        EXPECT_EQ(requestsOf("w1"), (std::vector<std::string>{"load"}));
    }
}

// Listening begins while the load is still unanswered; the transcription request follows the
// load on the worker's input. A session the host started pastes into the application that was in
// front at its start when the host's own window has come in front meanwhile.
TEST_F(Service, AHostStartedSessionDuringTheLoadPastesWhereItBegan) {
    build(mutableSpeakers());
    send(modelConfiguration(worker("slow", "silentload")));
    send({{"type", "setEnabled"}, {"enabled", true}});
    pump();
    const std::size_t before = seen.size();
    send({{"type", "startHandsFree"}});
    ASSERT_TRUE(waitFor({{"type", "state"}, {"state", "listening"}}));
    world->workspace->activate(600);  // the host's window, where the session was started
    world->runUntil(world->elapsedMs() + 300);
    send({{"type", "startHandsFree"}});
    ASSERT_TRUE(waitFor({{"type", "state"}, {"state", "idle"}}))
        << ::testing::PrintToString(seenSummary(before));
    EXPECT_EQ(
        seenSummary(before),
        (std::vector<std::string>{"target", "state:listening", "frontmost", "state:transcribing",
                                  "transcript", "frontmost", "result", "state:idle"}));
    // The editor was brought back to the front for the paste.
    EXPECT_EQ(seen[before + 5]["bundleId"], "com.example.editor");
    EXPECT_EQ(requestsOf("slow"), (std::vector<std::string>{"load", "transcribe"}));
    const auto pastes = world->journalOf({"paste"});
    ASSERT_EQ(pastes.size(), 1u);
    EXPECT_EQ(pastes[0]["bundleId"], "com.example.editor");
    EXPECT_EQ(mutes(), (std::vector<bool>{true, false}));
}

TEST_F(Service, TheWorkersAnswerEndsTheSession) {
    struct Case {
        const char* mode;
        std::vector<std::string> events;  // after "transcribing"
        json::Value detail;
    };
    const Case cases[] = {
        {"nospeech", {"cancelled:noSpeech", "state:idle"}, nullptr},
        {"exit3", {"error:asr_failed", "state:idle"}, "worker_exit_3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        build();
        send(modelConfiguration(worker("w", c.mode)));
        ASSERT_TRUE(waitFor({{"type", "modelState"}, {"loaded", true}}));
        send({{"type", "setEnabled"}, {"enabled", true}});
        send({{"type", "startHandsFree"}});
        world->runUntil(world->elapsedMs() + 300);
        send({{"type", "startHandsFree"}});
        ASSERT_TRUE(waitFor({{"type", "state"}, {"state", "transcribing"}}));
        const std::size_t from = cursor;
        ASSERT_TRUE(waitFor({{"type", "state"}, {"state", "idle"}}));
        EXPECT_EQ(seenSummary(from), c.events);
        EXPECT_EQ(seen[from].value("detail", json::Value()), c.detail);
        EXPECT_EQ(service->machine().phase, HotkeyStateMachine::Phase::idle());
        EXPECT_TRUE(world->journalOf({"paste"}).empty());
    }
}

// Escape while listening discards the recording; the microphone going away finishes it. Either
// way the output muted for listening is restored.
TEST_F(Service, WhatEndsListening) {
    struct Case {
        const char* name;
        std::function<void(DictationWorld&)> end;
        std::vector<std::string> events;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"escape",
         [](DictationWorld& w) {
             w.events->pressKey(53);
             w.events->releaseKey(53);
         },
         {"cancelled:escape", "state:idle"},
         {"load"}},
        {"device lost",
         [](DictationWorld& w) { w.audio->killDevice("mic"); },
         {"state:transcribing", "transcript", "result", "state:idle"},
         {"load", "transcribe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(mutableSpeakers());
        send(modelConfiguration(worker("w", "")));
        ASSERT_TRUE(waitFor({{"type", "modelState"}, {"loaded", true}}));
        send({{"type", "setEnabled"}, {"enabled", true}});
        ASSERT_TRUE(service->hasTap());
        send({{"type", "startHandsFree"}});
        ASSERT_TRUE(waitFor({{"type", "state"}, {"state", "listening"}}));
        world->runUntil(world->elapsedMs() + 300);
        const std::size_t from = seen.size();
        c.end(*world);
        ASSERT_TRUE(waitFor({{"type", "state"}, {"state", "idle"}}))
            << ::testing::PrintToString(seenSummary(from));
        EXPECT_EQ(seenSummary(from), c.events);
        EXPECT_EQ(requestsOf("w"), c.requests);
        EXPECT_EQ(mutes(), (std::vector<bool>{true, false}));
    }
}

TEST_F(Service, TheEnvironmentCanSwitchOutputMutingOff) {
    struct Case {
        const char* value;  // nullptr: not set
        std::vector<bool> mutes;
    };
    const Case cases[] = {
        {nullptr, {true, false}},
        {"off", {}},
        {"OFF", {true, false}},  // case-sensitive
        {"", {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv(kOutputMuteEnv, c.value, 1);
        else
            ::unsetenv(kOutputMuteEnv);
        build(mutableSpeakers(), std::nullopt);
        send(modelConfiguration(worker("w", "silentload")));
        send({{"type", "setEnabled"}, {"enabled", true}});
        send({{"type", "startHandsFree"}});
        ASSERT_TRUE(waitFor({{"type", "state"}, {"state", "listening"}}));
        send({{"type", "setEnabled"}, {"enabled", false}});
        EXPECT_EQ(mutes(), c.mutes);
    }
    ::unsetenv(kOutputMuteEnv);
}

}  // namespace
}  // namespace zelvar::dictation::testing
