# The GTK tray's tests need a display and a session bus of their own: the program runs as one
# CTest entry inside `dbus-run-session` and `xvfb-run -a`.
set(VEDUR_TEST_OWN_CTEST ON)
if(VEDUR_GTK_BUILT)
  target_link_libraries(${VEDUR_TEST_TARGET} PRIVATE vedur_gtk)
  find_program(VEDUR_DBUS_RUN_SESSION dbus-run-session)
  find_program(VEDUR_XVFB_RUN xvfb-run)
  if(VEDUR_DBUS_RUN_SESSION AND VEDUR_XVFB_RUN)
    add_test(NAME ${VEDUR_TEST_TARGET}
             COMMAND ${VEDUR_DBUS_RUN_SESSION} -- ${VEDUR_XVFB_RUN} -a
                     $<TARGET_FILE:${VEDUR_TEST_TARGET}>)
    set_tests_properties(${VEDUR_TEST_TARGET} PROPERTIES TIMEOUT 300)
  elseif(DEFINED ENV{CI})
    message(FATAL_ERROR "the tray's tests need dbus-run-session and xvfb-run "
                        "(scripts/install-deps installs dbus and xvfb)")
  endif()
else()
  target_compile_definitions(${VEDUR_TEST_TARGET} PRIVATE VEDUR_NO_GTK_TRAY=1)
endif()
