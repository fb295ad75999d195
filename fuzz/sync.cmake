# Parsers of untrusted peer data: alias comments and the peers' JSON answers.
ozn_fuzzer(comment_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/comment_fuzz.cpp LIBS ozn_sync)
ozn_fuzzer(peerjson_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/peerjson_fuzz.cpp LIBS ozn_sync)
