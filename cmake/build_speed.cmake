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

# Unity builds: a library's sources are compiled in batches, one compiler run per batch, so the
# heavy headers (standard library, fmt, nlohmann/json) are parsed once per batch instead of once
# per source. Sources with options of their own (-O3 kernels, per-file definitions) are still
# compiled alone. Names in anonymous namespaces must then differ between the sources of one
# library: a clash shows as a redefinition error in Unity/unity_N_cxx.cxx. -DVEDUR_UNITY=OFF
# compiles every source on its own (to check that each stands alone).
option(VEDUR_UNITY "Compile the libraries' sources in batches (unity build)" ON)
function(vedur_unity target)
  if(VEDUR_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    # The GTK backend's sources see the X11 headers, whose macros (Status, Success, None, ...)
    # would rewrite the code of every other source of their batch.
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(source MATCHES "/os/shell/gtk/")
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()
