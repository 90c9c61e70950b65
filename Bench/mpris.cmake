# Side by side on one private session bus and one mpv: the bridge with the
# MPRIS framework against playerctl --follow (needs the tests' harness).
if(TARGET mpris_harness AND TARGET bridge_flavour_mpris)
  add_executable(mpris_side_by_side ${CMAKE_CURRENT_LIST_DIR}/MprisSideBySide.cpp)
  target_link_libraries(mpris_side_by_side PRIVATE mpris_harness Threads::Threads)
  target_compile_definitions(mpris_side_by_side PRIVATE
    ORVALE_BRIDGE_HOST="$<TARGET_FILE:OrvaleMediaRemoteHost>"
    ORVALE_BRIDGE_MPRIS="$<TARGET_FILE:bridge_flavour_mpris>")
  add_dependencies(mpris_side_by_side OrvaleMediaRemoteHost bridge_flavour_mpris)
endif()
