# Name discovery and synchronisation: unit tables, local-peer integration, the real HSD node.
ozn_test(jsonread_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/jsonread_test.cpp LIBS ozn_sync)
ozn_test(discovery_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/discovery_test.cpp LIBS ozn_sync)
ozn_test(hsd_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/hsd_test.cpp LIBS ozn_sync)
target_compile_definitions(hsd_test PRIVATE
  OZN_HSD_EXAMPLES="${CMAKE_CURRENT_SOURCE_DIR}/unit/hsd_examples")
ozn_test(peerdecode_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/peerdecode_test.cpp LIBS ozn_sync)
target_compile_definitions(peerdecode_test PRIVATE
  OZN_HSD_EXAMPLES="${CMAKE_CURRENT_SOURCE_DIR}/unit/hsd_examples")
ozn_test(sync_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/sync_test.cpp LIBS ozn_sync)
ozn_test(httpclient_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/httpclient_test.cpp LIBS ozn_sync)
ozn_test(peer_integration_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/integration/peer_integration_test.cpp
  LIBS ozn_sync ozn_fakepeer)

# The real node comes from the shared fixture (installed from npm on first use).
cmake_path(ABSOLUTE_PATH PROJECT_SOURCE_DIR NORMALIZE OUTPUT_VARIABLE _ozn_src)
cmake_path(GET _ozn_src PARENT_PATH _ozn_parent)
set(OZN_HSD_FIXTURE "${_ozn_parent}/shared/fixtures/hsd" CACHE PATH
    "Folder of the HSD node fixture scripts")
add_test(NAME hsd_fixture_e2e
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/hsd_fixture_test.sh $<TARGET_FILE:ozn>
          ${OZN_HSD_FIXTURE})
set_tests_properties(hsd_fixture_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
