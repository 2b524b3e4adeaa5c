# libavformat muxes the same samples in-process (the reference beside `ffmpeg -c copy`), and
# writes the NUT file that the ffmpeg remux reads.
pkg_check_modules(BENCH_LAVF REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
target_link_libraries(${VEDUR_BENCH_TARGET} PRIVATE PkgConfig::BENCH_LAVF)
