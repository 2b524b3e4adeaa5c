# The process-level tests drive the real binary through the shell tests' process helper; the
# MPRIS tests run the player peer from the source tree, and the exit test the notification
# server's private bus of the toast tests.
target_sources(${VEDUR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/process/vedur_process.cpp
                                            ${CMAKE_SOURCE_DIR}/tests/notify/notification_bus.cpp)
target_compile_definitions(${VEDUR_TEST_TARGET} PRIVATE VEDUR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
