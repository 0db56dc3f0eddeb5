# The libp2p wire stack against js-libp2p: both directions of dialling,
# Noise with the right peer IDs, identify, ping and 100 concurrent 1 MiB
# echo streams. Runs in a private network namespace on loopback.
if(TARGET tallyrig_p2p)
  add_executable(interop_p2p_peer ${CMAKE_CURRENT_LIST_DIR}/p2p_peer.cpp)
  target_link_libraries(interop_p2p_peer PRIVATE tallyrig_p2p)
  target_compile_options(interop_p2p_peer PRIVATE -Wno-mismatched-new-delete)
  add_test(NAME interop.p2p
    COMMAND unshare -n sh -c "ip link set lo up && exec node --import ./polyfill.mjs p2p_interop.mjs $<TARGET_FILE:interop_p2p_peer>"
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(interop.p2p PROPERTIES LABELS interop TIMEOUT 180)
endif()
