#pragma once

// Thin owner types over the ONNX Runtime C interface: one process-wide runtime environment whose
// log messages are dropped, single-threaded CPU sessions built from model bytes in memory,
// float tensors over caller-owned buffers, and runs with inputs by position and outputs by name.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zelvar/aec/error.h"

struct OrtRunOptions;
struct OrtSession;
struct OrtValue;

namespace zelvar::aec::onnx {

// A float32 tensor that views memory owned by the caller; the memory must outlive the tensor and
// may be rewritten between runs.
class Tensor {
public:
    static std::expected<Tensor, Error> wrap(std::span<float> data,
                                             std::span<const std::int64_t> shape);
    const OrtValue* get() const { return value_.get(); }

private:
    struct Release {
        void operator()(OrtValue* value) const;
    };
    explicit Tensor(OrtValue* value) : value_(value) {}
    std::unique_ptr<OrtValue, Release> value_;
};

// Where one named float32 output is copied to; the output must hold exactly destination.size()
// values.
struct OutputSlot {
    const char* name;
    std::span<float> destination;
};

class Session {
public:
    // Builds a session from a model in memory: one intra-op and one inter-op thread, every graph
    // optimisation, the default CPU provider. Failures are ModelLoadError.
    static std::expected<Session, Error> from_bytes(std::span<const unsigned char> model);

    // Runs the model with `inputs` bound to its declared inputs in order and copies the outputs
    // named in `outputs`. Errors: OrtError (run failed, output not a float32 tensor),
    // MissingOutput (no output of that name), ShapeError (wrong number of values).
    std::expected<void, Error> run(std::span<const Tensor* const> inputs,
                                   std::span<const OutputSlot> outputs);

private:
    struct Release {
        void operator()(OrtSession* session) const;
        void operator()(OrtRunOptions* options) const;
    };
    Session() = default;
    std::unique_ptr<OrtSession, Release> session_;
    // Default options, made once rather than by the runtime on every run.
    std::unique_ptr<OrtRunOptions, Release> run_options_;
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
    // The names as the runtime takes them, and the per-run argument arrays, made once: a session
    // runs once per hop.
    std::vector<const char*> input_name_ptrs_;
    std::vector<const char*> output_name_ptrs_;
    std::vector<const OrtValue*> input_values_;
    std::vector<OrtValue*> results_;
};

}  // namespace zelvar::aec::onnx
