# TLS 1.3 security against js-libp2p with @libp2p/tls as its only encrypter:
# both directions of dialling and GossipSub over the channel. Runs in a
# private network namespace on loopback.
if(TARGET interop_gossipsub_peer)
  add_test(NAME interop.tls
    COMMAND unshare -n sh -c "ip link set lo up && exec node --import ./polyfill.mjs tls_interop.mjs $<TARGET_FILE:interop_gossipsub_peer>"
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(interop.tls PROPERTIES LABELS interop TIMEOUT 120)
endif()
