# The bridge's benchmarks: record cost in process; start-up and peak memory
# through the host program (needs the test flavours, so only with tests on).
add_executable(bridge_record_bench ${CMAKE_CURRENT_LIST_DIR}/BridgeRecordBench.cpp)
target_link_libraries(bridge_record_bench PRIVATE MediaRemoteLinux MediaRemoteBridgeCore
                      benchmark::benchmark_main)
if(TARGET bridge_process)
  add_executable(bridge_process_bench ${CMAKE_CURRENT_LIST_DIR}/BridgeProcessBench.cpp)
  target_link_libraries(bridge_process_bench PRIVATE bridge_process benchmark::benchmark_main)
endif()
