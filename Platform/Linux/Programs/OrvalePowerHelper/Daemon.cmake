# The daemon program. Its paths and identity are compiled in, so other
# flavours (the test suite's, pointing into the build tree) are separate
# executables made with orvale_power_helper_flavour().

# orvale_power_helper_flavour(<name>
#     [MARKER_PATH <path>] [PMSET_PATH <path>] [SOCKET_DIR <dir>]
#     [SYSFS_ROOT <dir>] [SYSTEM_BUS <address>] [IDENTIFIER <id>] [TEAM_ID <team>]
#     [UNSIGNED])
# Unset paths take the build settings. Without PMSET_PATH the daemon turns
# lid sleep off with logind locks of its own, on SYSTEM_BUS; with it, it runs
# the power tool at that path instead (as on macOS: the tests' scripted
# tool). IDENTIFIER defaults to the service name, TEAM_ID to ORVALE_TEAM_ID;
# UNSIGNED embeds no signature at all.
function(orvale_power_helper_flavour name)
  cmake_parse_arguments(F "UNSIGNED"
    "MARKER_PATH;PMSET_PATH;SOCKET_DIR;SYSFS_ROOT;SYSTEM_BUS;IDENTIFIER;TEAM_ID" "" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/main.cpp)
  target_link_libraries(${name} PRIVATE
    PowerHelperCore orvale_eventloop orvale_logging orvale_ipc orvale_signing
    orvale_posix orvale_sysfs orvale_marker orvale_polkit orvale_powertool)
  # Resident memory: the C++ runtime linked in (no libstdc++, libgcc_s or
  # libm mapped), unused sections dropped, no library linked that only
  # start-up needs.
  target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed -Wl,--gc-sections)
  if(NOT DEFINED F_SYSTEM_BUS)
    set(F_SYSTEM_BUS "${ORVALE_SYSTEM_BUS_ADDRESS}")
  endif()
  target_compile_definitions(${name} PRIVATE "ORVALE_SYSTEM_BUS_ADDRESS=\"${F_SYSTEM_BUS}\"")
  if(DEFINED F_PMSET_PATH)
    target_compile_definitions(${name} PRIVATE ORVALE_RUN_POWER_TOOL)
  endif()
  foreach(setting MARKER_PATH PMSET_PATH SOCKET_DIR SYSFS_ROOT)
    if(DEFINED F_${setting})
      target_compile_definitions(${name} PRIVATE "ORVALE_${setting}=\"${F_${setting}}\"")
    endif()
  endforeach()
  if(NOT F_UNSIGNED)
    if(NOT F_IDENTIFIER)
      set(F_IDENTIFIER "${ORVALE_BUNDLE_ID}.PowerHelper")
    endif()
    if(DEFINED F_TEAM_ID OR "TEAM_ID" IN_LIST F_KEYWORDS_MISSING_VALUES)
      orvale_sign(${name} IDENTIFIER ${F_IDENTIFIER} TEAM "${F_TEAM_ID}")
    else()
      orvale_sign(${name} IDENTIFIER ${F_IDENTIFIER})
    endif()
  endif()
endfunction()

orvale_power_helper_flavour(OrvalePowerHelper)
