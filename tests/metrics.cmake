# The Prometheus figures: the per-thread serving counters, the process figures, the exposition.
ozn_test(counters_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/counters_test.cpp
  LIBS ozn_cache ozn_settings ozn_counters Threads::Threads)
ozn_test(procstat_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/procstat_test.cpp
  LIBS ozn_metrics)
ozn_test(metrics_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/metrics_test.cpp
  LIBS ozn_metrics ozn_sync)
target_compile_definitions(metrics_test PRIVATE OZN_TEST_VERSION="${PROJECT_VERSION}")
ozn_test(metricsserver_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/metricsserver_test.cpp
  LIBS ozn_metrics)
