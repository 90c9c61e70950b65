add_executable(kit_bench ${CMAKE_CURRENT_LIST_DIR}/KitBench.cpp)
target_link_libraries(kit_bench PRIVATE PowerHelperKit benchmark::benchmark_main)
