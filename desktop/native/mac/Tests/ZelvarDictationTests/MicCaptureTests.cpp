// Microphone capture and the input-device list on virtual time against the simulated audio
// world: conversion to 16 kHz, level cadence, device choice and loss, stop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DictationWorld.h"
#include "ZelvarDictation/AudioDevices.h"
#include "ZelvarDictation/MicCapture.h"
#include "zelvar/platform/audio/hardware_forwarder.h"

namespace zelvar::dictation::testing {
namespace {

json::Value device(const std::string& uid, double rate, int inputChannels, json::Value sound,
                   json::Value outputStreams = json::Value::array()) {
    json::Value d = {{"uid", uid},
                     {"name", "Device " + uid},
                     {"sampleRate", rate},
                     {"inputStreams", json::Value::array()},
                     {"outputStreams", std::move(outputStreams)},
                     {"sound", std::move(sound)}};
    if (inputChannels > 0) d["inputStreams"].push_back(inputChannels);
    return d;
}

json::Value tone(double amplitude) { return {{"tone", {{"hz", 440}, {"amplitude", amplitude}}}}; }

json::Value devices(json::Value list, const std::string& defaultInput = "mic") {
    return {
        {"audio",
         {{"devices", std::move(list)}, {"defaultInput", defaultInput}, {"defaultOutput", "spk"}}}};
}

struct Captured {
    std::vector<float> samples;
    std::vector<float> levels;
    int losses = 0;
};

class Capture : public ::testing::Test {
protected:
    void build(json::Value extra) {
        world = std::make_unique<DictationWorld>(laptop(std::move(extra)));
    }
    std::shared_ptr<MicCapture> make(const std::optional<std::string>& uid = std::nullopt) {
        auto capture = MicCapture::make(*world->audio, world->dispatcher, uid);
        capture->onDeviceLost = [this] { ++run.losses; };
        return capture;
    }
    void start(MicCapture& capture) {
        capture.start([this](float level) { run.levels.push_back(level); });
    }

