# AutoNAT against js-libp2p (@libp2p/autonat): each side's service dials the
# other back. Two namespaces joined by a veth pair, made by the script.
if(TARGET tallyrig_p2p)
  add_executable(interop_autonat_peer ${CMAKE_CURRENT_LIST_DIR}/autonat_peer.cpp)
  target_link_libraries(interop_autonat_peer PRIVATE tallyrig_p2p)
  target_compile_options(interop_autonat_peer PRIVATE -Wno-mismatched-new-delete)
  add_test(NAME interop.autonat
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/autonat_veth.sh $<TARGET_FILE:interop_autonat_peer>)
  set_tests_properties(interop.autonat PROPERTIES LABELS interop TIMEOUT 120)
endif()
