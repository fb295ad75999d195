ozn_fuzzer(dns_message_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/dns_message_fuzz.cpp
  LIBS ozn_dnsservice)
