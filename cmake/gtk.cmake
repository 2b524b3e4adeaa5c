# The GTK backend (src/os/shell/gtk): GTK 3, WebKitGTK 4.1, the appindicator tray and X11. It is
# a library of its own (vedur_gtk) that the program links, and the test programs of the window
# only, so that the others start without loading GTK and the web engine. It is built when
# pkg-config finds all of them; without them the program has the headless backend
# only. Under CI (the environment variable CI set) a missing one fails the configuration, so
# CI never passes without the window. -DVEDUR_GTK=OFF leaves it out.
option(VEDUR_GTK "Build the GTK backend when its libraries are found" ON)
set(VEDUR_GTK_BUILT OFF)
if(VEDUR_GTK)
  set(_gtk_modules gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 x11 xext)
  set(_gtk_missing "")
  foreach(m ${_gtk_modules})
    pkg_check_modules(_probe_${m} QUIET ${m})
    if(NOT _probe_${m}_FOUND)
      list(APPEND _gtk_missing ${m})
    endif()
  endforeach()
  if(_gtk_missing)
    if(DEFINED ENV{CI})
      message(FATAL_ERROR "GTK backend: pkg-config does not find ${_gtk_missing} (CI needs the "
                          "window; scripts/install-deps installs them)")
    endif()
    message(STATUS "GTK backend: not built, pkg-config does not find ${_gtk_missing}")
  else()
    pkg_check_modules(VEDUR_GTK_DEPS REQUIRED IMPORTED_TARGET ${_gtk_modules})
    set(VEDUR_GTK_BUILT ON)
    message(STATUS "GTK backend: built")
  endif()
endif()
