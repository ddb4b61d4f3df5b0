// Raw text tokens of the enumerations that reach log lines, the status file or a peer's protocol.
// Each enumeration offers `rawValue(x)` (an overload per type) and `fromRaw<Type>(text)`, which
// accepts exactly the listed tokens and gives no value for any other text.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "zelvar/base/precondition.h"

namespace zelvar::audio {

template <typename Enum>
std::optional<Enum> fromRaw(std::string_view raw);

// Every case of an enumeration in its declared order, for the enumerations that list them.
template <typename Enum>
std::span<const Enum> allCases();

namespace detail {

template <typename Enum, std::size_t N>
using RawTable = std::array<std::pair<Enum, std::string_view>, N>;

template <typename Enum, std::size_t N>
constexpr std::string_view rawOf(const RawTable<Enum, N>& table, Enum value) {
    for (const auto& [candidate, raw] : table) {
        if (candidate == value) return raw;
    }
    base::precondition_failed("enumeration value without a raw token");
}

template <typename Enum, std::size_t N>
constexpr std::optional<Enum> valueOf(const RawTable<Enum, N>& table, std::string_view raw) {
    for (const auto& [candidate, text] : table) {
        if (text == raw) return candidate;
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace zelvar::audio
