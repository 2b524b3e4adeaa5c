# libswscale is the reference the video processor's conversion is measured against.
pkg_check_modules(BENCH_SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
target_link_libraries(${VEDUR_BENCH_TARGET} PRIVATE PkgConfig::BENCH_SWSCALE)
