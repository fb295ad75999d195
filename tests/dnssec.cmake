# Online DNSSEC signing: key files, canonical form, signatures, denial records, the signature cache.
# Each source includes its own header first, so every header is shown to stand alone.
ozn_test(dnssec_test SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnssec_wirename_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnssec_base64_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnssec_keytag_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnssec_signingkey_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnssec_keyfile_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnssec_canonical_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnssec_window_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnssec_nsec_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnssec_siphash_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnssec_sigcache_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/dnssec_signer_test.cpp
  LIBS ozn_dnssec Threads::Threads)
target_compile_definitions(dnssec_test PRIVATE
  OZN_DNSSEC_KEYS="${CMAKE_CURRENT_SOURCE_DIR}/unit/dnssec_keys")
