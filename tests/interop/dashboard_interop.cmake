# The dashboard in Debian's headless chromium (playwright-core) against a
# running node with a seeded database, in a private network namespace. The
# screenshot is kept in the build tree.
if(TARGET tallyrigd)
  add_executable(interop_dashboard_seed ${CMAKE_CURRENT_LIST_DIR}/dashboard_seed.cpp)
  target_link_libraries(interop_dashboard_seed PRIVATE tallyrig_db)
  add_test(NAME interop.dashboard
    COMMAND unshare -n sh -c "ip link set lo up && exec node --import ./polyfill.mjs dashboard_interop.mjs $<TARGET_FILE:tallyrigd> $<TARGET_FILE:interop_dashboard_seed> ${CMAKE_BINARY_DIR}/interop-artifacts/dashboard.png"
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(interop.dashboard PROPERTIES LABELS interop TIMEOUT 180)
  # The history charts against a node that samples every 300 ms.
  add_test(NAME interop.dashboard_history
    COMMAND unshare -n sh -c "ip link set lo up && exec node --import ./polyfill.mjs dashboard_history.mjs $<TARGET_FILE:tallyrigd> $<TARGET_FILE:interop_dashboard_seed> ${CMAKE_BINARY_DIR}/interop-artifacts/dashboard-history.png"
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(interop.dashboard_history PROPERTIES LABELS interop TIMEOUT 180)
endif()
