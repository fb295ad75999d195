ozn_fuzzer(http_query_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/http_query_fuzz.cpp LIBS ozn_api)
