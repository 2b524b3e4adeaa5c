# The hardware encoder runtimes' stand-ins: shared libraries of their own (src/os/encoders/runtimes),
# which the program loads at run time by the names the drivers give them, through the loader's
# name map (src/os/dynlib). They link no product code: they reach the simulated machine only
# through the host table the loader hands them. The loader learns their build paths from
# compile definitions on its own source file.
set(VEDUR_RUNTIME_DIR ${CMAKE_SOURCE_DIR}/src/os/encoders/runtimes)
# The software cores the runtimes encode with (src/os/encoders/soft) and the pixel helpers they
# use, compiled again into a position-independent library of their own for the runtimes.
file(GLOB VEDUR_RUNTIME_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/os/encoders/soft/*.cpp)
add_library(vedur_runtime_cores STATIC ${VEDUR_RUNTIME_CORE_SOURCES}
  ${CMAKE_SOURCE_DIR}/src/os/gpu/types.cpp ${CMAKE_SOURCE_DIR}/src/os/gpu/convert.cpp)
set_target_properties(vedur_runtime_cores PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(vedur_runtime_cores PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(vedur_runtime_cores PRIVATE ${VEDUR_WARNINGS})
# The cores' texture helper names the GPU stand-in's texture class, which the runtimes never
# see: no run-time type checks that would need its type information.
if(VEDUR_SANITIZE)
  target_compile_options(vedur_runtime_cores PRIVATE -fno-sanitize=vptr)
endif()
target_link_libraries(vedur_runtime_cores PUBLIC fmt::fmt tl::expected PkgConfig::AOM PkgConfig::OPENH264
  Threads::Threads)
foreach(rt nvenc amf)
  add_library(vedur_${rt}_runtime SHARED ${VEDUR_RUNTIME_DIR}/${rt}_runtime.cpp)
  target_include_directories(vedur_${rt}_runtime PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(vedur_${rt}_runtime PRIVATE ${VEDUR_WARNINGS})
  set_target_properties(vedur_${rt}_runtime PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endforeach()
target_link_libraries(vedur_amf_runtime PRIVATE vedur_runtime_cores)
# Everything the runtime uses is in it or in the libraries it names.
target_link_options(vedur_amf_runtime PRIVATE -Wl,--no-undefined)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/os/dynlib/dynlib.cpp PROPERTIES
  COMPILE_DEFINITIONS
  "VEDUR_NVENC_RUNTIME_PATH=\"$<TARGET_FILE:vedur_nvenc_runtime>\";VEDUR_AMF_RUNTIME_PATH=\"$<TARGET_FILE:vedur_amf_runtime>\"")
# Whatever links the product gets the runtimes built first.
add_library(vedur_encoder_runtimes INTERFACE)
add_dependencies(vedur_encoder_runtimes vedur_nvenc_runtime vedur_amf_runtime)
list(APPEND VEDUR_LIB_DEPS vedur_encoder_runtimes)
