orvale_fuzz(fuzz_ipc_frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/IpcFramesFuzz.cpp LIBS orvale_ipc_wire)
orvale_fuzz(fuzz_signature SOURCES ${CMAKE_CURRENT_LIST_DIR}/SignatureFuzz.cpp LIBS orvale_signing)
