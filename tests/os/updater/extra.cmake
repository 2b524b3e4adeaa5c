# The updater tests make keys and signatures with the minisign tool.
find_program(VEDUR_MINISIGN minisign REQUIRED)
