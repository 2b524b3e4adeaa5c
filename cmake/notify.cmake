# Toasts: strict XML parsing of toast documents (libxml2); the session's notification server
# over D-Bus (GDBus from GIO).
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
list(APPEND VEDUR_LIB_DEPS PkgConfig::LIBXML2 PkgConfig::GIO)
