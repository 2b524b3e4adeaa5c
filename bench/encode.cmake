# libaom encodes the 1080p frames the bitstream tools are measured on, and its encode time is
# the reference they are measured against.
pkg_check_modules(BENCH_AOM REQUIRED IMPORTED_TARGET aom)
target_link_libraries(${VEDUR_BENCH_TARGET} PRIVATE PkgConfig::BENCH_AOM)
