# Real resolvers in front of the built server.
add_test(NAME resolvers_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/resolvers_test.sh
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(resolvers_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
