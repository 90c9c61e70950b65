orvale_fuzz(fuzz_reason_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReasonTextFuzz.cpp
            LIBS PowerHelperCore PkgConfig::UTF8PROC)
