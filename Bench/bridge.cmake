# The bridge's benchmarks: record cost in process; start-up and peak memory
# through the host program (needs the tests' bridge flavours).
if(NOT TARGET bridge_process)
  message(FATAL_ERROR "Bench/bridge.cmake: the bridge benchmarks need the tests' flavours; "
                      "configure with ORVALE_TESTS=ON (the release preset does)")
endif()
add_executable(bridge_record_bench ${CMAKE_CURRENT_LIST_DIR}/BridgeRecordBench.cpp)
target_link_libraries(bridge_record_bench PRIVATE MediaRemoteLinux MediaRemoteBridgeCore
                      benchmark::benchmark_main)
add_executable(bridge_process_bench ${CMAKE_CURRENT_LIST_DIR}/BridgeProcessBench.cpp)
target_link_libraries(bridge_process_bench PRIVATE bridge_process benchmark::benchmark_main)
