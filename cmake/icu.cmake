# ICU: full Unicode case mapping (device names of the clip microphone).
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
list(APPEND VEDUR_LIB_DEPS PkgConfig::ICU_UC)
