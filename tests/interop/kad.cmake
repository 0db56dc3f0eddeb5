# The Kademlia DHT and mDNS against js-libp2p (@libp2p/kad-dht, @libp2p/mdns):
# each side finds the other as a provider of the rendezvous key, learns it in
# its routing table, and discovers it by mDNS. Runs in a private network
# namespace whose loopback carries multicast.
if(TARGET tallyrig_p2p)
  add_executable(interop_kad_peer ${CMAKE_CURRENT_LIST_DIR}/kad_peer.cpp)
  target_link_libraries(interop_kad_peer PRIVATE tallyrig_p2p)
  target_compile_options(interop_kad_peer PRIVATE -Wno-mismatched-new-delete)
  add_test(NAME interop.kad_mdns
    COMMAND unshare -n sh -c "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && exec node --import ./polyfill.mjs kad_mdns_interop.mjs $<TARGET_FILE:interop_kad_peer>"
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(interop.kad_mdns PROPERTIES LABELS interop TIMEOUT 180)
  # The same across two namespaces joined by a veth pair.
  add_test(NAME interop.kad_mdns_veth
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/kad_mdns_veth.sh $<TARGET_FILE:interop_kad_peer>)
  set_tests_properties(interop.kad_mdns_veth PROPERTIES LABELS interop TIMEOUT 180)
endif()
