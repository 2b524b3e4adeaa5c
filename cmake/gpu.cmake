# The GPU stand-in's pixel kernels do per-pixel work on whole frames; they are built with full
# optimisation (loop vectorisation) whatever the build type.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/os/gpu/convert.cpp
  PROPERTIES COMPILE_OPTIONS "-O3")
