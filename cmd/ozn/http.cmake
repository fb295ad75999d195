add_library(ozn_httpapi STATIC ${CMAKE_CURRENT_LIST_DIR}/httpapi.cpp)
target_link_libraries(ozn_httpapi PUBLIC ozn_state)