    std::unique_ptr<DictationWorld> world;
    Captured run;
};

TEST_F(Capture, DeviceRateAudioBecomesSixteenKilohertzWithThirtyLevelsASecond) {
    struct Case {
        double rate;
        int channels;
    };
    for (const auto& c : std::vector<Case>{{48000, 1}, {44100, 1}, {48000, 2}}) {
        run = {};
        build(devices({device("mic", c.rate, c.channels, tone(0.1)),
                       device("spk", 48000, 0, {{"silence", true}}, {2})}));
        auto capture = make();
        start(*capture);
        world->runUntil(2000);
        run.samples = capture->stop();
        // Two seconds of audio, less at most one device buffer not yet delivered.
        EXPECT_NEAR(static_cast<double>(run.samples.size()), 32000.0, 16000.0 * 512 / c.rate + 4)
            << c.rate;
        // A level once floor(rate / 30) device samples have gathered; the window is then
        // emptied, so with 512-frame buffers a level comes every ceil(window / 512) buffers.
        const double window = std::floor(c.rate / 30);
        const double buffers = std::floor(2 * c.rate / 512);
        EXPECT_NEAR(static_cast<double>(run.levels.size()),
                    std::floor(buffers / std::ceil(window / 512)), 1.0)
            << c.rate;
        // A 0.1 sine has rms 0.0707 (about -23 dBFS): the meter reads about 0.62.
        ASSERT_FALSE(run.levels.empty());
        EXPECT_NEAR(run.levels.back(), (20 * std::log10(0.1 / std::sqrt(2.0)) + 60) / 60, 0.02);
        // The signal survives the conversion.
        float peak = 0;
        for (float s : run.samples) peak = std::max(peak, std::fabs(s));
        EXPECT_NEAR(peak, 0.1, 0.01);
        EXPECT_TRUE(capture->stop().empty());  // a second stop has nothing
    }
}

TEST_F(Capture, SilenceReadsZeroAndAnImmediateStopHasNoSamples) {
    build(devices({device("mic", 48000, 1, {{"silence", true}}),
                   device("spk", 48000, 0, {{"silence", true}}, {2})}));
    auto capture = make();
    start(*capture);
    EXPECT_TRUE(capture->stop().empty());
    auto second = make();
    start(*second);
    world->runUntil(500);
    (void)second->stop();
    ASSERT_FALSE(run.levels.empty());
    for (float level : run.levels) EXPECT_EQ(level, 0.0f);
    // After stop no level arrives any more.
    const auto count = run.levels.size();
    world->runUntil(1000);
    EXPECT_EQ(run.levels.size(), count);
}

TEST_F(Capture, DeviceChoiceAndLoss) {
    const auto scenario =
        devices({device("mic", 48000, 1, tone(0.1)), device("usb", 48000, 1, tone(0.1)),
                 device("spk", 48000, 0, {{"silence", true}}, {2})});
    {  // Bound by UID: a change of the default input is no loss; the device dying is.
        run = {};
        build(scenario);
        auto capture = make("usb");
        EXPECT_FALSE(capture->followsDefault());
        start(*capture);
        world->audio->setDefaultInput("mic");
        world->runUntil(200);
        world->audio->setDefaultInput("usb");
        world->runUntil(400);
        EXPECT_EQ(run.losses, 0);
        world->audio->killDevice("usb");
        world->runUntil(600);
        EXPECT_GE(run.losses, 1);
        (void)capture->stop();
    }
    {  // A UID no device has falls back to the default input and follows it.
        run = {};
        build(scenario);
        auto capture = make("unplugged");
        EXPECT_TRUE(capture->followsDefault());
        start(*capture);
        world->runUntil(200);
        EXPECT_EQ(run.losses, 0);
        world->audio->setDefaultInput("usb");
        world->runUntil(400);
        EXPECT_EQ(run.losses, 1);
        (void)capture->stop();
        world->audio->setDefaultInput("mic");
        world->runUntil(600);
        EXPECT_EQ(run.losses, 1);  // listeners are gone after stop
    }
    {  // No default input at all.
        build({{"audio",
                {{"devices", {device("spk", 48000, 0, {{"silence", true}}, {2})}},
                 {"defaultInput", nullptr},
                 {"defaultOutput", "spk"}}}});
        try {
            (void)MicCapture::make(*world->audio, world->dispatcher, std::nullopt);
            ADD_FAILURE() << "no error";
        } catch (const MicCaptureError& error) {
            EXPECT_EQ(std::string(error.what()), "mic no input device failed: -1");
        }
    }
}

TEST_F(Capture, InputDevicesListOnlyDevicesWithInputChannels) {
    build(devices({device("mic", 48000, 1, tone(0.1)), device("usb", 44100, 2, tone(0.1)),
                   device("spk", 48000, 0, {{"silence", true}}, {2})}));
    EXPECT_EQ(AudioDevices::inputDevices(*world->audio),
              (std::vector<InputDevice>{{"mic", "Device mic"}, {"usb", "Device usb"}}));
    EXPECT_EQ(AudioDevices::device(*world->audio, "usb").has_value(), true);
    EXPECT_EQ(AudioDevices::device(*world->audio, "nothing"), std::nullopt);
}

// A device whose input streams changed between the size query and the read: the read fills
// the entries that fit the block it was given, while the list's header counts every stream the
// device has now.
class StreamsGrewSinceTheSizeQuery final : public platform::audio::AudioHardwareForwarder {
public:
    StreamsGrewSinceTheSizeQuery(platform::audio::AudioHardware& inner,
                                 platform::audio::AudioObjectID device, std::uint32_t streamsNow)
        : AudioHardwareForwarder(inner), device_(device), streamsNow_(streamsNow) {}

    platform::audio::OSStatus getPropertyData(
        platform::audio::AudioObjectID object,
        const platform::audio::AudioObjectPropertyAddress& address, std::uint32_t* ioSize,
        void* outData) override {
        using namespace platform::audio;
        const auto status =
            AudioHardwareForwarder::getPropertyData(object, address, ioSize, outData);
        if (status == 0 && object == device_ &&
            address.selector == kAudioDevicePropertyStreamConfiguration &&
            address.scope == kAudioObjectPropertyScopeInput)
            static_cast<AudioBufferList*>(outData)->mNumberBuffers = streamsNow_;
        return status;
    }

private:
    platform::audio::AudioObjectID device_;
    std::uint32_t streamsNow_;
};

TEST_F(Capture, InputDevicesReadOnlyTheStreamsTheReadReturned) {
    build(devices({device("mic", 48000, 1, tone(0.1)), device("usb", 44100, 2, tone(0.1)),
                   device("spk", 48000, 0, {{"silence", true}}, {2})}));
    const auto usb = AudioDevices::device(*world->audio, "usb");
    ASSERT_TRUE(usb.has_value());
    // The header claims far more streams than the block holds; only the one entry returned
    // counts, and nothing past the block is read.
    StreamsGrewSinceTheSizeQuery hardware(*world->audio, *usb, 1u << 26);
    EXPECT_EQ(AudioDevices::inputDevices(hardware),
              (std::vector<InputDevice>{{"mic", "Device mic"}, {"usb", "Device usb"}}));
}

}  // namespace
}  // namespace zelvar::dictation::testing
