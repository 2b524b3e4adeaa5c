# The notification-area host peer (sni_host.cpp) speaks D-Bus through GIO and reads icons with
# libpng.
pkg_check_modules(PEER_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(vedur_peers PUBLIC PkgConfig::PEER_GIO PkgConfig::PNG)
