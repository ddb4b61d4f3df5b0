#pragma once

#include <string>
#include <string_view>

namespace zelvar::aec {

// Why a shape check on a model output failed.
enum class ShapeErrorKind {
    IncompatibleLayout,  // the tensor is not contiguous in standard (row-major) order
    IncompatibleShape,   // the tensor does not hold the number of values the pipeline needs
};

std::string_view shape_error_kind_name(ShapeErrorKind kind);
std::string_view shape_error_kind_description(ShapeErrorKind kind);

// The echo canceller's error: a variant tag plus what it displays.
class Error {
public:
    enum class Kind { ModelLoadError, OrtError, FftError, ShapeError, MissingOutput };

    static Error model_load(std::string runtime_message);
    static Error ort(std::string runtime_message);
    static Error fft(std::string fft_message);
    static Error shape(ShapeErrorKind kind);
    static Error missing_output(std::string name);

    Kind kind() const { return kind_; }
    // The text the error displays.
    const std::string& text() const { return text_; }

private:
    Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace zelvar::aec
