# Real resolvers in front of the built server.
add_test(NAME resolvers_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/resolvers_test.sh
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(resolvers_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# The metrics listener of the built binary, and Debian's Prometheus scraping it with contrib's
# job and alert rules.
add_test(NAME metrics_binary_e2e
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/metrics_binary_test.sh $<TARGET_FILE:ozn>)
set_tests_properties(metrics_binary_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
add_test(NAME prometheus_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/prometheus_test.sh
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(prometheus_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
