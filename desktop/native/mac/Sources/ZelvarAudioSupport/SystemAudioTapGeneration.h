// The identity of one system-audio tap instance and the request that asks for a replacement
// instance. Generations are handed out in increasing order and never reused within a recording;
// work, frames or callbacks that carry an older generation are recognised and dropped.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "ZelvarAudioSupport/RawValue.h"

namespace zelvar::audio {

struct SystemAudioTapGeneration {
    std::int64_t rawValue = 0;

    auto operator<=>(const SystemAudioTapGeneration&) const = default;
};

// Why a recovery episode runs; reaches log lines as its raw text.
enum class SystemAudioRecoveryTrigger {
    routeChange,
    frameGapWatchdog,
    cadenceMismatch,
    initialStartFailure,
};
std::string_view rawValue(SystemAudioRecoveryTrigger value);
template <>
std::optional<SystemAudioRecoveryTrigger> fromRaw<SystemAudioRecoveryTrigger>(std::string_view raw);

// One replacement tap to prepare and start: its generation, the attempt within the episode
// (from 1) and the episode's trigger.
struct SystemAudioReplacementRequest {
    SystemAudioTapGeneration generation;
    std::int64_t attempt = 0;
    SystemAudioRecoveryTrigger trigger = SystemAudioRecoveryTrigger::routeChange;

    bool operator==(const SystemAudioReplacementRequest&) const = default;
};

}  // namespace zelvar::audio

template <>
struct std::hash<zelvar::audio::SystemAudioTapGeneration> {
    std::size_t operator()(const zelvar::audio::SystemAudioTapGeneration& g) const noexcept {
        return std::hash<std::int64_t>{}(g.rawValue);
    }
};
