# The control socket's turns benchmark starts the real program with the process tests' helpers.
find_package(GTest REQUIRED)
target_sources(${VEDUR_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/process/vedur_process.cpp)
target_include_directories(${VEDUR_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/process)
target_link_libraries(${VEDUR_BENCH_TARGET} PRIVATE GTest::gtest)
