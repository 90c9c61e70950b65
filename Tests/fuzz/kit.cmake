orvale_fuzz(fuzz_sleep_disabled SOURCES ${CMAKE_CURRENT_LIST_DIR}/SleepDisabledFuzz.cpp LIBS PowerHelperKit)
orvale_fuzz(fuzz_status_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/StatusDecodeFuzz.cpp LIBS PowerHelperKit)
