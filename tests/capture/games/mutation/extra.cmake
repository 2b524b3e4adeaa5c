# The mutation run reads the launcher fixtures, the generated product database among them.
include(${CMAKE_SOURCE_DIR}/tests/capture/games/launchers/extra.cmake)
