# The cost of dnstap on the answering thread, with Debian's fstrm_capture as the reader, and the
# writer thread's encoding and throughput.
add_executable(dnstap_bench ${CMAKE_CURRENT_SOURCE_DIR}/dnstap_bench.cpp)
target_link_libraries(dnstap_bench PRIVATE ozn_dnstap benchmark::benchmark)
