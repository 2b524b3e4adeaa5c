# The bridge benchmark drives the GTK suite's page (tests/os/shell/gtk/harness.cpp); it needs a
# display (xvfb-run -a build/bench_gtk_bridge).
if(VEDUR_GTK_BUILT)
  target_sources(${VEDUR_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/os/shell/gtk/harness.cpp)
  target_link_libraries(${VEDUR_BENCH_TARGET} PRIVATE vedur_gtk)
endif()
