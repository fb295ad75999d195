# Online signing: one fresh signature of a compact-denial NSEC per iteration (P-256 and Ed25519),
# the signature cache's hit path, and its hit ratio against its size under skewed load.
add_executable(dnssec_bench ${CMAKE_CURRENT_SOURCE_DIR}/dnssec_bench.cpp)
target_link_libraries(dnssec_bench PRIVATE ozn_dnssec benchmark::benchmark)
