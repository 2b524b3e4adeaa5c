# Build time on small machines.
#
# Linker: mold links the statically linked test and benchmark programs several times faster
# than the default linker; the default linker stays when mold is absent.
find_program(VEDUR_MOLD NAMES mold ld.mold)
if(VEDUR_MOLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=mold" VEDUR_LINKS_WITH_MOLD)
  if(VEDUR_LINKS_WITH_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# Unity builds: the sources of a library or test program are compiled in batches of 16, one
# compiler run per batch, so the heavy headers (standard library, fmt, nlohmann/json, GoogleTest)
# are parsed and instantiated once per batch instead of once per source. Sources with options of
# their own (-O3 kernels, per-file definitions) are still compiled alone. -DVEDUR_UNITY=OFF
# compiles every source on its own (to check that each stands alone).
#
# What this asks of a new source: names with internal linkage (anonymous namespaces, `static`)
# must differ between the sources of one library, and between the test files of one folder under
# tests/ (one folder is one program), since the batch order follows the file names and a new file
# can land beside any other. Give file-local helpers and constants names of their own
# (kDesktop -> kThumbnailDesktop, make -> make_h264_core, rejection -> window_rejection). A clash
# shows as a redefinition or an ambiguous call in .../Unity/unity_N_cxx.cxx, and an overload
# that another file's calls would take silently as "defined but not used". Where a rename is
# not wanted, a test folder's extra.cmake can keep one file out of the batches:
#   set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/<dir>/<file>.cpp
#                               PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# or compile its whole program source by source with set(VEDUR_TEST_UNITY OFF).
option(VEDUR_UNITY "Compile the sources of libraries and test programs in batches (unity build)" ON)
function(vedur_unity target)
  if(VEDUR_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    # A batch includes its sources like headers, so a test fixture in an anonymous namespace
    # would be reported as a base of file-local type in a header.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    # Sources that see the X11 headers (the GTK backend and its tests) stay alone: the headers'
    # macros (Status, Success, None, ...) would rewrite the code of every other source of a batch.
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(source MATCHES "/os/shell/gtk/|/os/input/x11_")
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

# The test programs' own code is compiled for speed of compiling: without optimisation (what
# they test - the product library, game detection, the peers - keeps the build's optimisation).
# Compiling the tests' own code (large, macro-generated) optimised takes about twice as long and
# finds nothing in the product. Sanitizer builds keep every file as it is: tests there adapt to
# the sanitizer (their own allocation hooks, memory limits), which needs them instrumented too.
# -DVEDUR_TEST_FAST_COMPILE=OFF compiles them like the rest.
option(VEDUR_TEST_FAST_COMPILE "Compile test programs' own sources without optimisation" ON)
function(vedur_test_compile_speed target)
  if(NOT VEDUR_TEST_FAST_COMPILE OR VEDUR_SANITIZE OR VEDUR_TSAN)
    return()
  endif()
  # Later than the build type's -O2 on the command line, so it wins.
  target_compile_options(${target} PRIVATE -O0)
endfunction()
