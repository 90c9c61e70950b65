orvale_fuzz(fuzz_sysfs_uevent SOURCES ${CMAKE_CURRENT_LIST_DIR}/SysfsUeventFuzz.cpp LIBS orvale_sysfs)
