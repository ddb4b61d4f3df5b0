# Writes a C++ source that defines zelvar::aec::embedded_models() over the bytes of two ONNX
# files. Run as: cmake -DMASK=<file> -DTIME_DOMAIN=<file> -DOUTPUT=<file.cpp> -P embed_models.cmake
foreach(var MASK TIME_DOMAIN OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_models.cmake needs -D${var}=...")
  endif()
endforeach()

function(bytes_as_array file out_var)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    message(FATAL_ERROR "model file ${file} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  # Break the initializer into lines of 16 bytes.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " body "${body}")
  set(${out_var} "${body}" PARENT_SCOPE)
endfunction()

bytes_as_array("${MASK}" mask_bytes)
bytes_as_array("${TIME_DOMAIN}" time_domain_bytes)

set(content "// Generated at build time from the ONNX model files; do not edit.
#include \"zelvar/aec/models.h\"

namespace {
alignas(16) const unsigned char kMaskModel[] = {
    ${mask_bytes}
};
alignas(16) const unsigned char kTimeDomainModel[] = {
    ${time_domain_bytes}
};
}  // namespace

namespace zelvar::aec {
ModelBytes embedded_models() { return ModelBytes{kMaskModel, kTimeDomainModel}; }
}  // namespace zelvar::aec
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
