# FreeType: the fonts the program reads from the machine (the badge digits' font).
pkg_check_modules(VEDUR_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
list(APPEND VEDUR_LIB_DEPS PkgConfig::VEDUR_FREETYPE)
