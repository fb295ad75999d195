# Running it as operators do: the command line, signals and an orderly stop, listen addresses,
# listener state, priorities under journald, the one table of settings and the documents that
# list it, the unit, and the alert rules.
ozn_test(startup_settings_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/startup_settings_test.cpp
  LIBS ozn_settings)
ozn_test(commandline_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/commandline_test.cpp
  LIBS ozn_main)
target_compile_definitions(commandline_test PRIVATE OZN_TEST_VERSION="${PROJECT_VERSION}")
ozn_test(drain_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/drain_test.cpp
  LIBS ozn_net ozn_http ozn_api ozn_dnsservice)
ozn_test(serving_figures_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/serving_figures_test.cpp
  LIBS ozn_counters ozn_metrics)
ozn_test(sync_request_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/sync_request_test.cpp
  LIBS ozn_sync)
ozn_test(journal_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/journal_test.cpp LIBS zolt)
ozn_test(service_status_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/service_status_test.cpp
  LIBS ozn_notify)
add_test(NAME signals_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/signals_test.sh
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(signals_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)
add_test(NAME flags_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/flags_test.sh
  $<TARGET_FILE:ozn> ${PROJECT_VERSION})
set_tests_properties(flags_e2e PROPERTIES TIMEOUT 120)
add_test(NAME listen_addresses_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/listen_addresses_test.sh
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(listen_addresses_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
add_test(NAME listener_state_e2e COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/listener_state_test.py
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(listener_state_e2e PROPERTIES TIMEOUT 180)
add_test(NAME journal_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/journal_test.sh
  $<TARGET_FILE:ozn>)
set_tests_properties(journal_e2e PROPERTIES TIMEOUT 120)
add_test(NAME metrics_figures_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/metrics_figures_test.sh
  $<TARGET_FILE:ozn> $<TARGET_FILE:ozn-demopeer> ${PROJECT_SOURCE_DIR}/tools/demo-names.json)
set_tests_properties(metrics_figures_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
add_test(NAME settings_docs_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/settings_docs_test.sh
  $<TARGET_FILE:ozn> ${PROJECT_SOURCE_DIR})
set_tests_properties(settings_docs_e2e PROPERTIES TIMEOUT 60)
add_test(NAME unit_verify_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/unit_verify_test.sh
  ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
set_tests_properties(unit_verify_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
