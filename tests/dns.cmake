ozn_test(dns_edns_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/dns_edns_test.cpp LIBS dnscodec)
# OpenSSL's SipHash is the independent implementation the cookies' own one is checked against.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
ozn_test(cookie_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/cookie_test.cpp
  LIBS ozn_dnsservice OpenSSL::Crypto)
