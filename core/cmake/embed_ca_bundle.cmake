# cmake -DINPUT=<pem bundle> -DOUTPUT=<cpp file> -P embed_ca_bundle.cmake
# Writes a C++ source that holds the bundle's bytes.
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _hex_len)
math(EXPR _size "${_hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace zelvar::core {\n"
  "extern const unsigned char kRootCertificates[] = {\n${_bytes}\n};\n"
  "extern const std::size_t kRootCertificatesSize = ${_size};\n"
  "}  // namespace zelvar::core\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
