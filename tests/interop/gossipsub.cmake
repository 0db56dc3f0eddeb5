# GossipSub against js-libp2p with @chainsafe/libp2p-gossipsub: messages both
# ways, meshes, a relay chain js -> ours -> js and back, IDONTWANT-sized
# messages, floodsub peers, forged signatures and garbage frames. Runs in a
# private network namespace on loopback.
if(TARGET tallyrig_p2p)
  add_executable(interop_gossipsub_peer ${CMAKE_CURRENT_LIST_DIR}/gossipsub_peer.cpp)
  target_link_libraries(interop_gossipsub_peer PRIVATE tallyrig_p2p)
  target_compile_options(interop_gossipsub_peer PRIVATE -Wno-mismatched-new-delete)
  add_test(NAME interop.gossipsub
    COMMAND unshare -n sh -c "ip link set lo up && exec node --import ./polyfill.mjs gossipsub_interop.mjs $<TARGET_FILE:interop_gossipsub_peer>"
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(interop.gossipsub PROPERTIES LABELS interop TIMEOUT 240)
endif()
