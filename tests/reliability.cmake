# Reliability: peer faults through a whole sync pass, concurrency stress (meant for TSan),
# hostile input at the real interfaces, and end-to-end resource exhaustion of the binary.
ozn_test(fault_sync_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/integration/fault_sync_test.cpp
  LIBS ozn_sync ozn_fakepeer)
ozn_test(cache_stress_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stress/cache_stress_test.cpp
  LIBS ozn_sync ozn_dnsservice ozn_api ozn_fakepeer)
ozn_test(hostile_dns_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/hostile_dns_test.cpp
  LIBS ozn_dnsservice)
ozn_test(hostile_http_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/hostile_http_test.cpp
  LIBS ozn_sync ozn_dnsservice ozn_api ozn_fakepeer)
# Some of its clients work on the built service, to measure its memory.
target_compile_definitions(hostile_http_test PRIVATE OZN_BINARY="$<TARGET_FILE:ozn>")
add_dependencies(hostile_http_test ozn)

# The built binary at its resource limits (python3 clients; skipped without python3).
foreach(_exhaust udp_flood idle_tcp)
  add_test(NAME exhaust_${_exhaust}_e2e
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/exhaust_${_exhaust}_test.sh $<TARGET_FILE:ozn>)
  set_tests_properties(exhaust_${_exhaust}_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
endforeach()
# Both listeners, one after the other, in one process under a 64-descriptor limit.
add_test(NAME exhaust_fd_e2e
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/exhaust_fd_test.sh $<TARGET_FILE:ozn> http,dns-tcp)
set_tests_properties(exhaust_fd_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
# Hostile DNS clients against the binary and the demo peer: pipelining past the message limit,
# clients that never read, replies too large for a datagram, bursts under rate limiting.
add_test(NAME dns_limits_e2e
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/dns_limits_test.sh $<TARGET_FILE:ozn>
    $<TARGET_FILE:ozn-demopeer>)
set_tests_properties(dns_limits_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
# Standard output a pipe whose reader has gone: the lines are lost, the service is not.
add_test(NAME stdout_closed_e2e
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/stdout_closed_test.sh $<TARGET_FILE:ozn>)
set_tests_properties(stdout_closed_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
# Peer answers near the body cap, through the built service: its peak and kept memory.
ozn_test(peer_memory_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/integration/peer_memory_test.cpp
  LIBS ozn_fakepeer)
target_compile_definitions(peer_memory_test PRIVATE OZN_BINARY="$<TARGET_FILE:ozn>")
add_dependencies(peer_memory_test ozn)
if(OZN_SANITIZE)
  target_compile_definitions(peer_memory_test PRIVATE OZN_TEST_SANITIZED=1)
  target_compile_definitions(hostile_http_test PRIVATE OZN_TEST_SANITIZED=1)
endif()
