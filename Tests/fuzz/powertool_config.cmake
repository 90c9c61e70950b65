orvale_fuzz(fuzz_powertool_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/PowerToolConfigFuzz.cpp LIBS orvale_powertool)
