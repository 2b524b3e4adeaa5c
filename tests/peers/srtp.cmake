# libsrtp2: the independent SRTP/SRTCP peer.
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
target_link_libraries(vedur_peers PUBLIC PkgConfig::SRTP2)
