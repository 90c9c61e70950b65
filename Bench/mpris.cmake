# Side by side on one private session bus and one mpv: the bridge with the
# MPRIS framework, playerctl --follow, and a one-thread sd-bus follower of our
# own as the floor. The tests' harness is needed; so are the programs that
# scripts/install-deps.sh installs.
if(NOT TARGET mpris_harness OR NOT TARGET bridge_flavour_mpris)
  message(FATAL_ERROR "Bench/mpris.cmake: the MPRIS benchmark needs the tests' harness; "
                      "configure with ORVALE_TESTS=ON (the release preset does)")
endif()
foreach(program dbus-daemon mpv playerctl)
  string(MAKE_C_IDENTIFIER "ORVALE_PROGRAM_${program}" variable)
  find_program(${variable} ${program})
  if(NOT ${variable})
    message(FATAL_ERROR "Bench/mpris.cmake: ${program} is missing; run scripts/install-deps.sh")
  endif()
endforeach()
if(NOT EXISTS /usr/lib/mpv-mpris/mpris.so)
  message(FATAL_ERROR "Bench/mpris.cmake: mpv-mpris is missing; run scripts/install-deps.sh")
endif()

add_executable(mpris_floor_follower ${CMAKE_CURRENT_LIST_DIR}/MprisFloorFollower.cpp)
target_link_libraries(mpris_floor_follower PRIVATE orvale_dbus)  # for sd-bus

add_executable(mpris_side_by_side ${CMAKE_CURRENT_LIST_DIR}/MprisSideBySide.cpp)
target_link_libraries(mpris_side_by_side PRIVATE mpris_harness Threads::Threads)
target_compile_definitions(mpris_side_by_side PRIVATE
  ORVALE_BRIDGE_HOST="$<TARGET_FILE:OrvaleMediaRemoteHost>"
  ORVALE_BRIDGE_MPRIS="$<TARGET_FILE:bridge_flavour_mpris>"
  ORVALE_FLOOR_FOLLOWER="$<TARGET_FILE:mpris_floor_follower>")
add_dependencies(mpris_side_by_side OrvaleMediaRemoteHost bridge_flavour_mpris
                 mpris_floor_follower)
