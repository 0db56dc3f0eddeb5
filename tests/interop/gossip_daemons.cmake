# Two tallyrigd processes (the second bootstrapping from the first) with
# js-libp2p GossipSub peers attached: a token published by js reaches both
# daemons and the far js peer, each daemon stores the other's blocks, and a
# BLOCK_ANNOUNCE relayed to js recomputes. Private network namespace,
# loopback only.
if(TARGET tallyrigd)
  add_test(NAME interop.gossip_daemons
    COMMAND unshare -n sh -c "ip link set lo up && exec node --import ./polyfill.mjs gossip_daemons.mjs $<TARGET_FILE:tallyrigd>"
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(interop.gossip_daemons PROPERTIES LABELS "interop;process" TIMEOUT 120)
endif()
