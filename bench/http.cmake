# The HTTP load target: the real server over a cache with known records (driven with wrk by
# scripts/bench.d/http.sh), and the socket-free cost of answering one request.
add_executable(http_server_bench ${CMAKE_CURRENT_SOURCE_DIR}/http_server_bench.cpp)
target_link_libraries(http_server_bench PRIVATE ozn_api)

add_executable(http_route_bench ${CMAKE_CURRENT_SOURCE_DIR}/http_route_bench.cpp)
target_link_libraries(http_route_bench PRIVATE ozn_bench_alloc)
target_link_libraries(http_route_bench PRIVATE ozn_api benchmark::benchmark)
