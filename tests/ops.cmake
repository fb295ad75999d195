# Operating it: real resolvers in front of the built server, reports to the service manager.
add_test(NAME resolvers_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/resolvers_test.sh
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(resolvers_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

ozn_test(notify_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/notify_test.cpp LIBS ozn_notify)
add_test(NAME notify_e2e COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/notify_test.py
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(notify_e2e PROPERTIES TIMEOUT 240)

# The Debian package: one Release build of its own, so only in the plain build (the sanitizer
# builds would build the same package again).
if(NOT OZN_SANITIZE)
  add_test(NAME package_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/package_test.sh
    ${PROJECT_SOURCE_DIR} $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json
    ${CMAKE_CURRENT_BINARY_DIR}/package-e2e)
  # Alone: its compile would otherwise crowd the timing-bound end-to-end tests.
  set_tests_properties(package_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 RUN_SERIAL TRUE)
endif()

# The metrics listener of the built binary, and Debian's Prometheus scraping it with contrib's
# job and alert rules.
add_test(NAME metrics_binary_e2e
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/metrics_binary_test.sh $<TARGET_FILE:ozn>)
set_tests_properties(metrics_binary_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
add_test(NAME prometheus_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/prometheus_test.sh
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(prometheus_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
