# libswscale is the independent reference for the video processor's conversion and scaling.
pkg_check_modules(TEST_SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
target_link_libraries(${VEDUR_TEST_TARGET} PRIVATE PkgConfig::TEST_SWSCALE)
