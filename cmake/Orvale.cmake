# Shared helpers for targets.

# Generated header with the build settings shared by every flavour.
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvale_config.h.in
               ${PROJECT_BINARY_DIR}/generated/orvale_config.h @ONLY)
add_library(orvale_config INTERFACE)
target_include_directories(orvale_config INTERFACE ${PROJECT_BINARY_DIR}/generated)

# The bridge and the MPRIS framework live in other processes, whose memory
# they cost: wherever the build optimizes, their code, with the event loop and
# the D-Bus layer they share with the daemon, is built for size.
function(orvale_optimize_for_size)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Os>)
  endforeach()
endfunction()
