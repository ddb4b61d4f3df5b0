// Reader for GGUF model files (versions 2 and 3): header, metadata key-value pairs, tensor
// descriptions and the aligned tensor data section.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "transcribe.h"

namespace transcribe {

enum class GgufType : uint32_t {
    u8 = 0,
    i8 = 1,
    u16 = 2,
    i16 = 3,
    u32 = 4,
    i32 = 5,
    f32 = 6,
    boolean = 7,
    string = 8,
    array = 9,
    u64 = 10,
    i64 = 11,
    f64 = 12,
};

// One metadata value. Scalars keep their number in the field of their family.
struct GgufValue {
    GgufType type = GgufType::u8;
    uint64_t u = 0;  // unsigned integers and booleans
    int64_t i = 0;   // signed integers
    double f = 0.0;  // floats
    std::string s;
    GgufType element_type = GgufType::u8;  // arrays
    std::vector<GgufValue> elements;
};

inline constexpr uint32_t kGgmlTypeF32 = 0;

struct GgufTensor {
    std::string name;
    std::vector<uint64_t> dims;  // dims[0] varies fastest
    uint32_t type = 0;
    uint64_t offset = 0;  // from the start of the data section
    uint64_t element_count() const;
};

struct GgufFile {
    uint32_t version = 0;
    uint64_t alignment = 32;
    std::map<std::string, GgufValue> metadata;
    std::vector<GgufTensor> tensors;
    std::vector<uint8_t> bytes;  // the whole file
    uint64_t data_offset = 0;    // start of the data section in bytes

    const GgufValue* find(const std::string& key) const;
    const GgufTensor* tensor(const std::string& name) const;
    // The tensor's f32 values; the tensor must be f32 and lie inside the file (checked at load).
    const float* f32_data(const GgufTensor& tensor) const;
};

struct GgufFailure {
    transcribe_status status;
    std::string message;
};

// Parses a whole GGUF image already in memory.
std::expected<GgufFile, GgufFailure> parse_gguf(std::vector<uint8_t> bytes);

// Reads and parses a file: missing file gives TRANSCRIBE_ERR_FILE_NOT_FOUND, a wrong magic or an
// unknown version TRANSCRIBE_ERR_MODEL_FORMAT, truncation or inconsistencies
// TRANSCRIBE_ERR_MODEL_CORRUPT.
std::expected<GgufFile, GgufFailure> read_gguf(const char* path);

}  // namespace transcribe
