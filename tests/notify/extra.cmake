# The toast tests start the real program too: they share the process tests' harness.
target_sources(${VEDUR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/process/vedur_process.cpp)
