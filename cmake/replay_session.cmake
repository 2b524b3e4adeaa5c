# The replay supervisor and session, clip save, clips folder, clip record and directory-handle
# sources compile on their own, outside the unity batches of vedur_lib, so that adding them does
# not move the batch boundaries of other sources.
foreach(_replay_src capture/clips/replay_session capture/clips/clip_save capture/clips/clips_folder
                    capture/clips/clip_record os/fs/dir_handle)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/${_replay_src}.cpp
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
