/*
 * Pulls timing fields out of an MPEG-4 file without a demuxer. Top-level boxes are stepped over
 * until the first movie box, whose body is loaded into one buffer; nested boxes are then parsed as
 * views into that buffer, and only numbers leave it. A file without a usable movie header yields
 * nothing at all, whereas a track whose own header cannot be read is merely left out of the
 * result.
 */
#include "declared_durations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "zelvar/base/input_file.h"

namespace zelvar::platform::media {
namespace {

// Far beyond the movie box of any recording; a larger one is not read.
constexpr std::uint64_t kMovieBoxLimit = 64u << 20;

// Big-endian. Each byte is widened to an unsigned type before the shift, since a byte of 0x80 or
// more promoted to int would reach the sign bit.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// A view, not a copy: `type` and `body` point into the buffer that was parsed and are valid only
// as long as it is.
struct Box {
    std::string_view type;
    const unsigned char* body = nullptr;
    std::uint64_t size = 0;  // of the body
};

// The boxes inside `bytes`, in order; stops at the first one that does not fit.
std::vector<Box> children(const unsigned char* bytes, std::uint64_t size) {
    std::vector<Box> out;
    std::uint64_t at = 0;
    // `at` advances only by sizes checked against the remainder, so this subtraction cannot wrap.
    // Fewer than 8 trailing bytes cannot hold a header and are ignored.
    while (size - at >= 8) {
        std::uint64_t boxSize = be32(bytes + at);
        std::uint64_t header = 8;
        // A size of 1 means the real size follows the type as 64 bits; a size of 0 means the box
        // runs to the end of its parent.
        if (boxSize == 1) {
            if (size - at < 16) break;
            boxSize = be64(bytes + at + 8);
            header = 16;
        } else if (boxSize == 0) {
            boxSize = size - at;
        }
        // Refusing a size below the header keeps the body size from wrapping and guarantees that
        // each round moves forward.
        if (boxSize < header || boxSize > size - at) break;
        out.push_back(Box{std::string_view(reinterpret_cast<const char*>(bytes + at + 4), 4),
                          bytes + at + header, boxSize - header});
        at += boxSize;
    }
    return out;
}

// The first match wins. The pointer refers to an element of `boxes`, so the vector must outlive
// it.
const Box* child(const std::vector<Box>& boxes, std::string_view type) {
    for (const Box& box : boxes) {
        if (box.type == type) return &box;
    }
    return nullptr;
}

// A duration field of `version` 0 (32 bits) or 1 (64 bits); all ones means unknown.
std::optional<std::uint64_t> duration(const unsigned char* p, int version) {
    const std::uint64_t value = version == 1 ? be64(p) : be32(p);
    const std::uint64_t unknown = version == 1 ? ~std::uint64_t{0} : 0xFFFFFFFFu;
    if (value == unknown) return std::nullopt;
    return value;
}

std::optional<DeclaredTrack> readTrack(const Box& trak) {
    const auto boxes = children(trak.body, trak.size);
    const Box* tkhd = child(boxes, "tkhd");
    if (tkhd == nullptr || tkhd->size < 1) return std::nullopt;
    const int version = tkhd->body[0];
    DeclaredTrack track;
    // Version 1: flags, created, modified (8 each), track ID, reserved, duration (8).
    // Version 0: the same with 4-byte times and duration.
    if (version == 1 && tkhd->size >= 36) {
        track.trackID = be32(tkhd->body + 20);
        track.duration = duration(tkhd->body + 28, 1);
    } else if (version == 0 && tkhd->size >= 24) {
        track.trackID = be32(tkhd->body + 12);
        track.duration = duration(tkhd->body + 20, 0);
    } else {
        return std::nullopt;
    }

    // An edit list places the media on the movie's timeline: leading empty edits delay it, and
    // the other edits' segments add up to the track's length.
    const Box* edts = child(boxes, "edts");
    // From here on an absent or unusable edit list is no error: the track goes back with its
    // header duration and a start of zero.
    if (edts == nullptr) return track;
    const auto edits = children(edts->body, edts->size);
    const Box* elst = child(edits, "elst");
    if (elst == nullptr || elst->size < 8) return track;
    const int elstVersion = elst->body[0];
    const std::uint64_t entrySize = elstVersion == 1 ? 20 : 12;
    const std::uint64_t count = be32(elst->body + 4);
    // Dividing the space instead of multiplying the count avoids any overflow. A version 0 list
    // with a 32-byte body has room for (32 - 8) / 12 = 2 entries.
    if (count == 0 || count > (elst->size - 8) / entrySize) return track;
    // Summed in locals, so that an unknown segment length halfway through leaves `track`
    // untouched.
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool media = false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* entry = elst->body + 8 + i * entrySize;
        const auto segment = duration(entry, elstVersion);
        if (!segment) return track;
        const bool empty = elstVersion == 1 ? be64(entry + 8) == ~std::uint64_t{0}
                                            : be32(entry + 4) == 0xFFFFFFFFu;
        // Only empty edits ahead of the first media edit count as delay; a later one is a gap
        // inside the track and adds to its length. Empty 500, media 3000, empty 200, media 1000
        // gives start 500 and length 4200.
        if (empty && !media) {
            start += *segment;
        } else {
            media = true;
            length += *segment;
        }
    }
    track.start = start;
    track.duration = length;
    return track;
}

}  // namespace

