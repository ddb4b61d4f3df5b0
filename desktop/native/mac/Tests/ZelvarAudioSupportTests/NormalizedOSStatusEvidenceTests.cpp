/*
 * Checks how a platform error is reduced to a small, loggable piece of evidence: a normalized
 * domain, the numeric code, a four-character code where one can be read, and the domain and code
 * of an underlying error. The domain mapping is tested first because it decides part of the rest:
 * a POSIX code, for example, is not read as characters. The log suffix is compared as whole text,
 * so its field names, order and leading space are fixed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ZelvarAudioSupport/NormalizedOSStatusEvidence.h"

namespace zelvar::audio {
namespace {

using platform::PlatformError;
namespace domains = platform::domains;
using D = NormalizedErrorDomain;

TEST(NormalizedErrorDomainTest, RawValuesAndDomainMapping) {
    const std::vector<std::pair<D, std::string>> raws = {
        {D::osStatus, "os-status"},   {D::avFoundation, "av-foundation"},
        {D::coreAudio, "core-audio"}, {D::posix, "posix"},
        {D::cocoa, "cocoa"},          {D::mach, "mach"},
        {D::other, "other"}};
    // The sizes must agree before the loop indexes both lists; a newly added case stops the test
    // here until it gets a row.
    ASSERT_EQ(allCases<D>().size(), raws.size());
    for (std::size_t i = 0; i < raws.size(); ++i) {
        const auto& [value, raw] = raws[i];
        EXPECT_EQ(allCases<D>()[i], value);
        EXPECT_EQ(rawValue(value), raw);
        EXPECT_EQ(fromRaw<D>(raw), value);
    }
    EXPECT_FALSE(fromRaw<D>("os_status").has_value());

    // Domains are matched as whole, case-sensitive names. The avfaudio name begins with the Core
    // Audio one and still maps to AVFoundation, so a prefix test would be wrong, and "HAL" matches
    // where "hal" falls to other. A normalized token such as "os-status" is not itself a domain
    // name.
    const std::vector<std::pair<std::string, D>> mapping = {
        {"NSOSStatusErrorDomain", D::osStatus},
        {"com.apple.coreaudio.avfaudio", D::avFoundation},
        {"AVFoundationErrorDomain", D::avFoundation},
        {"com.apple.coreaudio", D::coreAudio},
        {"com.apple.coreaudio.HAL", D::coreAudio},
        {"NSPOSIXErrorDomain", D::posix},
        {"NSCocoaErrorDomain", D::cocoa},
        {"NSMachErrorDomain", D::mach},
        {"com.apple.coreaudio.hal", D::other},
        {"nsosstatuserrordomain", D::other},
        {"zelvar", D::other},
        {"", D::other},
        {"os-status", D::other},
    };
    for (const auto& [text, expected] : mapping) {
        EXPECT_EQ(normalizedErrorDomain(text), expected) << text;
    }
}

TEST(NormalizedOSStatusEvidenceTest, LogSuffixTable) {
    struct Case {
        const char* name;
        PlatformError error;
        const char* suffix;
    };
    const auto hal = std::make_shared<const PlatformError>(domains::kCoreAudioHAL, 1852797029);
    // The low 32 bits are read as four bytes, and the code counts as characters only if every byte
    // lies in 0x20 to 0x7E. For 560947818 the bytes are 21 6F 62 6A, so the hex is printed; -50
    // has leading FF bytes and gives none. The wide code is 4294967296 + 560947818: the full
    // number is logged, but the bytes come from the low half.
    const std::vector<Case> cases = {
        {"printable code",
         {domains::kOSStatus, 560947818},
         " errorDomain=os-status osStatus=560947818 fourCCHex=216F626A"},
        {"negative code",
         {domains::kOSStatus, -50},
         " errorDomain=os-status osStatus=-50 fourCCHex=none"},
        {"posix never reads a four-character code",
         {domains::kPOSIX, 560947818},
         " errorDomain=posix osStatus=560947818 fourCCHex=none"},
        {"code wider than 32 bits judged by its low bits",
         {domains::kAVFAudio, (std::int64_t{1} << 32) + 560947818},
         " errorDomain=av-foundation osStatus=4855915114 fourCCHex=216F626A"},
        {"space and tilde are printable",
         {domains::kCoreAudio, 0x207E207E},
         " errorDomain=core-audio osStatus=545136766 fourCCHex=207E207E"},
        {"a byte of 0x7F is not",
         {domains::kCoreAudio, 0x2121217F},
         " errorDomain=core-audio osStatus=555819391 fourCCHex=none"},
        {"zero", {domains::kOSStatus, 0}, " errorDomain=os-status osStatus=0 fourCCHex=none"},
        {"underlying HAL error",
         {domains::kAVFoundation, -11800, "", hal},
         " errorDomain=av-foundation osStatus=-11800 fourCCHex=none underlyingDomain=core-audio "
         "underlyingCode=1852797029"},
        {"unknown domain", {"zelvar", 7}, " errorDomain=other osStatus=7 fourCCHex=none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NormalizedOSStatusEvidence(c.error).logSuffix(), c.suffix) << c.name;
    }
}

TEST(NormalizedOSStatusEvidenceTest, FieldsOfTheEvidence) {
    const NormalizedOSStatusEvidence plain(PlatformError(domains::kOSStatus, 560947818));
    EXPECT_EQ(plain.domain, D::osStatus);
    EXPECT_EQ(plain.fourCC, "!obj");
    EXPECT_EQ(plain.fourCCHex(), "216F626A");
    EXPECT_FALSE(plain.underlyingDomain.has_value());
    EXPECT_FALSE(plain.underlyingCode.has_value());

    // An underlying error with an unknown domain is still recorded, as other, and its code -1 is
    // kept as a real value, distinct from the absent code above.
    const auto inner = std::make_shared<const PlatformError>("elsewhere", -1);
    const NormalizedOSStatusEvidence wrapped(PlatformError(domains::kPOSIX, 5, "io", inner));
    EXPECT_EQ(wrapped.underlyingDomain, D::other);
    EXPECT_EQ(wrapped.underlyingCode, -1);
    EXPECT_NE(plain, wrapped);
    EXPECT_EQ(plain, NormalizedOSStatusEvidence(PlatformError(domains::kOSStatus, 560947818)));
}

}  // namespace
}  // namespace zelvar::audio
