ozn_test(zolt_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/zolt_test.cpp LIBS zolt)
ozn_test(settings_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/settings_test.cpp LIBS ozn_cache ozn_settings ozn_counters)
ozn_test(netlisten_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/netlisten_test.cpp LIBS ozn_net)
add_test(NAME startup_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/startup_test.sh $<TARGET_FILE:ozn>)
