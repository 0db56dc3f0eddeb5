# The native mint transaction, checked by the BSV TypeScript SDK: parsing,
# transaction ID, every input's script run by the SDK's interpreter.
if(TARGET tallyrig_mining)
  add_executable(interop_bsv_mint_gen ${CMAKE_CURRENT_LIST_DIR}/bsv_mint_gen.cpp)
  target_link_libraries(interop_bsv_mint_gen PRIVATE tallyrig_mining nlohmann_json::nlohmann_json)
  add_test(NAME interop.bsv_mint
    COMMAND node --import ./polyfill.mjs bsv_mint_verify.mjs $<TARGET_FILE:interop_bsv_mint_gen>
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(interop.bsv_mint PROPERTIES LABELS interop TIMEOUT 120)
endif()
