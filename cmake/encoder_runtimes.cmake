# The hardware encoder runtimes' stand-ins: shared libraries of their own (src/os/encoders/runtimes),
# which the program loads at run time by the names the drivers give them, through the loader's
# name map (src/os/dynlib). They link no product code: they reach the simulated machine only
# through the host table the loader hands them. The loader learns their build paths from
# compile definitions on its own source file.
set(VEDUR_RUNTIME_DIR ${CMAKE_SOURCE_DIR}/src/os/encoders/runtimes)
foreach(rt nvenc amf)
  add_library(vedur_${rt}_runtime SHARED ${VEDUR_RUNTIME_DIR}/${rt}_runtime.cpp)
  target_include_directories(vedur_${rt}_runtime PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(vedur_${rt}_runtime PRIVATE ${VEDUR_WARNINGS})
  set_target_properties(vedur_${rt}_runtime PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endforeach()
# The AMF runtime encodes with the software cores (vedur_soft_cores_pic below); everything it
# uses is in it or in the libraries it names.
target_link_libraries(vedur_amf_runtime PRIVATE vedur_soft_cores_pic Threads::Threads)
target_link_options(vedur_amf_runtime PRIVATE -Wl,--no-undefined)

set_source_files_properties(${CMAKE_SOURCE_DIR}/src/os/dynlib/dynlib.cpp PROPERTIES
  COMPILE_DEFINITIONS
  "VEDUR_NVENC_RUNTIME_PATH=\"$<TARGET_FILE:vedur_nvenc_runtime>\";VEDUR_AMF_RUNTIME_PATH=\"$<TARGET_FILE:vedur_amf_runtime>\"")
# The software cores the runtimes encode with, built position-independent for the runtimes:
# the soft cores and the few GPU pixel helpers they use, no texture or device code. The product
# library links the same objects instead of compiling these sources a second time
# (VEDUR_SOFT_CORE_SOURCES is taken out of its sources).
file(GLOB VEDUR_SOFT_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/os/encoders/soft/*.cpp)
list(REMOVE_ITEM VEDUR_SOFT_CORE_SOURCES ${CMAKE_SOURCE_DIR}/src/os/encoders/soft/frame_view.cpp)
list(APPEND VEDUR_SOFT_CORE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/os/gpu/types.cpp ${CMAKE_SOURCE_DIR}/src/os/gpu/convert.cpp)
add_library(vedur_soft_cores_pic STATIC ${VEDUR_SOFT_CORE_SOURCES})
target_include_directories(vedur_soft_cores_pic PUBLIC ${CMAKE_SOURCE_DIR}/src)
vedur_unity(vedur_soft_cores_pic)
target_compile_options(vedur_soft_cores_pic PRIVATE ${VEDUR_WARNINGS})
set_target_properties(vedur_soft_cores_pic PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(vedur_soft_cores_pic PUBLIC fmt::fmt tl::expected PkgConfig::AOM PkgConfig::OPENH264)
target_link_libraries(vedur_nvenc_runtime PRIVATE vedur_soft_cores_pic Threads::Threads)

# Whatever links the product gets the runtimes built first.
add_library(vedur_encoder_runtimes INTERFACE)
add_dependencies(vedur_encoder_runtimes vedur_nvenc_runtime vedur_amf_runtime)
list(APPEND VEDUR_LIB_DEPS vedur_encoder_runtimes vedur_soft_cores_pic)
