/*
 * Pins the choice between the two microphone backends and the reason reported with it. A pure
 * function decides from the OS major version, both transports and an optional override; a wrapper
 * feeds it this process's version and environment. The raw strings of both enums are pinned as
 * well.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ZelvarAudioSupport/MicCaptureBackendPolicy.h"
#include "zelvar/platform/os_version.h"

using namespace zelvar::audio;

TEST(MicCaptureBackendPolicy, Decide) {
    using T = AudioInputTransport;
    using B = MicCaptureBackend;
    using R = MicCaptureBackendReason;
    // A recognised override wins over the version and transports, after trimming whitespace and
    // ignoring case, so " HAL\n" selects hal. Unknown or empty text falls through to the normal
    // rule: Bluetooth on either the input or the output selects hal at major version 27, but not
    // at 26.
    struct Case {
        int major;
        T input, output;
        std::optional<std::string_view> override;
        MicCaptureBackendDecision expected;
    } cases[] = {
        {14, T::builtIn, T::builtIn, " HAL\n", {B::hal, R::override}},
        {30, T::bluetooth, T::builtIn, "\tEngine ", {B::engine, R::override}},
        {26, T::bluetooth, T::builtIn, "coreaudio", {B::engine, R::defaultEngine}},
        {27, T::bluetooth, T::builtIn, "coreaudio", {B::hal, R::bluetoothOnBlockingOS}},
        {27, T::builtIn, T::bluetooth, std::nullopt, {B::hal, R::bluetoothOnBlockingOS}},
        {27, T::usb, T::builtIn, std::nullopt, {B::engine, R::defaultEngine}},
        {26, T::bluetooth, T::bluetooth, std::nullopt, {B::engine, R::defaultEngine}},
        {27, T::builtIn, T::builtIn, "", {B::engine, R::defaultEngine}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MicCaptureBackendPolicy::decide(c.major, c.input, c.output, c.override),
                  c.expected)
            << c.major << " " << (c.override ? std::string(*c.override) : "none");
    }
}

TEST(MicCaptureBackendPolicy, RawValues) {
    EXPECT_EQ(rawValue(MicCaptureBackend::engine), "engine");
    EXPECT_EQ(rawValue(MicCaptureBackend::hal), "hal");
    EXPECT_EQ(rawValue(MicCaptureBackendReason::override), "override");
    EXPECT_EQ(rawValue(MicCaptureBackendReason::bluetoothOnBlockingOS), "bluetooth-on-blocking-os");
    EXPECT_EQ(rawValue(MicCaptureBackendReason::defaultEngine), "default-engine");
    EXPECT_EQ(fromRaw<MicCaptureBackendReason>("default-engine"),
              MicCaptureBackendReason::defaultEngine);
    // Raw values match exactly; the lenient case handling belongs to the override alone.
    EXPECT_FALSE(fromRaw<MicCaptureBackend>("HAL").has_value());
}

TEST(MicCaptureBackendPolicy, ThisProcessReadsTheVersionProviderAndTheEnvironment) {
    using T = AudioInputTransport;
    ::unsetenv(MicCaptureBackendPolicy::overrideEnvironmentKey);
    // The version and the environment variable are shared by the whole process, so this test
    // clears the variable first and restores both before it ends.
    zelvar::platform::setOperatingSystemVersion({27, 0, 0});
    EXPECT_EQ(MicCaptureBackendPolicy::decideForThisProcess(T::bluetooth, T::builtIn).backend,
              MicCaptureBackend::hal);
    ::setenv(MicCaptureBackendPolicy::overrideEnvironmentKey, "engine", 1);
    // The same transports and version now give another answer, so the environment is read again on
    // each call and not cached.
    EXPECT_EQ(
        MicCaptureBackendPolicy::decideForThisProcess(T::bluetooth, T::builtIn),
        (MicCaptureBackendDecision{MicCaptureBackend::engine, MicCaptureBackendReason::override}));
    ::unsetenv(MicCaptureBackendPolicy::overrideEnvironmentKey);
    zelvar::platform::setOperatingSystemVersion(zelvar::platform::kDefaultOperatingSystemVersion);
    EXPECT_EQ(MicCaptureBackendPolicy::decideForThisProcess(T::bluetooth, T::builtIn).backend,
              MicCaptureBackend::engine);
}
