# The GTK backend's tray (src/os/shell/gtk/tray.cpp): a StatusNotifierItem through
# libayatana-appindicator3. Built when pkg-config finds it with GTK 3; left out otherwise.
pkg_check_modules(AYATANA IMPORTED_TARGET ayatana-appindicator3-0.1 gtk+-3.0)
if(AYATANA_FOUND)
  set(VEDUR_GTK_TRAY ON)
  list(APPEND VEDUR_LIB_DEPS PkgConfig::AYATANA)
else()
  set(VEDUR_GTK_TRAY OFF)
endif()
