# Running it as operators do: the command line, signals and an orderly stop, listen addresses,
# listener state, priorities under journald, the one table of settings and the documents that
# list it, the unit, and the alert rules.
ozn_test(startup_settings_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/startup_settings_test.cpp
  LIBS ozn_settings)
ozn_test(journal_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/journal_test.cpp LIBS zolt)
ozn_test(drain_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/drain_test.cpp
  LIBS ozn_net ozn_http ozn_api ozn_dnsservice)
ozn_test(serving_figures_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/serving_figures_test.cpp
  LIBS ozn_counters ozn_metrics)
ozn_test(sync_request_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/sync_request_test.cpp
  LIBS ozn_sync)
ozn_test(service_status_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/service_status_test.cpp
  LIBS ozn_notify)
