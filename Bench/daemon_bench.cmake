# Round trips to the daemon over its socket, start-up to ready, idle memory.
# A flavour whose paths point into the build tree; the power tool is a
# script the benchmark writes there.
set(daemon_bench_dir ${CMAKE_CURRENT_BINARY_DIR}/daemon_bench_run)
orvale_power_helper_flavour(OrvalePowerHelper-bench
  MARKER_PATH ${daemon_bench_dir}/state/PowerHelper.marker
  PMSET_PATH ${daemon_bench_dir}/pmset
  SOCKET_DIR ${daemon_bench_dir}/run
  SYSFS_ROOT ${daemon_bench_dir}/root)

add_executable(daemon_bench ${CMAKE_CURRENT_LIST_DIR}/daemon_bench.cpp)
target_include_directories(daemon_bench PRIVATE ${PROJECT_SOURCE_DIR}/Tests/support)
target_link_libraries(daemon_bench PRIVATE orvale_power_client benchmark::benchmark)
target_compile_definitions(daemon_bench PRIVATE
  "BENCH_DIR=\"${daemon_bench_dir}\""
  "BENCH_DAEMON=\"$<TARGET_FILE:OrvalePowerHelper-bench>\"")
add_dependencies(daemon_bench OrvalePowerHelper-bench)
orvale_sign(daemon_bench)

# The one-shot command-line client against the benchmark's daemon, for
# whole-process timings (hyperfine 'orvale-power-bench status').
orvale_power_client_flavour(orvale-power-bench SOCKET_DIR ${daemon_bench_dir}/run)

# Crash-to-recovery and the flood figures, under the socket server.
add_executable(recovery_flood_bench ${CMAKE_CURRENT_LIST_DIR}/RecoveryFloodBench.cpp)
target_link_libraries(recovery_flood_bench PRIVATE orvale_power_client)
target_compile_definitions(recovery_flood_bench PRIVATE
  "BENCH_DIR=\"${daemon_bench_dir}\""
  "BENCH_MARKER=\"${daemon_bench_dir}/state/PowerHelper.marker\""
  "BENCH_DAEMON=\"$<TARGET_FILE:OrvalePowerHelper-bench>\""
  "BENCH_SERVER=\"$<TARGET_FILE:orvale-power-helper-socket>\"")
add_dependencies(recovery_flood_bench OrvalePowerHelper-bench orvale-power-helper-socket)
orvale_sign(recovery_flood_bench)
