# Software video cores inside the hardware-encoder stand-ins: libaom (AV1) and openh264 (H.264).
pkg_check_modules(AOM REQUIRED IMPORTED_TARGET aom)
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
list(APPEND VEDUR_LIB_DEPS PkgConfig::AOM PkgConfig::OPENH264)
