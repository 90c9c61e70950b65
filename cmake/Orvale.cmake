# Shared helpers for targets.

# Generated header with the build settings shared by every flavour.
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvale_config.h.in
               ${PROJECT_BINARY_DIR}/generated/orvale_config.h @ONLY)
add_library(orvale_config INTERFACE)
target_include_directories(orvale_config INTERFACE ${PROJECT_BINARY_DIR}/generated)