std::optional<DeclaredDurations> readDeclaredDurations(const std::string& path) {
    auto file = base::open_regular_for_reading(path.c_str());
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return std::nullopt;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);

    // Top-level boxes are walked by their headers alone until the movie box.
    std::uint64_t at = 0;
    std::vector<unsigned char> movie;
    while (fileSize - at >= 8) {
        unsigned char header[16];
        // Asks for 16 bytes when the file has them, so one read also covers a 64-bit size.
        if (::pread(file->get(), header, 16 <= fileSize - at ? 16 : 8, static_cast<off_t>(at)) <
            8) {
            return std::nullopt;
        }
        std::uint64_t boxSize = be32(header);
        std::uint64_t headerSize = 8;
        if (boxSize == 1) {
            if (fileSize - at < 16) return std::nullopt;
            boxSize = be64(header + 8);
            headerSize = 16;
        } else if (boxSize == 0) {
            boxSize = fileSize - at;
        }
        if (boxSize < headerSize || boxSize > fileSize - at) return std::nullopt;
        if (std::memcmp(header + 4, "moov", 4) == 0) {
            const std::uint64_t bodySize = boxSize - headerSize;
            // Checked before the resize, so the size a file claims cannot cause an allocation
            // above the limit.
            if (bodySize > kMovieBoxLimit) return std::nullopt;
            movie.resize(bodySize);
            std::uint64_t filled = 0;
            // `pread` may return less than asked, or be interrupted by a signal. A return of 0
            // means the file ended before the size it had at `fstat`, and the read is given up.
            while (filled < bodySize) {
                const ssize_t n = ::pread(file->get(), movie.data() + filled, bodySize - filled,
                                          static_cast<off_t>(at + headerSize + filled));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return std::nullopt;
                filled += static_cast<std::uint64_t>(n);
            }
            break;
        }
        at += boxSize;
    }
    // Covers both a file with no movie box and one whose movie box has no body.
    if (movie.empty()) return std::nullopt;

    const auto boxes = children(movie.data(), movie.size());
    const Box* mvhd = child(boxes, "mvhd");
    if (mvhd == nullptr || mvhd->size < 1) return std::nullopt;
    DeclaredDurations out;
    const int version = mvhd->body[0];
    std::optional<std::uint64_t> movieDuration;
    // Again the minimum is the end of the duration field, which directly follows the 4-byte time
    // scale: 24 + 8 = 32, or 16 + 4 = 20 for version 0.
    if (version == 1 && mvhd->size >= 32) {
        out.timescale = be32(mvhd->body + 20);
        movieDuration = duration(mvhd->body + 24, 1);
    } else if (version == 0 && mvhd->size >= 20) {
        out.timescale = be32(mvhd->body + 12);
        movieDuration = duration(mvhd->body + 16, 0);
    } else {
        return std::nullopt;
    }
    if (out.timescale == 0) return std::nullopt;
    if (movieDuration && *movieDuration > 0) out.movieDuration = movieDuration;
    for (const Box& box : boxes) {
        if (box.type != "trak") continue;
        if (auto track = readTrack(box)) out.tracks.push_back(*track);
    }
    return out;
}

}  // namespace zelvar::platform::media
