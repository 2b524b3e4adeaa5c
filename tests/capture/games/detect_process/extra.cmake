# The process-level game tests drive the real binary through the shell tests' process helper.
target_sources(${VEDUR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/process/vedur_process.cpp)
