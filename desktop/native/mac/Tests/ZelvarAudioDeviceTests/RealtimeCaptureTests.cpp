// The meeting scenario played in real time: a process tap hears the far end, the microphone
// hears the near end plus the far end's echo, and what arrives matches what the world plays.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "ZelvarAudio/CoreAudioUtils.h"
#include "ZelvarAudio/MicHALInput.h"
#include "ZelvarAudio/SystemAudioTap.h"
#include "zelvar/platform/real_dispatcher.h"
#include "zelvar/platform/sim/audio_world.h"

namespace zelvar::audio {
namespace {

using namespace platform::audio;

constexpr double kRate = 48000;
constexpr std::size_t kWanted = 120'000;  // 2.5 s

// One channel of the tap's stream. The two first fields describe the first frame received; the two
// last fields point just past the newest one, so last minus first is the length of everything
// received.
struct Received {
    std::vector<float> samples;
    std::uint64_t firstHostNs = 0;
    double firstSampleTime = 0;
    double lastSampleTime = 0;
    std::uint64_t lastHostNs = 0;
    bool contiguous = true;
};

// Normalised correlation, over the shorter length. A scaled copy still gives 1, so level has to be
// checked apart with rms. A silent input gives 0/0, a NaN, and a NaN fails the EXPECT_GT checks.
double correlation(const std::vector<float>& a, const std::vector<float>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

double rms(const std::vector<float>& a) {
    double total = 0;
    for (float v : a) total += v * v;
    return std::sqrt(total / static_cast<double>(a.size()));
}

TEST(RealtimeCaptureTest, MeetingSoundArrivesThroughTheTapAndTheMicrophone) {
    platform::RealDispatcher dispatcher;
    platform::sim::Journal journal;
    const std::string dir = ZELVAR_SCENARIOS_DIR;
    auto scenario = platform::sim::Scenario::load(dir + "/meeting.json");
    ASSERT_TRUE(scenario) << scenario.error().description;
    platform::sim::AudioWorld::Options options;
    options.baseDirectory = dir;
    auto made = platform::sim::AudioWorld::make(*scenario, dispatcher, journal, options);
    ASSERT_TRUE(made) << made.error().description;
    auto& world = **made;

    std::mutex mutex;
    std::condition_variable arrived;
    Received tapped;

    SystemAudioTap tap(world);
    tap.prepare();
    // The layout is read once prepare() has made it available and before start(), since the
    // callback needs both values from its first cycle on.
    const std::uint32_t tapChannels = tap.tapStreamDescription()->channelsPerFrame;
    const bool interleaved = tap.avFormat()->isInterleaved();
    tap.start(
        dispatcher.makeSerialQueue("zelvarapp.recorder.system-callback"), [] { return true; },
        [&](const AudioBufferList* list, AudioTimeStamp stamp) {
            std::lock_guard lock(mutex);
            auto* left = static_cast<const float*>(list->mBuffers[0].mData);
            // Bytes become frames: 4096 bytes of float samples are 1024 values, which is 512
            // frames when two channels are interleaved and 1024 frames when each channel has its
            // own buffer.
            std::uint32_t frames =
                list->mBuffers[0].mDataByteSize / 4 / (interleaved ? tapChannels : 1);
            if (tapped.samples.empty()) {
                tapped.firstHostNs = stamp.mHostTime;
                tapped.firstSampleTime = stamp.mSampleTime;
            } else if (stamp.mSampleTime != tapped.lastSampleTime) {
                // Each callback must begin exactly where the previous one ended. One gap or
                // overlap clears the flag for the rest of the run.
                tapped.contiguous = false;
            }
            // Only the first channel is kept; with interleaved stereo that means values 0, 2, 4
            // and so on.
            for (std::uint32_t i = 0; i < frames; ++i)
                tapped.samples.push_back(left[interleaved ? i * tapChannels : i]);
            tapped.lastSampleTime = stamp.mSampleTime + frames;
            // The end of this chunk in host time: 512 frames at 48000 Hz add 10,666,666 ns to the
            // stamp.
            tapped.lastHostNs = stamp.mHostTime + static_cast<std::uint64_t>(frames * 1e9 / kRate);
            arrived.notify_all();
        });

    auto mic = MicHALInput::open(world, dispatcher, *world.deviceID("BuiltInMicrophoneDevice"),
                                 [](std::string_view) {});
    // The microphone's chunks, each sample with its host time. Under load the input may lose
    // cycles (its pool is full while the delivery queue lags), so samples are placed by time.
    std::vector<std::pair<std::uint64_t, float>> heardSamples;
    mic->install(
        "realtime",
        [&](std::shared_ptr<PCMBuffer> chunk, AudioTime time) {
            // The same mutex guards both streams, because the wait below looks at both sizes
            // together.
            std::lock_guard lock(mutex);
            const float* data = chunk->floatChannelData()[0];
            for (std::uint32_t i = 0; i < chunk->frameLength(); ++i)
                heardSamples.emplace_back(
                    *time.hostTime + static_cast<std::uint64_t>(i * 1e9 / kRate), data[i]);
            arrived.notify_all();
        },
        [] {});
    EXPECT_EQ(mic->start(), "BuiltInMicrophoneDevice");

    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(60), [&] {
            return tapped.samples.size() >= kWanted && heardSamples.size() >= kWanted;
        }));
    }
    // Both sources are stopped before this thread takes the mutex again. Holding it here could
    // deadlock if a stop waited for a callback that was itself waiting for the mutex.
    tap.stop();
    mic->stop();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(tapped.contiguous);

