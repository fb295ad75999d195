# DNS as resolvers and testers expect it: letter case, EDNS(0), NSID, cookies, apex name servers.
ozn_test(letter_case_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/letter_case_test.cpp
  LIBS ozn_dnsservice)
