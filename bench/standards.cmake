# The standards' paths without sockets: OPT queries with EDNS unset, set and with cookies, and A
# questions in exact and folded letter case.
add_executable(edns_answer_bench ${CMAKE_CURRENT_SOURCE_DIR}/edns_answer_bench.cpp)
target_link_libraries(edns_answer_bench PRIVATE ozn_dnsservice benchmark::benchmark)
