# The clip memory budget compiles on its own, outside the unity batches of vedur_lib, so that
# adding it does not move the batch boundaries of other sources.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/capture/clips/clip_memory.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
