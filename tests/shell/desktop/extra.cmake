# The real program's window and tray on a private X server and session bus: the program runs
# as one CTest entry inside `dbus-run-session` and `xvfb-run -a`; it also drives the shared
# process helpers (tests/shell/process/vedur_process.*).
set(VEDUR_TEST_OWN_CTEST ON)
target_sources(${VEDUR_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/process/vedur_process.cpp)
if(VEDUR_GTK_BUILT)
  # The X server's own view of the window (x_display.cpp): Xlib and its shape extension.
  pkg_check_modules(VEDUR_DESKTOP_X REQUIRED IMPORTED_TARGET x11 xext)
  target_link_libraries(${VEDUR_TEST_TARGET} PRIVATE PkgConfig::VEDUR_DESKTOP_X)
  # Xlib's macros (Status, Bool, None, ...) must not reach the sources batched after it.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/shell/desktop/x_display.cpp
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  find_program(VEDUR_DBUS_RUN_SESSION dbus-run-session)
  find_program(VEDUR_XVFB_RUN xvfb-run)
  find_program(VEDUR_XDOTOOL xdotool)
  if(VEDUR_DBUS_RUN_SESSION AND VEDUR_XVFB_RUN AND VEDUR_XDOTOOL)
    add_test(NAME ${VEDUR_TEST_TARGET}
             COMMAND ${VEDUR_DBUS_RUN_SESSION} -- ${VEDUR_XVFB_RUN} -a -s "-screen 0 1920x1080x24"
                     $<TARGET_FILE:${VEDUR_TEST_TARGET}>)
    # Each of its tests starts the program with its window and web engine, some several times:
    # on a loaded machine the whole run takes minutes.
    set_tests_properties(${VEDUR_TEST_TARGET} PROPERTIES TIMEOUT 600)
  elseif(DEFINED ENV{CI})
    message(FATAL_ERROR "the window tests need dbus-run-session, xvfb-run and xdotool "
                        "(scripts/install-deps installs dbus, xvfb and xdotool)")
  endif()
else()
  target_compile_definitions(${VEDUR_TEST_TARGET} PRIVATE VEDUR_NO_GTK_DESKTOP=1)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/shell/desktop/x_display.cpp
                              PROPERTIES HEADER_FILE_ONLY ON)
endif()
