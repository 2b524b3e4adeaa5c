# The benchmark reads the launcher fixtures, the generated product database among them, as the
# mutation run does.
set(VEDUR_TEST_TARGET ${VEDUR_BENCH_TARGET})
include(${CMAKE_SOURCE_DIR}/tests/capture/games/launchers/extra.cmake)
