# DNS as resolvers and testers expect it: letter case, EDNS(0), NSID, cookies, apex name servers.
ozn_test(letter_case_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/letter_case_test.cpp
  LIBS ozn_dnsservice)
ozn_test(edns_answer_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/edns_answer_test.cpp
  LIBS ozn_dnsservice)
ozn_test(standards_settings_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/standards_settings_test.cpp
  LIBS ozn_dnsservice)
