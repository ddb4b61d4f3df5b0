# zelvar_precompile_headers(target header...): precompiles, for the target's own files, the
# headers they spend most of their compile time reading (target_precompile_headers, PRIVATE).
# ccache runs the compiler every time for a compile that makes or uses a precompiled header
# unless its sloppiness allows it; when the build compiles through ccache, the target's compiles
# get that sloppiness (it overrides a CCACHE_SLOPPINESS of the environment for these compiles).
function(zelvar_precompile_headers target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()
