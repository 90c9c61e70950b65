# One user's release flood and a stalled polkit authority, while another
# user holds: the genuine holder's latencies and the daemon's log lines, side
# by side with a daemon of another tree. Needs the tests' stand-in authority.
include(${CMAKE_CURRENT_LIST_DIR}/polkit_flood_flavour.cmake)
if(NOT TARGET test-polkit-authority)
  message(FATAL_ERROR "Bench/polkit_flood.cmake: the polkit benchmark needs the tests' stand-in "
                      "authority; configure with ORVALE_TESTS=ON (the release preset does)")
endif()
find_program(DBUS_DAEMON dbus-daemon REQUIRED)

add_executable(polkit_flood_bench ${CMAKE_CURRENT_LIST_DIR}/PolkitFloodBench.cpp)
target_include_directories(polkit_flood_bench PRIVATE ${PROJECT_SOURCE_DIR}/Tests/support)
target_link_libraries(polkit_flood_bench PRIVATE orvale_power_client)
target_compile_definitions(polkit_flood_bench PRIVATE
  "BENCH_POLKIT_DIR=\"${polkit_bench_dir}\""
  "BENCH_POLKIT_DAEMON=\"$<TARGET_FILE:OrvalePowerHelper-polkit-bench>\""
  "ORVALE_TEST_AUTHORITY=\"$<TARGET_FILE:test-polkit-authority>\""
  "ORVALE_DBUS_DAEMON=\"${DBUS_DAEMON}\"")
add_dependencies(polkit_flood_bench OrvalePowerHelper-polkit-bench test-polkit-authority)
# The flood and the genuine client are this program, forked: it carries the
# client's identity.
orvale_sign(polkit_flood_bench IDENTIFIER ${ORVALE_BUNDLE_ID} TEAM ${ORVALE_TEAM_ID})
