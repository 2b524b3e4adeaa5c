# The replay ring, clip writer and clip cut compile on their own, outside the unity batches of
# vedur_lib: adding them to a batch would move the batch boundaries of every later source.
foreach(_clips_src ring mp4_writer clip_cut)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/capture/clips/${_clips_src}.cpp
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
