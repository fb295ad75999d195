# The HTTP query API: JSON writer, query strings, the pure router and the live server.
ozn_test(json_write_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/json_write_test.cpp LIBS ozn_json)
ozn_test(querystring_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/querystring_test.cpp
  LIBS ozn_api)
ozn_test(http_api_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/http_api_test.cpp
  LIBS ozn_api)
ozn_test(heldmemory_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/heldmemory_test.cpp
  LIBS ozn_api)
ozn_test(http_server_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/http_server_test.cpp
  LIBS ozn_api)
add_test(NAME http_binary_e2e
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/http_binary_test.sh $<TARGET_FILE:ozn>)
set_tests_properties(http_binary_e2e PROPERTIES TIMEOUT 120)
if(OZN_SANITIZE MATCHES "undefined")
  target_compile_definitions(http_server_test PRIVATE OZN_TEST_UBSAN=1)
endif()
ozn_test(names_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/names_test.cpp LIBS ozn_api)
