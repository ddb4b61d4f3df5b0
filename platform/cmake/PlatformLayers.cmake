# zelvar_check_platform_layers(dir): every platform source belongs to a layer, and each layer's
# sources and headers include only headers of the layers it links (see platform/CMakeLists.txt).
# The check runs when the build starts and again whenever a platform source or header changes.
function(zelvar_check_platform_layers dir)
  get_property(_layers GLOBAL PROPERTY ZELVAR_PLATFORM_LAYERS)
  set(_table "set(ZELVAR_PLATFORM_LAYERS \"${_layers}\")\n")
  set(_claimed)
  foreach(_layer IN LISTS _layers)
    get_property(_reach GLOBAL PROPERTY ZELVAR_PLATFORM_REACH_${_layer})
    get_property(_headers GLOBAL PROPERTY ZELVAR_PLATFORM_HEADERS_${_layer})
    get_property(_sources GLOBAL PROPERTY ZELVAR_PLATFORM_SOURCES_${_layer})
    string(APPEND _table "set(ZELVAR_PLATFORM_REACH_${_layer} \"${_reach}\")\n")
    string(APPEND _table "set(ZELVAR_PLATFORM_HEADERS_${_layer} \"${_headers}\")\n")
    string(APPEND _table "set(ZELVAR_PLATFORM_SOURCES_${_layer} \"${_sources}\")\n")
    list(APPEND _claimed ${_sources})
  endforeach()

  file(GLOB_RECURSE _all_sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  set(_unclaimed ${_all_sources})
  if(_claimed)
    list(REMOVE_ITEM _unclaimed ${_claimed})
  endif()
  if(_unclaimed)
    message(FATAL_ERROR "platform sources in no layer (add them to one in platform/CMakeLists.txt):"
      " ${_unclaimed}")
  endif()

  set(_table_file ${CMAKE_CURRENT_BINARY_DIR}/platform_layers.cmake)
  file(WRITE ${_table_file} "${_table}")
  set(_script ${dir}/cmake/check_layers.cmake)
  # Once now, so a configure shows a broken arrow at once.
  execute_process(COMMAND ${CMAKE_COMMAND} -DTABLE=${_table_file} -DROOT=${dir} -P ${_script}
    RESULT_VARIABLE _result ERROR_VARIABLE _error)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${_error}")
  endif()

  file(GLOB_RECURSE _all_headers CONFIGURE_DEPENDS ${dir}/include/*.h ${dir}/src/*.h)
  set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/platform_layers.checked)
  add_custom_command(OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DTABLE=${_table_file} -DROOT=${dir} -P ${_script}
    COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
    DEPENDS ${_script} ${_table_file} ${_all_sources} ${_all_headers}
    COMMENT "Checking the platform layers' includes"
    VERBATIM)
  add_custom_target(platform_layer_check DEPENDS ${_stamp})
  foreach(_layer IN LISTS _layers)
    add_dependencies(zelvar_platform_${_layer} platform_layer_check)
  endforeach()
endfunction()
