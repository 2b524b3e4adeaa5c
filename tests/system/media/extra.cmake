# The process-level test drives the real binary through the shell tests' process helper; the
# MPRIS test runs the player peer from the source tree.
target_sources(${VEDUR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/process/vedur_process.cpp)
target_compile_definitions(${VEDUR_TEST_TARGET} PRIVATE VEDUR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
