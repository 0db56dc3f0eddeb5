# Mint claims proved against the node's own headers: the BSV TypeScript SDK
# builds the merkle paths, a fake ARC serves them and a fake Block Headers
# Service the matching header, and the real node reports each claim. In a
# private network namespace.
if(TARGET tallyrigd)
  add_executable(interop_claims_seed ${CMAKE_CURRENT_LIST_DIR}/claims_seed.cpp)
  target_link_libraries(interop_claims_seed PRIVATE tallyrig_db fmt::fmt)
  add_test(NAME interop.claims
    COMMAND unshare -n sh -c "ip link set lo up && exec node --import ./polyfill.mjs claims_interop.mjs $<TARGET_FILE:tallyrigd> $<TARGET_FILE:interop_claims_seed>"
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(interop.claims PROPERTIES LABELS interop TIMEOUT 120)
endif()

# A mining node's own claims, from the mined block to confirmed: fake ARC,
# WhatsOnChain (at its real name, in a private mount and network namespace
# made by the script) and header service; about a minute and a half, most of
# it the tracker's first wait.
if(TARGET tallyrigd)
  add_test(NAME interop.claims_mining
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/claims_mining.sh $<TARGET_FILE:tallyrigd>
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(interop.claims_mining PROPERTIES LABELS "interop;process" TIMEOUT 240)
endif()
