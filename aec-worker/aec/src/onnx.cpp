/*
 * Wraps the ONNX Runtime C interface in owning types and turns failure statuses into Error values.
 * The interface table and the environment are created once per process on first use; from_bytes
 * and Tensor::wrap go through runtime() and check its outcome before they use the table, and the
 * code after them relies on that. A session caches its names and argument arrays while it is
 * built, and run reuses those arrays, so one session must not run on two threads at once.
 */
#include "zelvar/aec/onnx.h"

#include <onnxruntime_c_api.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>

namespace zelvar::aec::onnx {
namespace {

const OrtApi* runtime_api() {
    static const OrtApi* api = [] {
        // Left to itself the runtime keeps a usage log in the temporary folder and a per-user
        // store under the home folder (creating the home folder when it is missing). It reads
        // this switch when it initialises, so it is set here before the first call, whatever
        // the parent passed; events are also switched off through the API once the
        // environment exists.
        ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
        // GetApi returns null when the loaded library is older than the headers used here;
        // runtime() turns that into a failure text.
        return OrtGetApiBase()->GetApi(ORT_API_VERSION);
    }();
    return api;
}

// Takes ownership of a non-null status. The text belongs to the status, so it is copied before the
// release.
std::string take_message(const OrtApi* api, OrtStatus* status) {
    std::string message = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    return message;
}

// The runtime's log lines are dropped: the worker writes nothing but its fixed lines.
void drop_log_message(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// A failed set-up leaves `failure` set and at least one pointer null. Tensor::wrap tests
// cpu_memory and from_bytes tests env, because a failure after the environment exists leaves only
// cpu_memory null.
struct Runtime {
    OrtEnv* env = nullptr;
    OrtMemoryInfo* cpu_memory = nullptr;
    std::string failure;
};

// Created on first use and kept for the life of the process.
const Runtime& runtime() {
    // A function-local static is initialised once, even with several threads arriving together. A
    // failure is kept too, so later calls report the same text and do not try again.
    static const Runtime instance = [] {
        Runtime r;
        const OrtApi* api = runtime_api();
        if (api == nullptr) {
            r.failure =
                "ONNX Runtime does not provide API version " + std::to_string(ORT_API_VERSION);
            return r;
        }
        if (OrtStatus* s = api->CreateEnvWithCustomLogger(
                drop_log_message, nullptr, ORT_LOGGING_LEVEL_FATAL, "zelvar-aec", &r.env)) {
            r.failure = take_message(api, s);
            r.env = nullptr;
            return r;
        }
        if (OrtStatus* s = api->DisableTelemetryEvents(r.env)) {
            r.failure = take_message(api, s);
            return r;
        }
        if (OrtStatus* s =
                api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &r.cpu_memory)) {
            r.failure = take_message(api, s);
            r.cpu_memory = nullptr;
        }
        return r;
    }();
    return instance;
}

struct SessionOptionsRelease {
    void operator()(OrtSessionOptions* options) const {
        runtime_api()->ReleaseSessionOptions(options);
    }
};

// Reads the declared input or output names of a session.
std::expected<std::vector<std::string>, std::string> read_names(OrtSession* session, bool inputs) {
    const OrtApi* api = runtime_api();
    OrtAllocator* allocator = nullptr;
    if (OrtStatus* s = api->GetAllocatorWithDefaultOptions(&allocator)) {
        return std::unexpected(take_message(api, s));
    }
    size_t count = 0;
    OrtStatus* s = inputs ? api->SessionGetInputCount(session, &count)
                          : api->SessionGetOutputCount(session, &count);
    if (s) return std::unexpected(take_message(api, s));
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        s = inputs ? api->SessionGetInputName(session, i, allocator, &name)
                   : api->SessionGetOutputName(session, i, allocator, &name);
        if (s) return std::unexpected(take_message(api, s));
        // The runtime allocated the name, so it is copied and then handed back to the same
        // allocator. A failed free only has its status released, since the copy is already made.
        names.emplace_back(name);
        if (OrtStatus* freed = api->AllocatorFree(allocator, name)) api->ReleaseStatus(freed);
    }
    return names;
}

}  // namespace

