# The bind tests also run the real program over its control socket (the process harness of
# tests/shell/process).
target_sources(${VEDUR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/process/vedur_process.cpp)
target_include_directories(${VEDUR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/process)
