orvale_fuzz(fuzz_mpris_art_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/MprisArtUrlFuzz.cpp
            LIBS MprisMediaRemoteCore)
