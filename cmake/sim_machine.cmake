# The built-in desktop's disk (src/os/sim/machine): the folders its drive map shows.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/os/sim/scenario.cpp PROPERTIES
  COMPILE_DEFINITIONS VEDUR_SIM_MACHINE_DIR="${CMAKE_SOURCE_DIR}/src/os/sim/machine")