// Frees the runtime's handle only; the wrapped samples stay with the caller.
void Tensor::Release::operator()(OrtValue* value) const { runtime_api()->ReleaseValue(value); }

std::expected<Tensor, Error> Tensor::wrap(std::span<float> data,
                                          std::span<const std::int64_t> shape) {
    const Runtime& rt = runtime();
    if (rt.cpu_memory == nullptr) return std::unexpected(Error::ort(rt.failure));
    const OrtApi* api = runtime_api();
    OrtValue* value = nullptr;
    if (OrtStatus* s = api->CreateTensorWithDataAsOrtValue(
            rt.cpu_memory, data.data(), data.size_bytes(), shape.data(), shape.size(),
            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value)) {
        return std::unexpected(Error::ort(take_message(api, s)));
    }
    return Tensor(value);
}

void Session::Release::operator()(OrtSession* session) const {
    runtime_api()->ReleaseSession(session);
}

void Session::Release::operator()(OrtRunOptions* options) const {
    runtime_api()->ReleaseRunOptions(options);
}

std::expected<Session, Error> Session::from_bytes(std::span<const unsigned char> model) {
    const Runtime& rt = runtime();
    if (rt.env == nullptr) return std::unexpected(Error::model_load(rt.failure));
    const OrtApi* api = runtime_api();

    OrtSessionOptions* raw_options = nullptr;
    if (OrtStatus* s = api->CreateSessionOptions(&raw_options)) {
        return std::unexpected(Error::model_load(take_message(api, s)));
    }
    // Owned from here on, so each early return below releases the options. They are also released
    // after success, as the session does not need them once created.
    std::unique_ptr<OrtSessionOptions, SessionOptionsRelease> options(raw_options);
    if (OrtStatus* s = api->SetIntraOpNumThreads(options.get(), 1)) {
        return std::unexpected(Error::model_load(take_message(api, s)));
    }
    if (OrtStatus* s = api->SetInterOpNumThreads(options.get(), 1)) {
        return std::unexpected(Error::model_load(take_message(api, s)));
    }
    if (OrtStatus* s = api->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL)) {
        return std::unexpected(Error::model_load(take_message(api, s)));
    }
    // The calling thread runs every node; nothing should spin-wait for work between runs.
    if (OrtStatus* s =
            api->AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning", "0")) {
        return std::unexpected(Error::model_load(take_message(api, s)));
    }

    // Each run's tensors come straight from the process's allocator, which serves these small,
    // short-lived blocks in fewer steps than the runtime's own arena in front of it.
    if (OrtStatus* s = api->DisableCpuMemArena(options.get())) {
        return std::unexpected(Error::model_load(take_message(api, s)));
    }

    OrtSession* raw_session = nullptr;
    if (OrtStatus* s = api->CreateSessionFromArray(rt.env, model.data(), model.size(),
                                                   options.get(), &raw_session)) {
        return std::unexpected(Error::model_load(take_message(api, s)));
    }
    Session session;
    // Owned at once, so the session is released if a later step fails.
    session.session_.reset(raw_session);
    OrtRunOptions* raw_run_options = nullptr;
    if (OrtStatus* s = api->CreateRunOptions(&raw_run_options)) {
        return std::unexpected(Error::model_load(take_message(api, s)));
    }
    session.run_options_.reset(raw_run_options);
    auto inputs = read_names(raw_session, true);
    if (!inputs) return std::unexpected(Error::model_load(inputs.error()));
    auto outputs = read_names(raw_session, false);
    if (!outputs) return std::unexpected(Error::model_load(outputs.error()));
    session.input_names_ = std::move(*inputs);
    session.output_names_ = std::move(*outputs);
    // The pointers are taken only after the strings have reached their final vector. Moving the
    // Session later hands over the vector's heap storage without moving the strings, so the
    // pointers stay valid, short strings included; changing either name vector afterwards would
    // break them.
    for (const std::string& name : session.input_names_) {
        session.input_name_ptrs_.push_back(name.c_str());
    }
    for (const std::string& name : session.output_names_) {
        session.output_name_ptrs_.push_back(name.c_str());
    }
    // Sized once, so run only overwrites entries and does not allocate for them.
    session.input_values_.resize(session.input_names_.size(), nullptr);
    session.results_.resize(session.output_names_.size(), nullptr);
    return session;
}

