# The DNS service: the zone, answering, reverse lookups and the UDP/TCP listeners.
add_library(ozn_dnsservice STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/answer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dnsudp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dnstcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dnsserver.cpp)
target_link_libraries(ozn_dnsservice PUBLIC ozn_state ozn_net dnscodec Boost::headers
  Threads::Threads)
# g++ warns that TSan cannot see the fences inside Asio's handler completion: a note about the
# tool, not about our code, so it must not fail a -Werror sanitizer build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND OZN_SANITIZE MATCHES "thread")
  target_compile_options(ozn_dnsservice PRIVATE -Wno-tsan)
endif()
# Fuzz builds: the answering code the fuzzer drives carries coverage instrumentation too.
if(OZN_FUZZ)
  target_compile_options(ozn_dnsservice PRIVATE -fsanitize=fuzzer-no-link)
endif()
