# The HTTP API's OpenAPI description (src/server/openapi.json): linted by an
# independent OpenAPI linter, and every route's answer on running nodes
# validated against it (ajv), in private network namespaces.
add_test(NAME interop.openapi_lint
  COMMAND unshare -n env REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
          node node_modules/@redocly/cli/bin/cli.js lint --config redocly.yaml ${PROJECT_SOURCE_DIR}/src/server/openapi.json
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(interop.openapi_lint PROPERTIES LABELS interop TIMEOUT 120)
if(TARGET tallyrigd)
  add_test(NAME interop.openapi_answers
    COMMAND unshare -n sh -c "ip link set lo up && exec node openapi_interop.mjs $<TARGET_FILE:tallyrigd> $<TARGET_FILE:interop_dashboard_seed>"
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(interop.openapi_answers PROPERTIES LABELS interop TIMEOUT 180)
endif()
