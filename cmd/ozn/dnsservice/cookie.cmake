# DNS cookies: server cookies made and checked from a secret, pure functions over bytes.
add_library(ozn_cookie STATIC ${CMAKE_CURRENT_LIST_DIR}/cookie.cpp)
target_include_directories(ozn_cookie PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ozn_cookie PUBLIC zolt dnscodec)