std::expected<void, Error> Session::run(std::span<const Tensor* const> inputs,
                                        std::span<const OutputSlot> outputs) {
    const OrtApi* api = runtime_api();
    // The runtime takes names and values as separate arrays with one shared count, so a mismatch
    // must be caught before values are written into input_values_.
    if (inputs.size() != input_names_.size()) {
        return std::unexpected(Error::ort("the model declares " +
                                          std::to_string(input_names_.size()) + " inputs, " +
                                          std::to_string(inputs.size()) + " were given"));
    }
    for (size_t i = 0; i < inputs.size(); ++i) input_values_[i] = inputs[i]->get();
    // A null entry asks the runtime to allocate that output; a leftover pointer would be taken as
    // a buffer to write into.
    std::fill(results_.begin(), results_.end(), nullptr);

    // All declared outputs are requested, whichever slots the caller gave, so results_ and
    // output_names_ share their indices.
    OrtStatus* s = api->Run(session_.get(), run_options_.get(), input_name_ptrs_.data(),
                            input_values_.data(), input_values_.size(), output_name_ptrs_.data(),
                            output_name_ptrs_.size(), results_.data());
    // Every result the run made is released on leaving, whatever happens below.
    struct Results {
        std::vector<OrtValue*>& values;
        ~Results() {
            for (OrtValue*& v : values) {
                if (v != nullptr) runtime_api()->ReleaseValue(v);
                // Cleared so that no released pointer lingers in the member array between runs.
                v = nullptr;
            }
        }
    } owned{results_};
    // Checked after `owned` exists, so results left by a failed run are released as well.
    if (s) return std::unexpected(Error::ort(take_message(api, s)));

    for (const OutputSlot& slot : outputs) {
        // Compares text, not pointers; the position found is also the index of the result.
        auto found = std::find(output_names_.begin(), output_names_.end(), slot.name);
        if (found == output_names_.end()) return std::unexpected(Error::missing_output(slot.name));
        OrtValue* value = results_[static_cast<size_t>(found - output_names_.begin())];

        int is_tensor = 0;
        if (OrtStatus* st = api->IsTensor(value, &is_tensor)) {
            return std::unexpected(Error::ort(take_message(api, st)));
        }
        if (!is_tensor) {
            return std::unexpected(
                Error::ort(std::string("output ") + slot.name + " is not a tensor"));
        }
        // The element type and the shape are read in place: nothing is allocated per output.
        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        // `dims` will point into the value's own shape data, valid until `owned` releases the
        // value.
        const std::int64_t* dims = nullptr;
        size_t rank = 0;
        if (OrtStatus* st =
                api->GetTensorElementTypeAndShapeDataReference(value, &type, &dims, &rank)) {
            return std::unexpected(Error::ort(take_message(api, st)));
        }
        if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            return std::unexpected(Error::ort(std::string("output ") + slot.name +
                                              " is not a 32-bit float tensor (element type " +
                                              std::to_string(static_cast<int>(type)) + ")"));
        }
        // Only the total is compared: {1, 2, 128, 2} gives 512 and so would {1, 512}. A rank of 0
        // leaves count at 1, a single value.
        size_t count = 1;
        for (size_t d = 0; d < rank; ++d) count *= static_cast<size_t>(dims[d]);
        if (count != slot.destination.size()) {
            return std::unexpected(Error::shape(ShapeErrorKind::IncompatibleShape));
        }
        void* data = nullptr;
        if (OrtStatus* st = api->GetTensorMutableData(value, &data)) {
            return std::unexpected(Error::ort(take_message(api, st)));
        }
        // Runtime tensors are dense and row-major, so the values are read in order.
        const float* values = static_cast<const float*>(data);
        // Copying starts after the model has finished, so a destination may be the buffer behind
        // an input tensor. Slots are filled in order; an error in a later slot leaves earlier
        // destinations already overwritten.
        std::copy(values, values + count, slot.destination.begin());
    }
    return {};
}

}  // namespace zelvar::aec::onnx
