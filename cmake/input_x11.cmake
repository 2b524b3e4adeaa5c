# The X11 key source of src/os/input (XInput2 raw keys, key grabs): built when pkg-config
# finds Xlib and libXi; without them the simulated keyboard is the only source.
pkg_check_modules(VEDUR_XI QUIET IMPORTED_TARGET x11 xi)
if(VEDUR_XI_FOUND)
  list(APPEND VEDUR_LIB_DEPS PkgConfig::VEDUR_XI)
  add_compile_definitions(VEDUR_HAVE_XI2=1)
endif()
