# Operating it: real resolvers in front of the built server, reports to the service manager.
add_test(NAME resolvers_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/resolvers_test.sh
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(resolvers_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

ozn_test(notify_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/notify_test.cpp LIBS ozn_notify)
add_test(NAME notify_e2e COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/notify_test.py
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(notify_e2e PROPERTIES TIMEOUT 240)
