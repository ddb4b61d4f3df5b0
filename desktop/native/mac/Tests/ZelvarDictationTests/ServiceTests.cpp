// The dictation service on virtual time against the simulated world, for the paths that need no
// running speech worker: configuration, model flags with a worker that cannot be launched, the
// tap and the Globe key, Accessibility trust, and the commands refused before a configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "DictationWorld.h"
#include "ZelvarDictation/DictationService.h"
#include "zelvar/base/testing/temp_dir.h"

namespace zelvar::dictation::testing {
namespace {

using base::testing::TempDir;

class Service : public ::testing::Test {
protected:
    void build(json::Value extra = json::Value::object()) {
        service.reset();
        world = std::make_unique<DictationWorld>(laptop(std::move(extra)));
        service = DictationService::make(
            *output,
            DictationPlatform{world->dispatcher, *world->outputs, *world->outputs, *world->desktop,
                              *world->workspace, *world->events, [this] { ++exits; }, false});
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

}  // namespace
}  // namespace zelvar::dictation::testing
