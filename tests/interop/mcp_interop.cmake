# The MCP tool server against the official MCP TypeScript SDK client, which
# spawns `tallyrigd -mcp` in a private network namespace.
if(TARGET tallyrigd)
  add_test(NAME interop.mcp
    COMMAND unshare -n sh -c "ip link set lo up && exec node --import ./polyfill.mjs mcp_interop.mjs $<TARGET_FILE:tallyrigd>"
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(interop.mcp PROPERTIES LABELS interop TIMEOUT 120)
endif()
