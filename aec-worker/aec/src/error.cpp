/*
 * Builds the canceller's error values: each factory pairs a kind with finished display text, so
 * callers read text() without formatting anything.
 */
#include "zelvar/aec/error.h"

namespace zelvar::aec {

std::string_view shape_error_kind_name(ShapeErrorKind kind) {
    switch (kind) {
        case ShapeErrorKind::IncompatibleLayout:
            return "IncompatibleLayout";
        case ShapeErrorKind::IncompatibleShape:
            return "IncompatibleShape";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "Unknown";
}

std::string_view shape_error_kind_description(ShapeErrorKind kind) {
    switch (kind) {
        case ShapeErrorKind::IncompatibleLayout:
            return "incompatible memory layout";
        case ShapeErrorKind::IncompatibleShape:
            return "incompatible shapes";
    }
    return "unknown shape error";
}

Error Error::model_load(std::string runtime_message) {
    return Error(Kind::ModelLoadError, std::move(runtime_message));
}

Error Error::ort(std::string runtime_message) {
    return Error(Kind::OrtError, std::move(runtime_message));
}

Error Error::fft(std::string fft_message) { return Error(Kind::FftError, std::move(fft_message)); }

// Joins name and description, for example "ShapeError/IncompatibleShape: incompatible shapes".
Error Error::shape(ShapeErrorKind kind) {
    std::string text = "ShapeError/";
    text += shape_error_kind_name(kind);
    text += ": ";
    text += shape_error_kind_description(kind);
    return Error(Kind::ShapeError, std::move(text));
}

// Unlike ort and fft, this takes only a name and adds the fixed prefix itself: "Identity" gives
// "Missing output tensor: Identity".
Error Error::missing_output(std::string name) {
    return Error(Kind::MissingOutput, "Missing output tensor: " + name);
}

}  // namespace zelvar::aec
