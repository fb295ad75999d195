# The bundled demo peer: both peers on one loopback port, served by the fake peer.
add_executable(ozn-demopeer ${CMAKE_CURRENT_LIST_DIR}/demopeer.cpp)
target_include_directories(ozn-demopeer PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(ozn-demopeer PRIVATE BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB)
target_link_libraries(ozn-demopeer PRIVATE ozn_fakepeer Boost::headers Threads::Threads)
