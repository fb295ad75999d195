# DNS as resolvers and testers expect it: letter case, EDNS(0), NSID, cookies, apex name servers.
ozn_test(letter_case_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/letter_case_test.cpp
  LIBS ozn_dnsservice)
ozn_test(edns_answer_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/edns_answer_test.cpp
  LIBS ozn_dnsservice)
ozn_test(standards_settings_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/standards_settings_test.cpp
  LIBS ozn_dnsservice)
add_test(NAME standards_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/standards_test.sh
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(standards_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
add_test(NAME standards_resolvers_e2e
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/standards_resolvers_test.sh
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(standards_resolvers_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
# Port 53 in a network namespace of its own: root only, else skipped with the reason.
add_test(NAME zonemaster_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/zonemaster_test.sh
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(zonemaster_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
ozn_test(edns_listener_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/edns_listener_test.cpp
  LIBS ozn_dnsservice)
ozn_test(standards_metrics_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/standards_metrics_test.cpp
  LIBS ozn_metrics)
