# The process-level replay test starts the real program with the shell tests' process helpers.
target_sources(${VEDUR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/process/vedur_process.cpp)
target_include_directories(${VEDUR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/process)
