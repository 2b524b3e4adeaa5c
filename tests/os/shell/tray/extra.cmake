# The GTK tray's tests need a display and a session bus of their own: every test (and the
# listing of the tests) runs inside `dbus-run-session` and `xvfb-run -a`.
if(VEDUR_GTK_TRAY)
  target_link_libraries(${VEDUR_TEST_TARGET} PRIVATE PkgConfig::AYATANA)
  set_target_properties(${VEDUR_TEST_TARGET} PROPERTIES
    CROSSCOMPILING_EMULATOR "dbus-run-session;--;xvfb-run;-a")
else()
  target_compile_definitions(${VEDUR_TEST_TARGET} PRIVATE VEDUR_NO_GTK_TRAY=1)
endif()
