# The Prometheus figures: the registry and text format from prometheus-cpp (its core library
# alone), the process figures from /proc.
add_library(ozn_metrics STATIC
  ${CMAKE_CURRENT_LIST_DIR}/metrics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/procstat.cpp)
target_link_libraries(ozn_metrics PUBLIC ozn_state PRIVATE prometheus-cpp::core)
target_compile_definitions(ozn_metrics PRIVATE OZN_VERSION="${PROJECT_VERSION}")

# The metrics listener, served by the service's own HTTP server.
add_library(ozn_metricsserver STATIC ${CMAKE_CURRENT_LIST_DIR}/metricsserver.cpp)
target_link_libraries(ozn_metricsserver PUBLIC ozn_metrics ozn_httpapi)
