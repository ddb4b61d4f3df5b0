// Writes GGUF images for tests: metadata pairs in insertion order, f32 tensors, alignment.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace transcribe::testing {

// Pairs are encoded as they are added, while tensors are kept until image() lays them out. Numbers
// are copied in the machine's byte order, so GGUF's little-endian layout needs a little-endian
// host.
class GgufWriter {
public:
    void u32(const std::string& key, uint32_t v) { pair(key, 4, pod(v)); }
    void i32(const std::string& key, int32_t v) { pair(key, 5, pod(v)); }
    void f32(const std::string& key, float v) { pair(key, 6, pod(v)); }
    void boolean(const std::string& key, bool v) { pair(key, 7, std::string(1, v ? '\1' : '\0')); }
    void string(const std::string& key, const std::string& v) { pair(key, 8, str(v)); }
    void u64(const std::string& key, uint64_t v) { pair(key, 10, pod(v)); }
    void f64(const std::string& key, double v) { pair(key, 12, pod(v)); }
    void strings(const std::string& key, const std::vector<std::string>& values) {
        // An array is its element type, a 64-bit count and the elements without further type
        // codes. {"x", "", "yz"} takes 12 + 9 + 8 + 10 = 39 bytes.
        std::string body = pod(uint32_t{8}) + pod(uint64_t{values.size()});
        for (const auto& v : values) body += str(v);
        pair(key, 9, body);
    }
    void u32s(const std::string& key, const std::vector<uint32_t>& values) {
        std::string body = pod(uint32_t{4}) + pod(uint64_t{values.size()});
        for (const auto v : values) body += pod(v);
        pair(key, 9, body);
    }
    // A raw value of any type code, for malformed files.
    void raw(const std::string& key, uint32_t type, const std::string& encoded) {
        pair(key, type, encoded);
    }

    // dims[0] varies fastest; data is laid out accordingly.
    void tensor(const std::string& name, const std::vector<uint64_t>& dims,
                const std::vector<float>& data, uint32_t type = 0) {
        // Four bytes are stored per float whatever type and dims say, which lets tests describe
        // data that does not fit.
        tensors_.push_back(
            {name, dims, type,
             std::string(reinterpret_cast<const char*>(data.data()), data.size() * 4)});
    }

    // Changes nothing in the writer, so one set of contents can be written in several versions.
    // The alignment must not be zero, and no key is written for it.
    std::string image(uint32_t version = 3, uint64_t alignment = 32) const {
        std::string out =
            "GGUF" + pod(version) + pod(uint64_t{tensors_.size()}) + pod(uint64_t{pairs_count_});
        out += pairs_;
        std::vector<uint64_t> offsets;
        uint64_t offset = 0;
        for (const auto& t : tensors_) {
            offsets.push_back(offset);
            // Offsets count from the start of the data section, each size rounded up: 12 bytes at
            // alignment 64 move the next tensor to 64.
            offset += (t.bytes.size() + alignment - 1) / alignment * alignment;
        }
        for (size_t i = 0; i < tensors_.size(); ++i) {
            const auto& t = tensors_[i];
            out += str(t.name) + pod(static_cast<uint32_t>(t.dims.size()));
            for (const auto d : t.dims) out += pod(d);
            out += pod(t.type) + pod(offsets[i]);
        }
        out.resize((out.size() + alignment - 1) / alignment * alignment, '\0');
        for (const auto& t : tensors_) {
            out += t.bytes;
            // Must round as the offsets above do, or later tensors would not lie where the table
            // says.
            out.resize((out.size() + alignment - 1) / alignment * alignment, '\0');
        }
        return out;
    }

    template <typename T>
    static std::string pod(T v) {
        std::string s(sizeof v, '\0');
        std::memcpy(s.data(), &v, sizeof v);
        return s;
    }
    // A 64-bit length and then the bytes, with no terminator.
    static std::string str(const std::string& v) { return pod(uint64_t{v.size()}) + v; }

private:
    struct Tensor {
        std::string name;
        std::vector<uint64_t> dims;
        uint32_t type;
        std::string bytes;
    };
    // Repeated keys are written and counted again, which the duplicate key test relies on.
    void pair(const std::string& key, uint32_t type, const std::string& encoded) {
        pairs_ += str(key) + pod(type) + encoded;
        ++pairs_count_;
    }
    std::string pairs_;
    uint64_t pairs_count_ = 0;
    std::vector<Tensor> tensors_;
};

}  // namespace transcribe::testing
