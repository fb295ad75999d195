# The DNS service: the zone, answering, reverse lookups and the UDP/TCP listeners.
add_library(ozn_dnsservice STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/answer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dnsudp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dnstcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dnsserver.cpp)
target_link_libraries(ozn_dnsservice PUBLIC ozn_state ozn_net dnscodec Boost::headers
  Threads::Threads)
