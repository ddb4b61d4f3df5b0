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
  # The addon is built for Node-API 8; its tests use node:test with `t.after`, which Node.js
  # has from 18.13 on (Debian 12 ships 18.19). Refuse an older runtime here rather than in a test.
  set(ZELVAR_NODE_API_VERSION 8)
  set(_node_minimum 18.13.0)
  execute_process(COMMAND ${NODE_EXECUTABLE} -p "process.versions.node + ' ' + process.versions.napi"
    OUTPUT_VARIABLE _node_versions OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _node_result)
  separate_arguments(_node_versions)
  list(LENGTH _node_versions _node_fields)
  if(NOT _node_result EQUAL 0 OR NOT _node_fields EQUAL 2)
    message(FATAL_ERROR "cannot run ${NODE_EXECUTABLE} to read its version")
  endif()
  list(GET _node_versions 0 _node_version)
  list(GET _node_versions 1 _node_napi)
  if(_node_version VERSION_LESS _node_minimum OR _node_napi LESS ZELVAR_NODE_API_VERSION)
    message(FATAL_ERROR "Node.js ${_node_version} (Node-API ${_node_napi}) at ${NODE_EXECUTABLE} is too old: "
      "the addon and its tests need Node.js ${_node_minimum} or later with Node-API ${ZELVAR_NODE_API_VERSION}")
  endif()
endif()

# Build tree binaries find the unpacked shared libraries through their rpath.
set(CMAKE_BUILD_RPATH_USE_ORIGIN OFF)
