/*
 * Turns the bytes of a GGUF file into a GgufFile. The whole file is read into memory first, then a
 * bounds-checked cursor walks the header, the metadata pairs and the tensor descriptions in that
 * order, because each part starts where the one before it ended. Counts and lengths taken from the
 * file are compared with the bytes left, or with a fixed limit, before memory is set aside for
 * them. Tensor values are not copied: they are read in place from the kept bytes, so the f32
 * extents are checked once the data section's start is known. The first failure ends the parse
 * with a status and a message.
 */
#include "gguf.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "zelvar/base/input_file.h"

namespace transcribe {
namespace {

// Bounds the recursion in read_value. A top-level value has depth 0 and an array at depth 4 may
// not hold arrays, so at most five arrays sit inside one another.
constexpr int kMaxArrayNesting = 4;
constexpr uint32_t kMaxDims = 4;

// Keeps pos_ at or below the buffer size, so remaining() cannot wrap. It holds a reference to the
// buffer, which has to outlive it.
class Cursor {
public:
    explicit Cursor(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return bytes_.size() - pos_; }

    // Reads all n bytes or none; a failed call does not move the position. Copying with memcpy
    // matters because strings of any length precede the numbers, which may therefore lie at
    // unaligned addresses.
    bool take(void* out, size_t n) {
        if (remaining() < n) return false;
        std::memcpy(out, bytes_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    // Copies the raw bytes without swapping them, so T must be a plain number type stored in the
    // host's byte order.
    template <typename T>
    bool read(T& value) {
        return take(&value, sizeof value);
    }
    bool read_string(std::string& out) {
        uint64_t length;
        // The length is compared with the bytes left before it is cast or added, so neither step
        // can overflow. A zero length gives an empty string.
        if (!read(length) || length > remaining()) return false;
        out.assign(reinterpret_cast<const char*>(bytes_.data() + pos_),
                   static_cast<size_t>(length));
        pos_ += static_cast<size_t>(length);
        return true;
    }

private:
    const std::vector<uint8_t>& bytes_;
    size_t pos_ = 0;
};

GgufFailure corrupt(std::string message) {
    return {TRANSCRIBE_ERR_MODEL_CORRUPT, std::move(message)};
}

// Smallest encoded size of one value of a type, for bounding element counts by the file size.
size_t minimum_size(GgufType type) {
    switch (type) {
        case GgufType::u8:
        case GgufType::i8:
        case GgufType::boolean:
            return 1;
        case GgufType::u16:
        case GgufType::i16:
            return 2;
        case GgufType::u32:
        case GgufType::i32:
        case GgufType::f32:
            return 4;
        case GgufType::u64:
        case GgufType::i64:
        case GgufType::f64:
        case GgufType::string:
            // An empty string still stores its 8-byte length.
            return 8;
        case GgufType::array:
            // An empty array still stores a 4-byte element type and an 8-byte count.
            return 12;
    }
    // Not reached for the types read_value lets through; a nonzero result keeps its division
    // valid.
    return 1;
}

// Fills the field of out that belongs to the type. A case that runs out of bytes breaks to the
// shared message at the end, while other failures set why themselves. The type may be a number
// outside the enum, since the caller casts it unchecked; the default case refuses it.
bool read_value(Cursor& in, GgufType type, GgufValue& out, int depth, std::string& why) {
    out.type = type;
    switch (type) {
        case GgufType::u8: {
            uint8_t v;
            if (!in.read(v)) break;
            out.u = v;
            return true;
        }
        case GgufType::i8: {
            int8_t v;
            if (!in.read(v)) break;
            out.i = v;
            return true;
        }
        case GgufType::u16: {
            uint16_t v;
            if (!in.read(v)) break;
            out.u = v;
            return true;
        }
        case GgufType::i16: {
            int16_t v;
            if (!in.read(v)) break;
            out.i = v;
            return true;
        }
        case GgufType::u32: {
            uint32_t v;
            if (!in.read(v)) break;
            out.u = v;
            return true;
        }
        case GgufType::i32: {
            int32_t v;
            if (!in.read(v)) break;
            out.i = v;
            return true;
        }
        case GgufType::f32: {
            float v;
            if (!in.read(v)) break;
            out.f = v;
            return true;
        }
        case GgufType::boolean: {
            // Read as a byte and checked, because a bool holding anything other than 0 or 1 would
            // be undefined behaviour.
            uint8_t v;
            if (!in.read(v)) break;
            if (v > 1) {
                why = "boolean value out of range";
                return false;
            }
            out.u = v;
            return true;
        }
        case GgufType::string:
            if (!in.read_string(out.s)) break;
            return true;
        case GgufType::u64:
            if (!in.read(out.u)) break;
            return true;
        case GgufType::i64:
            if (!in.read(out.i)) break;
            return true;
        case GgufType::f64:
            if (!in.read(out.f)) break;
            return true;
        case GgufType::array: {
            uint32_t element_type;
            uint64_t count;
            if (!in.read(element_type) || !in.read(count)) break;
            if (element_type > static_cast<uint32_t>(GgufType::f64)) {
                why = "unknown array element type " + std::to_string(element_type);
                return false;
            }
            out.element_type = static_cast<GgufType>(element_type);
            if (out.element_type == GgufType::array && depth >= kMaxArrayNesting) {
                why = "arrays nested too deeply";
                return false;
            }
            // Bounds the resize below by what the file can hold, dividing so that a huge count
            // cannot overflow a product. With 100 bytes left, an array of strings may claim at
            // most 100 / 8 = 12 elements.
            if (count > in.remaining() / minimum_size(out.element_type)) break;
            out.elements.resize(static_cast<size_t>(count));
            for (auto& element : out.elements) {
                if (!read_value(in, out.element_type, element, depth + 1, why)) return false;
            }
            return true;
        }
        default:
            why = "unknown value type " + std::to_string(static_cast<uint32_t>(type));
            return false;
    }
    why = "file ends inside a metadata value";
    return false;
}

}  // namespace

// An empty dims list gives 1. The product is known to fit only for f32 tensors that passed
// parse_gguf, which skips the size check for other types.
uint64_t GgufTensor::element_count() const {
    uint64_t count = 1;
    for (const uint64_t d : dims) count *= d;
    return count;
}

const GgufValue* GgufFile::find(const std::string& key) const {
    const auto it = metadata.find(key);
    return it == metadata.end() ? nullptr : &it->second;
}

// Searches in file order and returns the first match. The pointer refers into the tensors vector,
// so adding tensors may invalidate it.
const GgufTensor* GgufFile::tensor(const std::string& name) const {
    for (const auto& t : tensors) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

// Points into bytes without copying, so the result is good only while this file's buffer lives.
const float* GgufFile::f32_data(const GgufTensor& t) const {
    return reinterpret_cast<const float*>(bytes.data() + data_offset + t.offset);
}

std::expected<GgufFile, GgufFailure> parse_gguf(std::vector<uint8_t> bytes) {
    GgufFile file;
    file.bytes = std::move(bytes);
    // The cursor must refer to file.bytes, as the parameter was moved from just above.
    Cursor in(file.bytes);

    char magic[4];
    if (!in.take(magic, 4))
        return std::unexpected(
            GgufFailure{TRANSCRIBE_ERR_MODEL_FORMAT, "file too short for a GGUF header"});
    if (std::memcmp(magic, "GGUF", 4) != 0) {
        return std::unexpected(
            GgufFailure{TRANSCRIBE_ERR_MODEL_FORMAT, "not a GGUF file (bad magic)"});
    }
    if (!in.read(file.version)) return std::unexpected(corrupt("file ends inside the header"));
    // Checked before anything else is read, since the 64-bit counts and lengths below belong to
    // these versions.
    if (file.version != 2 && file.version != 3) {
        return std::unexpected(
            GgufFailure{TRANSCRIBE_ERR_MODEL_FORMAT,
                        "unsupported GGUF version " + std::to_string(file.version)});
    }
    uint64_t tensor_count, kv_count;
    if (!in.read(tensor_count) || !in.read(kv_count))
        return std::unexpected(corrupt("file ends inside the header"));
    // Every pair and every tensor description takes at least this many bytes.
    if (kv_count > in.remaining() / 13 || tensor_count > in.remaining() / 24) {
        // A pair needs 8 bytes of key length, 4 of type and at least 1 of value, which makes 13. A
        // tensor needs 8 for the name length, 4 for the dimension count, 4 for the type and 8 for
        // the offset, which makes 24. With 130 bytes left, 11 pairs are refused.
        return std::unexpected(corrupt("counts in the header exceed the file size"));
    }

    for (uint64_t k = 0; k < kv_count; ++k) {
        std::string key;
        uint32_t type;
        if (!in.read_string(key) || !in.read(type))
            return std::unexpected(corrupt("file ends inside a metadata key"));
        GgufValue value;
        std::string why;
        if (!read_value(in, static_cast<GgufType>(type), value, 0, why)) {
            return std::unexpected(corrupt(why + " (" + key + ")"));
        }
        // emplace leaves an existing entry alone and reports false, which is how a repeated key is
        // noticed. The key is copied rather than moved because the message still needs it.
        if (!file.metadata.emplace(key, std::move(value)).second) {
            return std::unexpected(corrupt("duplicate metadata key " + key));
        }
    }

    // Has to come after all pairs, as the key may be any of them, and before the tensors, whose
    // offsets are tested against it. A power of two shares no bit with its predecessor: 32 & 31 is
    // 0, but 48 & 47 is 32. Zero would pass that test and later be a divisor, so it is refused
    // separately.
    if (const GgufValue* alignment = file.find("general.alignment")) {
        if (alignment->type != GgufType::u32 || alignment->u == 0 ||
            (alignment->u & (alignment->u - 1)) != 0) {
            return std::unexpected(corrupt("general.alignment must be a power of two (u32)"));
        }
        file.alignment = alignment->u;
    }

    file.tensors.reserve(static_cast<size_t>(tensor_count));
    for (uint64_t t = 0; t < tensor_count; ++t) {
        GgufTensor tensor;
        uint32_t n_dims;
        if (!in.read_string(tensor.name) || !in.read(n_dims)) {
            return std::unexpected(corrupt("file ends inside a tensor description"));
        }
        // Tested before the resize, as the number comes straight from the file.
        if (n_dims == 0 || n_dims > kMaxDims) {
            return std::unexpected(corrupt("tensor " + tensor.name + " has " +
                                           std::to_string(n_dims) + " dimensions"));
        }
        tensor.dims.resize(n_dims);
        for (auto& d : tensor.dims) {
            if (!in.read(d))
                return std::unexpected(corrupt("file ends inside a tensor description"));
        }
        if (!in.read(tensor.type) || !in.read(tensor.offset)) {
            return std::unexpected(corrupt("file ends inside a tensor description"));
        }
        if (tensor.offset % file.alignment != 0) {
            return std::unexpected(corrupt("tensor " + tensor.name + " is not aligned"));
        }
        // tensor() returns the first match, so a second tensor of the same name could never be
        // reached. The search must precede the push_back, or the tensor would find itself.
        if (file.tensor(tensor.name) != nullptr)
            return std::unexpected(corrupt("duplicate tensor " + tensor.name));
        file.tensors.push_back(std::move(tensor));
    }

    const uint64_t after_infos = in.position();
    // Rounds up to the next multiple of the alignment: with 32, position 1000 gives 1031 / 32 * 32
    // = 1024, and 1024 stays 1024.
    file.data_offset = (after_infos + file.alignment - 1) / file.alignment * file.alignment;
    // The file may end before the rounded offset, where a plain subtraction would wrap. A size of
    // 0 is fine without f32 tensors and fails each one otherwise.
    const uint64_t data_size =
        file.bytes.size() > file.data_offset ? file.bytes.size() - file.data_offset : 0;
    for (const auto& tensor : file.tensors) {
        // Sizes are checked for the types this engine can read; others are refused later by name.
        if (tensor.type != kGgmlTypeF32) continue;
        uint64_t count = 1;
        // Tests each product by division before multiplying, so count never exceeds data_size.
        // With 4096 data bytes, dimensions 64 and 16 pass and give 1024. A zero dimension is
        // refused first, which also keeps it from being a divisor.
        for (const uint64_t d : tensor.dims) {
            if (d == 0 || count > data_size / d)
                return std::unexpected(
                    corrupt("tensor " + tensor.name + " extends past the end of the file"));
            count *= d;
        }
        // The first test ensures that count * 4 fits, so the subtraction cannot wrap. In the same
        // example 1024 values fill all 4096 bytes, so only offset 0 passes.
        if (count > data_size / 4 || tensor.offset > data_size - count * 4) {
            return std::unexpected(
                corrupt("tensor " + tensor.name + " extends past the end of the file"));
        }
    }
    return file;
}

std::expected<GgufFile, GgufFailure> read_gguf(const char* path) {
    // The path comes from the caller: a FIFO or a device is refused before anything waits on it.
    auto opened = zelvar::base::open_regular_for_reading(path);
    std::FILE* f = opened ? ::fdopen(opened->get(), "rb") : nullptr;
    // Null covers both a failed open and a failed fdopen; the next line takes the error from
    // whichever it was.
    if (f == nullptr) {
        const int error = opened ? errno : opened.error();
        return std::unexpected(GgufFailure{
            error == ENOENT ? TRANSCRIBE_ERR_FILE_NOT_FOUND : TRANSCRIBE_ERR_MODEL_CORRUPT,
            std::string("cannot open: ") +
                (error == EINVAL ? "not a regular file" : std::strerror(error))});
    }
    (void)opened->release();  // the stream owns the descriptor now
    std::vector<uint8_t> bytes;
    // Running out of memory is caught here, not left to the caller, because the raw stream has to
    // be closed first.
    try {
        // The file's size is a hint only: the loop reads to the end whatever it turns out to be.
        if (struct stat st{}; ::fstat(::fileno(f), &st) == 0 && st.st_size > 0)
            bytes.reserve(static_cast<size_t>(st.st_size));
        uint8_t buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        return std::unexpected(
            GgufFailure{TRANSCRIBE_ERR_OUT_OF_MEMORY, "file does not fit in memory"});
    }
    // fread returns 0 at the end and on an error alike, so ferror tells them apart. Both it and
    // errno are read before fclose, which ends the stream and may change errno.
    const bool failed = std::ferror(f) != 0;
    const int error = errno;
    std::fclose(f);
    if (failed)
        return std::unexpected(corrupt(std::string("read failed: ") + std::strerror(error)));
    return parse_gguf(std::move(bytes));
}

}  // namespace transcribe
