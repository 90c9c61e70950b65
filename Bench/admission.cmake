# Cost of admitting one peer: reading an executable's signature, and the
# whole examination of a connected peer.
add_executable(admission_bench ${CMAKE_CURRENT_LIST_DIR}/AdmissionBench.cpp)
target_link_libraries(admission_bench PRIVATE orvale_signing orvale_fd benchmark::benchmark_main)
target_include_directories(admission_bench PRIVATE ${PROJECT_SOURCE_DIR}/Tests/support)
orvale_sign(admission_bench)
