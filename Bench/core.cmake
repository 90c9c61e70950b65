# Costs of the daemon core's work on the main queue, over fake ports.
add_executable(core_bench ${CMAKE_CURRENT_LIST_DIR}/CoreBench.cpp)
target_include_directories(core_bench PRIVATE ${PROJECT_SOURCE_DIR}/Tests/support)
target_link_libraries(core_bench PRIVATE PowerHelperCore benchmark::benchmark_main)
