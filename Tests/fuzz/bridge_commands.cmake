orvale_fuzz(fuzz_bridge_commands SOURCES ${CMAKE_CURRENT_LIST_DIR}/BridgeCommandsFuzz.cpp
            LIBS MediaRemoteBridgeCore)
