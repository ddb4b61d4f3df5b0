#include "zelvar/platform/media/caf_file.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace zelvar::platform::media {

namespace {

void putBigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void putLittleEndianFloat(std::string& out, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

}  // namespace

std::expected<void, PlatformError> writeFloat32MonoCAF(const std::filesystem::path& path,
                                                       double sampleRate,
                                                       std::span<const float> samples) {
    if (!(sampleRate > 0)) {
        return std::unexpected(PlatformError(domains::kPOSIX, EINVAL, "CAF: invalid sample rate"));
    }
    std::string bytes = "caff";
    putBigEndian(bytes, 1, 2);  // version
    putBigEndian(bytes, 0, 2);  // flags
    bytes += "desc";
    putBigEndian(bytes, 32, 8);
    putBigEndian(bytes, std::bit_cast<std::uint64_t>(sampleRate), 8);
    bytes += "lpcm";
    putBigEndian(bytes, 1u | 2u, 4);  // float, little-endian
    putBigEndian(bytes, 4, 4);        // bytes per packet
    putBigEndian(bytes, 1, 4);        // frames per packet
    putBigEndian(bytes, 1, 4);        // channels
    putBigEndian(bytes, 32, 4);       // bits per channel
    bytes += "data";
    putBigEndian(bytes, 4 + 4 * static_cast<std::uint64_t>(samples.size()), 8);
    putBigEndian(bytes, 0, 4);  // edit count
    bytes.reserve(bytes.size() + 4 * samples.size());
    for (float s : samples) putLittleEndianFloat(bytes, s);

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(PlatformError::fromErrno(errno, "create " + path.string()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::unexpected(PlatformError::fromErrno(EIO, "write " + path.string()));
    return {};
}

}  // namespace zelvar::platform::media
