# The bundled demo peer shares the tests' fake-peer server.
find_package(ZLIB REQUIRED)
add_executable(ozn-demopeer ${CMAKE_CURRENT_LIST_DIR}/demopeer.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/fakepeer.cpp)
target_include_directories(ozn-demopeer PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(ozn-demopeer PRIVATE BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB)
target_link_libraries(ozn-demopeer PRIVATE Boost::headers ZLIB::ZLIB Threads::Threads)