    // Rate: sample time against host time.
    double seconds = static_cast<double>(tapped.lastHostNs - tapped.firstHostNs) / 1e9;
    // The tolerance is 0.1 percent, or 48 Hz. Both spans end just past the last frame, so 120,000
    // samples over 2.5 s give exactly 48000.
    EXPECT_NEAR((tapped.lastSampleTime - tapped.firstSampleTime) / seconds, kRate, kRate * 0.001);

    // What arrived is what the world played, sample for sample, at the same level.
    auto expected = [&](const char* uid, std::uint64_t firstHostNs) {
        std::vector<float> out(kWanted);
        for (std::size_t i = 0; i < kWanted; ++i)
            out[i] = world.signalAt(
                uid, 0,
                firstHostNs + static_cast<std::uint64_t>(static_cast<double>(i) * 1e9 / kRate));
        return out;
    };
    // The wait guaranteed at least kWanted samples, so this range stays inside the vector.
    std::vector<float> tap0(tapped.samples.begin(), tapped.samples.begin() + kWanted);
    std::vector<float> mic0;
    std::vector<float> near;
    // Each microphone sample is compared with the world at its own host time, so a lost cycle does
    // not shift the samples after it.
    for (std::size_t i = 0; i < kWanted; ++i) {
        mic0.push_back(heardSamples[i].second);
        near.push_back(world.signalAt("BuiltInMicrophoneDevice", 0, heardSamples[i].first));
    }
    auto far = expected("BuiltInSpeakerDevice", tapped.firstHostNs);
    // Rules out silence first, since the ratios below mean nothing without a signal.
    EXPECT_GT(rms(far), 0.01);
    EXPECT_GT(correlation(tap0, far), 0.999);
    EXPECT_NEAR(rms(tap0) / rms(far), 1.0, 0.01);
    EXPECT_GT(correlation(mic0, near), 0.999);

    // The microphone carries the far end 60 ms late at 0.3 of its level (the near end starts
    // only at 9.3 s). Find the lag of best correlation between the two received streams.
    double best = -2;
    int bestLagMs = -1;
    for (int lagMs = 0; lagMs <= 200; ++lagMs) {
        double ab = 0, aa = 0, bb = 0;
        // Every second sample is enough to find the peak and halves the work of the 201 lags.
        for (std::size_t i = 0; i < kWanted; i += 2) {
            // Goes back by the lag to the moment the far end would have played this sound, then
            // turns it into a tap index. A sample heard 100 ms after the tap's first frame, tried
            // at 60 ms, gives 40 ms and so index 1920.
            double at = static_cast<double>(heardSamples[i].first) - lagMs * 1e6 -
                        static_cast<double>(tapped.firstHostNs);
            auto j = static_cast<std::int64_t>(std::llround(at * kRate / 1e9));
            // Pairs outside the tapped range are left out of all three sums, so the result stays
            // normalised over the pairs that overlap.
            if (j < 0 || j >= static_cast<std::int64_t>(tap0.size())) continue;
            ab += mic0[i] * tap0[static_cast<std::size_t>(j)];
            aa += mic0[i] * mic0[i];
            bb += tap0[static_cast<std::size_t>(j)] * tap0[static_cast<std::size_t>(j)];
        }
        double c = ab / std::sqrt(aa * bb);
        // A strict comparison keeps the smallest lag on a tie, and a lag without overlap yields a
        // NaN, which never wins.
        if (c > best) {
            best = c;
            bestLagMs = lagMs;
        }
    }
    EXPECT_EQ(bestLagMs, 60);
    EXPECT_GT(best, 0.9);
    // Correlation cannot see the echo's level, so the factor 0.3 is checked here by comparing
    // loudness.
    EXPECT_NEAR(rms(mic0) / rms(tap0), 0.3, 0.05);

    // The tap and the microphone objects still exist at this point, so these zeros show that
    // stopping releases the resources, without help from a destructor.
    auto counts = world.counts();
    EXPECT_EQ(counts.processTaps, 0);
    EXPECT_EQ(counts.aggregateDevices, 0);
    EXPECT_EQ(counts.ioProcs, 0);
    EXPECT_EQ(counts.runningAudioUnits, 0);
}

}  // namespace
}  // namespace zelvar::audio
