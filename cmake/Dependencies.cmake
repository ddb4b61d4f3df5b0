# Every dependency is installed by scripts/setup.sh: Debian packages, plus ONNX Runtime and the
# Node-API headers unpacked into .deps/ from the npm registry.
set(ZELVAR_DEPS_DIR ${CMAKE_SOURCE_DIR}/.deps CACHE PATH "Dependencies unpacked by scripts/setup.sh")

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL REQUIRED)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)

if(NOT ZELVAR_TSAN_SUBSET)
  find_package(CURL REQUIRED)
  find_package(kissfft CONFIG REQUIRED COMPONENTS SHARED float)
  find_package(benchmark QUIET)
  pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
  pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)

  # ONNX Runtime (shared library with SONAME libonnxruntime.so.1).
  set(_ort ${ZELVAR_DEPS_DIR}/onnxruntime)
  if(NOT EXISTS ${_ort}/lib/libonnxruntime.so.1)
    message(FATAL_ERROR "ONNX Runtime not found in ${_ort}: run scripts/setup.sh")
  endif()
  add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION ${_ort}/lib/libonnxruntime.so.1
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES ${_ort}/include)

  # Node-API headers for the addon.
  set(_node ${ZELVAR_DEPS_DIR}/node/node_modules)
  if(NOT EXISTS ${_node}/node-api-headers/include/node_api.h)
    message(FATAL_ERROR "Node-API headers not found in ${_node}: run scripts/setup.sh")
  endif()
  add_library(zelvar_node_api INTERFACE)
  target_include_directories(zelvar_node_api SYSTEM INTERFACE
    ${_node}/node-api-headers/include ${_node}/node-addon-api)
  find_program(NODE_EXECUTABLE node REQUIRED)
endif()

# Build tree binaries find the unpacked shared libraries through their rpath.
set(CMAKE_BUILD_RPATH_USE_ORIGIN OFF)
