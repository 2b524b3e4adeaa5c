# The clip transport benchmark starts the real program with the process tests' helpers and uses
# the largest-clip fixture and the streaming client of the replay tests.
find_package(GTest REQUIRED)
target_sources(${VEDUR_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/process/vedur_process.cpp)
target_include_directories(${VEDUR_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/process
                                                         ${CMAKE_SOURCE_DIR}/tests/capture/replay_clips)
target_link_libraries(${VEDUR_BENCH_TARGET} PRIVATE GTest::gtest)
