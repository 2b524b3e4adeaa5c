# libsodium: Ed25519 and BLAKE2b for the updater's minisign signatures.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
list(APPEND VEDUR_LIB_DEPS PkgConfig::SODIUM)
