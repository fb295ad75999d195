# Running it as operators do: the command line, signals and an orderly stop, listen addresses,
# listener state, priorities under journald, the one table of settings and the documents that
# list it, the unit, and the alert rules.
ozn_test(startup_settings_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/startup_settings_test.cpp
  LIBS ozn_settings)
ozn_test(journal_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/journal_test.cpp LIBS zolt)
