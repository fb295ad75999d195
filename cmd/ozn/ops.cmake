# What the service tells the manager that runs it: readiness and status over sd_notify.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
add_library(ozn_notify STATIC ${CMAKE_CURRENT_LIST_DIR}/notify.cpp)
target_link_libraries(ozn_notify PUBLIC zolt PRIVATE PkgConfig::LIBSYSTEMD)
target_include_directories(ozn_notify PUBLIC ${PROJECT_SOURCE_DIR})
