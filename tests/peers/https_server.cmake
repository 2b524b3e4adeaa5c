# OpenSSL's TLS library and zlib: the loopback HTTPS server peer and its gzip bodies.
find_package(ZLIB REQUIRED)
target_link_libraries(vedur_peers PUBLIC OpenSSL::SSL ZLIB::ZLIB)
