# Name discovery and cache synchronisation: the peer clients, the comment grammar, the pass.
add_library(ozn_sync STATIC
  ${CMAKE_CURRENT_LIST_DIR}/httpclient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jsonread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peerdecode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hsd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync.cpp)
target_link_libraries(ozn_sync PUBLIC ozn_state ozn_json ozn_metrics CURL::libcurl Boost::headers
  Threads::Threads)
target_compile_definitions(ozn_sync PUBLIC BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB)
