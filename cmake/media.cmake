# The desktop's media sessions over D-Bus (MPRIS), through GIO. Without GIO the program has the
# simulated sessions only; under CI a missing GIO fails the configuration.
pkg_check_modules(VEDUR_GIO IMPORTED_TARGET gio-2.0)
if(VEDUR_GIO_FOUND)
  list(APPEND VEDUR_LIB_DEPS PkgConfig::VEDUR_GIO)
  set(VEDUR_HAVE_GIO ON)
elseif(DEFINED ENV{CI})
  message(FATAL_ERROR "gio-2.0 not found (scripts/install-deps installs libglib2.0-dev)")
else()
  set(VEDUR_HAVE_GIO OFF)
  message(STATUS "MPRIS media sessions: not built (no gio-2.0)")
endif()
