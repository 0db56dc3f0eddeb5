# The monitoring files in contrib/: the alert rules checked and unit-tested
# with Prometheus's promtool, and the rules and the Grafana dashboard run
# against a node's real /metrics by Prometheus itself, in a private network
# namespace. Debian's python3: python3-prometheus-client and python3-yaml
# install there.
add_test(NAME interop.alert_rules_check
  COMMAND promtool check rules ${PROJECT_SOURCE_DIR}/contrib/prometheus/alerts.yml)
add_test(NAME interop.alert_rules_test
  COMMAND promtool test rules alerts_test.yml
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(interop.alert_rules_check interop.alert_rules_test PROPERTIES LABELS interop TIMEOUT 60)
if(TARGET tallyrigd)
  add_test(NAME interop.monitoring
    COMMAND unshare -n sh -c "ip link set lo up && exec /usr/bin/python3 monitoring_check.py $<TARGET_FILE:tallyrigd> ${PROJECT_SOURCE_DIR}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(interop.monitoring PROPERTIES LABELS interop TIMEOUT 180)
endif()
