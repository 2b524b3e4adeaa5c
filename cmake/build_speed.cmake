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

