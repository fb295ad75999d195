# The DNS service: codec, answering, reverse lookups, listeners over real sockets.
ozn_test(dns_name_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/dns_name_test.cpp LIBS dnscodec)
ozn_test(dns_message_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/dns_message_test.cpp
  LIBS dnscodec)
ozn_test(dns_writer_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/dns_writer_test.cpp
  LIBS dnscodec)
ozn_test(dns_edns_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/dns_edns_test.cpp LIBS dnscodec)
ozn_test(answer_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/answer_test.cpp
  LIBS ozn_dnsservice)
ozn_test(ptr_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/ptr_test.cpp LIBS ozn_dnsservice)
ozn_test(dns_server_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/dns_server_test.cpp
  LIBS ozn_dnsservice)
add_test(NAME dns_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/dns_e2e_test.sh $<TARGET_FILE:ozn>)
set_tests_properties(dns_e2e PROPERTIES TIMEOUT 240)
ozn_test(spreadlock_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/spreadlock_test.cpp
  LIBS ozn_cache ozn_settings ozn_counters Threads::Threads)
ozn_test(record_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/record_test.cpp LIBS ozn_cache ozn_settings ozn_counters)
ozn_test(hugepages_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/hugepages_test.cpp LIBS ozn_cache ozn_settings ozn_counters)
ozn_test(state_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/state_test.cpp LIBS ozn_cache ozn_settings ozn_counters
  Threads::Threads)
ozn_test(rrl_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/rrl_test.cpp LIBS ozn_dnsservice
  Threads::Threads)
# OpenSSL's SipHash is the independent implementation the cookies' own one is checked against.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
ozn_test(cookie_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/cookie_test.cpp
  LIBS ozn_dnsservice OpenSSL::Crypto)
