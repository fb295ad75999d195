# The socket-free cost of one DNS query (decode, answer, encode) on caches of 1,000 to 1,000,000
# names.
add_executable(dns_answer_bench ${CMAKE_CURRENT_SOURCE_DIR}/dns_answer_bench.cpp)
target_link_libraries(dns_answer_bench PRIVATE ozn_dnsservice benchmark::benchmark)
# The allocation counter replaces operator new/delete with malloc/free, which g++ cannot tell
# from a mismatch once they are inlined.
target_compile_options(dns_answer_bench PRIVATE -Wno-mismatched-new-delete)
# The heap bytes per cached name at 100,000 names.
add_executable(dns_memory_bench ${CMAKE_CURRENT_SOURCE_DIR}/dns_memory_bench.cpp)
target_link_libraries(dns_memory_bench PRIVATE ozn_state)
