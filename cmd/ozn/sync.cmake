add_library(ozn_sync STATIC ${CMAKE_CURRENT_LIST_DIR}/sync.cpp)
target_link_libraries(ozn_sync PUBLIC ozn_state)
