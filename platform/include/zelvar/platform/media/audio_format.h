// Audio stream descriptions of the media layer: a format identifier (four characters), flags,
// rate, channels and the packet layout, and the format description a track or sample buffer
// carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelvar::platform::media {

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// The four characters of a format identifier ("aac ", "lpcm").
std::string fourCharString(std::uint32_t code);

namespace formats {
inline constexpr std::uint32_t kLinearPCM = fourCharCode("lpcm");
// MPEG-4 AAC with the Main, LC, SSR or LTP object type (the object type is in the flags).
inline constexpr std::uint32_t kMPEG4AAC = fourCharCode("aac ");
inline constexpr std::uint32_t kMPEG4AAC_HE = fourCharCode("aach");     // SBR
inline constexpr std::uint32_t kMPEG4AAC_HE_V2 = fourCharCode("aacp");  // SBR + PS
inline constexpr std::uint32_t kMPEG4AAC_LD = fourCharCode("aacl");
inline constexpr std::uint32_t kMPEG4AAC_ELD = fourCharCode("aace");
inline constexpr std::uint32_t kAppleLossless = fourCharCode("alac");
inline constexpr std::uint32_t kMPEGLayer3 = fourCharCode(".mp3");
inline constexpr std::uint32_t kOpus = fourCharCode("opus");
inline constexpr std::uint32_t kFLAC = fourCharCode("flac");
inline constexpr std::uint32_t kAC3 = fourCharCode("ac-3");
}  // namespace formats

// Flags of linear PCM descriptions.
namespace pcm_flags {
inline constexpr std::uint32_t kIsFloat = 1u << 0;
inline constexpr std::uint32_t kIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kIsPacked = 1u << 3;
inline constexpr std::uint32_t kIsNonInterleaved = 1u << 5;
}  // namespace pcm_flags

// MPEG-4 audio object types carried in the flags of an "aac " description.
namespace aac_object_types {
inline constexpr std::uint32_t kMain = 1;
inline constexpr std::uint32_t kLowComplexity = 2;
inline constexpr std::uint32_t kSSR = 3;
inline constexpr std::uint32_t kLTP = 4;
inline constexpr std::uint32_t kSBR = 5;
inline constexpr std::uint32_t kLowDelay = 23;
inline constexpr std::uint32_t kEnhancedLowDelay = 39;
inline constexpr std::uint32_t kParametricStereo = 29;
}  // namespace aac_object_types

// The format identifier (and flags) of an MPEG-4 audio object type: Main, LC, SSR and LTP are
// "aac " with the object type as flags; SBR is "aach", SBR with parametric stereo "aacp", LD
// "aacl" and ELD "aace". Other object types have no identifier (0).
struct AACFormatMapping {
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
};
AACFormatMapping formatForAACObjectType(std::uint32_t objectType);

struct AudioStreamBasicDescription {
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;

    bool operator==(const AudioStreamBasicDescription&) const = default;

    // Linear PCM descriptions of the layouts the media layer produces and consumes.
    static AudioStreamBasicDescription float32NonInterleaved(double sampleRate,
                                                             std::uint32_t channels);
    static AudioStreamBasicDescription int16Interleaved(double sampleRate, std::uint32_t channels);
    bool isLinearPCM() const { return formatID == formats::kLinearPCM; }
    bool isFloat32NonInterleaved() const;
    bool isInt16Interleaved() const;
};

// A track's or a sample buffer's format description. A description without an audio stream
// description stands for a non-audio format.
struct FormatDescription {
    std::optional<AudioStreamBasicDescription> audioStreamDescription;

    bool operator==(const FormatDescription&) const = default;
};

}  // namespace zelvar::platform::media
