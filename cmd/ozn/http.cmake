# The HTTP query API: the pure router and handlers, the JSON replies and the Beast server.
add_library(ozn_httpapi STATIC
  ${CMAKE_CURRENT_LIST_DIR}/httpapi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heldmemory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/httpserver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/querystring.cpp)
target_link_libraries(ozn_httpapi PUBLIC ozn_state ozn_net ozn_json Boost::headers Threads::Threads)
