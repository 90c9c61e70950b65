# Costs of the Linux readings and of the uevent parser.
add_executable(sysfs_bench ${CMAKE_CURRENT_LIST_DIR}/SysfsBench.cpp)
target_link_libraries(sysfs_bench PRIVATE orvale_sysfs benchmark::benchmark_main)
target_include_directories(sysfs_bench PRIVATE ${PROJECT_SOURCE_DIR}/Tests/support)
