# What the bounds hold under abuse, at the built binary: the HTTP budget against readers that pin
# replaced states and records larger than a piece, the metrics listener's own limits, transfer
# codings, a pass's peak memory against the shape of its answer, a standard output nobody reads,
# and reverse answers beside a name that cannot be written.
foreach(_bounds http pass service)
  ozn_test(bounds_${_bounds}_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/integration/bounds_${_bounds}_test.cpp
    LIBS ozn_fakepeer zolt)
  target_compile_definitions(bounds_${_bounds}_test PRIVATE OZN_BINARY="$<TARGET_FILE:ozn>"
    OZN_TEST_VERSION="${PROJECT_VERSION}")
  add_dependencies(bounds_${_bounds}_test ozn)
  if(OZN_SANITIZE)
    target_compile_definitions(bounds_${_bounds}_test PRIVATE OZN_TEST_SANITIZED=1)
  endif()
endforeach()

# Lines to an output nobody reads.
ozn_test(lineout_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/lineout_test.cpp LIBS zolt)
# The writer's lengths and piecewise escapes against the writer.
ozn_test(jsonlength_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/jsonlength_test.cpp
  LIBS ozn_cache)
# The packed alias list and the comment fields read in place, within the node's bounds.
ozn_test(aliaslist_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/aliaslist_test.cpp LIBS ozn_sync)
# /resolve hits too large to make at once, streamed in pieces of any size.
ozn_test(resolve_stream_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/resolve_stream_test.cpp
  LIBS ozn_api)
# What views keep once stores move on, and how the HTTP budget counts it.
ozn_test(pinned_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/pinned_test.cpp LIBS ozn_api)
