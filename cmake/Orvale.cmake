# Shared helpers for targets.

# Generated header with the build settings shared by every flavour.
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvale_config.h.in
               ${CMAKE_BINARY_DIR}/generated/orvale_config.h @ONLY)
add_library(orvale_config INTERFACE)
target_include_directories(orvale_config INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Adds every folder below `dir` that has a CMakeLists.txt, in name order.
function(orvale_add_parts dir)
  file(GLOB parts LIST_DIRECTORIES true ${dir}/*)
  list(SORT parts)
  foreach(part ${parts})
    if(EXISTS ${part}/CMakeLists.txt)
      add_subdirectory(${part})
    endif()
  endforeach()
endfunction()
