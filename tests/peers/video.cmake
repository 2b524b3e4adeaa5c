# Real video decoders for the packetiser round trips: dav1d (AV1) and libavcodec (H.264).
pkg_check_modules(PEER_DAV1D REQUIRED IMPORTED_TARGET dav1d)
pkg_check_modules(PEER_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(vedur_peers PUBLIC PkgConfig::PEER_DAV1D PkgConfig::PEER_AVCODEC)
