# The GTK suite runs as one process on a private X server (xvfb-run -a): one GTK and web-engine
# start for all of its tests, instead of one per test.
find_program(VEDUR_XVFB_RUN xvfb-run)
target_link_libraries(${VEDUR_TEST_TARGET} PRIVATE vedur_gtk)
set(VEDUR_TEST_OWN_CTEST ON)
if(VEDUR_XVFB_RUN)
  add_test(NAME ${VEDUR_TEST_TARGET}
           COMMAND ${VEDUR_XVFB_RUN} -a -s "-screen 0 1920x1080x24" $<TARGET_FILE:${VEDUR_TEST_TARGET}>)
  set_tests_properties(${VEDUR_TEST_TARGET} PROPERTIES TIMEOUT 300)
elseif(DEFINED ENV{CI})
  message(FATAL_ERROR "the GTK suite needs xvfb-run (scripts/install-deps installs xvfb)")
endif()
