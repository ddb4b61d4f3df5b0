#pragma once

#include <span>

namespace zelvar::aec {

// The serialized ONNX models of one canceller: the mask model and the time-domain model.
struct ModelBytes {
    std::span<const unsigned char> mask;
    std::span<const unsigned char> time_domain;
};

// The pair compiled into the program. Defined by the model library the program links (the
// shipped pair for the worker; test pairs for test builds).
ModelBytes embedded_models();

}  // namespace zelvar::aec
