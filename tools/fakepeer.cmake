# A scriptable local HTTP peer for the tests and the demo peer (no test framework inside); zlib
# for its gzip answers, so only what links it needs zlib.
find_package(ZLIB REQUIRED)
add_library(ozn_fakepeer STATIC ${CMAKE_CURRENT_LIST_DIR}/fakepeer.cpp)
target_include_directories(ozn_fakepeer PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ozn_fakepeer PUBLIC ZLIB::ZLIB Threads::Threads)
