add_library(ozn_dnsservice STATIC ${CMAKE_CURRENT_LIST_DIR}/dnsserver.cpp)
target_link_libraries(ozn_dnsservice PUBLIC ozn_state dnscodec)
