# The socket-free cost of one DNS query (decode, answer, encode) on caches of 1,000 to 1,000,000
# names.
add_executable(dns_answer_bench ${CMAKE_CURRENT_SOURCE_DIR}/dns_answer_bench.cpp)
target_link_libraries(dns_answer_bench PRIVATE ozn_bench_alloc)
target_link_libraries(dns_answer_bench PRIVATE ozn_dnsservice benchmark::benchmark)
# The heap bytes per cached name at 100,000 names.
add_executable(dns_memory_bench ${CMAKE_CURRENT_SOURCE_DIR}/dns_memory_bench.cpp)
target_link_libraries(dns_memory_bench PRIVATE ozn_cache ozn_settings ozn_counters)
# One rate-limiting decision per UDP reply.
add_executable(rrl_bench ${CMAKE_CURRENT_SOURCE_DIR}/rrl_bench.cpp)
target_link_libraries(rrl_bench PRIVATE ozn_dnsservice benchmark::benchmark)
# Making and checking one DNS cookie, and its SipHash against OpenSSL's.
find_package(OpenSSL 3.0 COMPONENTS Crypto)
if(OpenSSL_FOUND)
  add_executable(cookie_bench ${CMAKE_CURRENT_SOURCE_DIR}/cookie_bench.cpp)
  target_link_libraries(cookie_bench PRIVATE ozn_dnsservice OpenSSL::Crypto benchmark::benchmark)
endif()
