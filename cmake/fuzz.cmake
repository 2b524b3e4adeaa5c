# libFuzzer targets for the clip readers (fuzz/*.cpp), built with clang when -DVEDUR_FUZZ=ON:
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
#         -DVEDUR_FUZZ=ON -DVEDUR_TESTS=OFF -DVEDUR_BENCH=OFF
#   cmake --build build-fuzz --target vedur_fuzz_targets
#   build-fuzz/fuzz_clip_trim build-fuzz/fuzz-corpus/trim   (seeded by scripts/fuzz-seeds)
# Each target compiles the few sources it reaches, instrumented, rather than the whole library.
option(VEDUR_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(VEDUR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VEDUR_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  set(VEDUR_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                       -fno-omit-frame-pointer)
  add_library(vedur_fuzz_clips STATIC
    ${CMAKE_SOURCE_DIR}/src/capture/clips/mp4_boxes.cpp
    ${CMAKE_SOURCE_DIR}/src/capture/clips/clip_info.cpp
    ${CMAKE_SOURCE_DIR}/src/capture/clips/clip_request.cpp
    ${CMAKE_SOURCE_DIR}/src/capture/clips/clip_trim.cpp
    ${CMAKE_SOURCE_DIR}/src/capture/clips/clip_mix.cpp
    ${CMAKE_SOURCE_DIR}/src/capture/clips/mp4_writer.cpp
    ${CMAKE_SOURCE_DIR}/src/core/log.cpp
    ${CMAKE_SOURCE_DIR}/src/core/text.cpp
    ${CMAKE_SOURCE_DIR}/src/core/clock.cpp
    ${CMAKE_SOURCE_DIR}/src/core/private_file.cpp)
  target_include_directories(vedur_fuzz_clips PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(vedur_fuzz_clips PUBLIC ${VEDUR_FUZZ_FLAGS})
  target_link_libraries(vedur_fuzz_clips PUBLIC Threads::Threads fmt::fmt nlohmann_json::nlohmann_json
                        tl::expected PkgConfig::OPUS)
  add_custom_target(vedur_fuzz_targets)
  foreach(name reader info trim mix)
    add_executable(fuzz_clip_${name} ${CMAKE_SOURCE_DIR}/fuzz/clip_${name}_fuzz.cpp)
    target_link_libraries(fuzz_clip_${name} PRIVATE vedur_fuzz_clips)
    target_link_options(fuzz_clip_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    add_dependencies(vedur_fuzz_targets fuzz_clip_${name})
  endforeach()
endif()
