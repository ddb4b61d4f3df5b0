/*
 * Condenses a platform error into a few comparable fields and prints them as a log suffix. The
 * constructor does the interpreting: it maps the domain text to a family, lets that family decide
 * whether the code is also read as four characters, and repeats the domain mapping for the
 * underlying error. The formatting methods only read the stored fields.
 */
#include "ZelvarAudioSupport/NormalizedOSStatusEvidence.h"

#include <array>

namespace zelvar::audio {

namespace {

constexpr detail::RawTable<NormalizedErrorDomain, 7> kDomains{{
    {NormalizedErrorDomain::osStatus, "os-status"},
    {NormalizedErrorDomain::avFoundation, "av-foundation"},
    {NormalizedErrorDomain::coreAudio, "core-audio"},
    {NormalizedErrorDomain::posix, "posix"},
    {NormalizedErrorDomain::cocoa, "cocoa"},
    {NormalizedErrorDomain::mach, "mach"},
    {NormalizedErrorDomain::other, "other"},
}};

// Several texts may share a family, so this is kept apart from the token table above. `other` has
// no row because it is the fallback when no text matches.
constexpr std::array<std::pair<std::string_view, NormalizedErrorDomain>, 8> kDomainTexts{{
    {platform::domains::kOSStatus, NormalizedErrorDomain::osStatus},
    {platform::domains::kAVFAudio, NormalizedErrorDomain::avFoundation},
    {platform::domains::kAVFoundation, NormalizedErrorDomain::avFoundation},
    {platform::domains::kCoreAudio, NormalizedErrorDomain::coreAudio},
    {platform::domains::kCoreAudioHAL, NormalizedErrorDomain::coreAudio},
    {platform::domains::kPOSIX, NormalizedErrorDomain::posix},
    {platform::domains::kCocoa, NormalizedErrorDomain::cocoa},
    {platform::domains::kMach, NormalizedErrorDomain::mach},
}};

// Written out by hand, so a new family has to be added here as well as to kDomains.
constexpr std::array<NormalizedErrorDomain, 7> kAllDomains{
    NormalizedErrorDomain::osStatus,  NormalizedErrorDomain::avFoundation,
    NormalizedErrorDomain::coreAudio, NormalizedErrorDomain::posix,
    NormalizedErrorDomain::cocoa,     NormalizedErrorDomain::mach,
    NormalizedErrorDomain::other,
};

// Reads the low 32 bits as four bytes, highest first, and gives up if one is not printable ASCII.
// 0x77686174 gives "what"; -50 is 0xFFFFFFCE, whose first byte 0xFF ends the attempt.
std::optional<std::string> printableFourCC(std::int64_t code) {
    // Going through an unsigned type keeps the bit pattern of a negative code; bits above the low
    // 32 are dropped.
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(code) & 0xFFFFFFFFu);
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>((low >> shift) & 0xFFu);
        if (byte < 0x20 || byte > 0x7E) return std::nullopt;
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

}  // namespace

std::string_view rawValue(NormalizedErrorDomain value) { return detail::rawOf(kDomains, value); }

template <>
std::optional<NormalizedErrorDomain> fromRaw<NormalizedErrorDomain>(std::string_view raw) {
    return detail::valueOf(kDomains, raw);
}

template <>
std::span<const NormalizedErrorDomain> allCases<NormalizedErrorDomain>() {
    return kAllDomains;
}

NormalizedErrorDomain normalizedErrorDomain(std::string_view rawDomain) {
    for (const auto& [text, domain] : kDomainTexts) {
        if (text == rawDomain) return domain;
    }
    return NormalizedErrorDomain::other;
}

NormalizedOSStatusEvidence::NormalizedOSStatusEvidence(const platform::PlatformError& error)
    : domain(normalizedErrorDomain(error.domain)), code(error.code) {
    // In the remaining families the code is a plain number, and reading it as characters could
    // only mislead.
    if (domain == NormalizedErrorDomain::osStatus ||
        domain == NormalizedErrorDomain::avFoundation ||
        domain == NormalizedErrorDomain::coreAudio) {
        fourCC = printableFourCC(code);
    }
    // Only one level is recorded; an error nested deeper does not appear.
    if (error.underlying) {
        underlyingDomain = normalizedErrorDomain(error.underlying->domain);
        underlyingCode = error.underlying->code;
    }
}

std::string NormalizedOSStatusEvidence::fourCCHex() const {
    if (!fourCC) return "none";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (const char c : *fourCC) {
        // A plain char may be signed, and a negative one would give an index outside kDigits.
        // "what" becomes 77686174.
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return hex;
}

// Starts with a space so that it can be appended directly to a log line. The hexadecimal form
// keeps the field in one piece, since a four-character code may itself contain spaces.
std::string NormalizedOSStatusEvidence::logSuffix() const {
    std::string suffix = " errorDomain=";
    suffix += rawValue(domain);
    suffix += " osStatus=" + std::to_string(code);
    suffix += " fourCCHex=" + fourCCHex();
    if (underlyingDomain && underlyingCode) {
        suffix += " underlyingDomain=";
        suffix += rawValue(*underlyingDomain);
        suffix += " underlyingCode=" + std::to_string(*underlyingCode);
    }
    return suffix;
}

}  // namespace zelvar::audio
