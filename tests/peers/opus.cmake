# libopus: the Opus decoder of the audio RTP receiver peer.
target_link_libraries(vedur_peers PUBLIC PkgConfig::OPUS)
