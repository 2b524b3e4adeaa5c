# The desktop facilities' Linux backends: PulseAudio's simple API for short sounds, and the
# D-Bus client library for the login manager's inhibitors.
pkg_check_modules(VEDUR_PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
pkg_check_modules(VEDUR_DBUS REQUIRED IMPORTED_TARGET dbus-1)
list(APPEND VEDUR_LIB_DEPS PkgConfig::VEDUR_PULSE_SIMPLE PkgConfig::VEDUR_DBUS)
