# The HTTP query API: the pure router and handlers, the JSON replies and the Beast server.
add_library(ozn_httpapi STATIC
  ${CMAKE_CURRENT_LIST_DIR}/httpapi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/httpserver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/querystring.cpp)
target_link_libraries(ozn_httpapi PUBLIC ozn_state ozn_json Boost::headers Threads::Threads)
# g++ warns that TSan cannot see the fences inside Asio's handler completion; the warning is
# about the tool, not our code, so it must not fail a -Werror sanitizer build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND OZN_SANITIZE MATCHES "thread")
  target_compile_options(ozn_httpapi PUBLIC -Wno-tsan)
endif()
# Fuzz builds: the code the fuzzer drives must carry coverage instrumentation too.
if(OZN_FUZZ)
  target_compile_options(ozn_httpapi PRIVATE -fsanitize=fuzzer-no-link)
  target_compile_options(ozn_json PRIVATE -fsanitize=fuzzer-no-link)
endif()
