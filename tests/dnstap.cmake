# dnstap: the encoder and the queue alone, and the sink against Debian's fstrm_capture (fstrm-bin)
# with kdig -G reading the captured file.
ozn_test(dnstap_message_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnstap_message_test.cpp
  LIBS ozn_dnstap PkgConfig::FSTRM)
ozn_test(dnstap_ring_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnstap_ring_test.cpp
  LIBS ozn_dnstap)
ozn_test(dnstap_sink_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnstap_sink_test.cpp
  LIBS ozn_dnstap PkgConfig::FSTRM)
