// A machine-readable summary of a failed microphone operation's error: the family of its domain,
// its code, the code read as a four-character code where the audio frameworks use them, and the
// domain family and code of the underlying error. Appended to the microphone failure log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ZelvarAudioSupport/RawValue.h"
#include "zelvar/platform/error.h"

namespace zelvar::audio {

enum class NormalizedErrorDomain { osStatus, avFoundation, coreAudio, posix, cocoa, mach, other };

std::string_view rawValue(NormalizedErrorDomain value);

template <>
std::optional<NormalizedErrorDomain> fromRaw<NormalizedErrorDomain>(std::string_view raw);
template <>
std::span<const NormalizedErrorDomain> allCases<NormalizedErrorDomain>();

// Maps an error-domain text to its family by exact, case-sensitive comparison; any other text
// is `other`.
NormalizedErrorDomain normalizedErrorDomain(std::string_view rawDomain);

struct NormalizedOSStatusEvidence {
    NormalizedErrorDomain domain = NormalizedErrorDomain::other;
    std::int64_t code = 0;
    std::optional<std::string> fourCC;
    std::optional<NormalizedErrorDomain> underlyingDomain;
    std::optional<std::int64_t> underlyingCode;

    NormalizedOSStatusEvidence() = default;
    explicit NormalizedOSStatusEvidence(const platform::PlatformError& error);

    // "none", or the bytes of `fourCC` as upper-case hexadecimal digits.
    std::string fourCCHex() const;
    // " errorDomain=… osStatus=… fourCCHex=…" and, when known, " underlyingDomain=…
    // underlyingCode=…".
    std::string logSuffix() const;

    bool operator==(const NormalizedOSStatusEvidence&) const = default;
};

}  // namespace zelvar::audio
