# The embedded front end and the default window icon, generated when the program is built:
# tools/asset_table_gen turns frontend/ into the asset table (brotli, libbrotlienc), tools/icon_gen
# draws the icon (FreeType, DejaVu Sans Bold). Their sources go into the product's library; the
# product decodes with libbrotlidec.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
set(VEDUR_ICON_FONT /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf CACHE FILEPATH
    "Bold sans-serif font the default window icon's letter is drawn with")
if(NOT EXISTS ${VEDUR_ICON_FONT})
  message(FATAL_ERROR "icon font ${VEDUR_ICON_FONT} not found (Debian: fonts-dejavu-core)")
endif()

set(VEDUR_TOOLS_DIR ${CMAKE_SOURCE_DIR}/tools)
set(VEDUR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VEDUR_GENERATED_DIR})

add_executable(vedur_asset_table_gen ${VEDUR_TOOLS_DIR}/asset_table_gen.cpp ${VEDUR_TOOLS_DIR}/phf_build.cpp
               ${CMAKE_SOURCE_DIR}/src/context/phf.cpp ${CMAKE_SOURCE_DIR}/src/core/random.cpp)
target_include_directories(vedur_asset_table_gen PRIVATE ${CMAKE_SOURCE_DIR}/src ${VEDUR_TOOLS_DIR})
target_compile_options(vedur_asset_table_gen PRIVATE ${VEDUR_WARNINGS})
target_link_libraries(vedur_asset_table_gen PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

add_executable(vedur_icon_gen ${VEDUR_TOOLS_DIR}/icon_gen.cpp)
target_include_directories(vedur_icon_gen PRIVATE ${VEDUR_TOOLS_DIR})
target_compile_options(vedur_icon_gen PRIVATE ${VEDUR_WARNINGS})
target_link_libraries(vedur_icon_gen PRIVATE PkgConfig::FREETYPE)

# vedur_generate_asset_table(<front-end folder> <output .cpp> <qualified function>): the file
# list's digest is on the command line, so a removed file also regenerates the table.
function(vedur_generate_asset_table folder output function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  list(SORT files)
  string(MD5 digest "${files}")
  add_custom_command(OUTPUT ${output}
    COMMAND vedur_asset_table_gen ${folder} ${output} ${function} files-${digest}
    DEPENDS vedur_asset_table_gen ${files}
    COMMENT "Embedding ${folder}" VERBATIM)
endfunction()

vedur_generate_asset_table(${CMAKE_SOURCE_DIR}/frontend ${VEDUR_GENERATED_DIR}/embedded_assets.cpp
                           vedur::context::embedded_asset_data)
add_custom_command(OUTPUT ${VEDUR_GENERATED_DIR}/default_icon.cpp
  COMMAND vedur_icon_gen ${VEDUR_ICON_FONT} Vedur ${VEDUR_GENERATED_DIR}/default_icon.cpp
          vedur::context::default_window_icon_rgba
  DEPENDS vedur_icon_gen ${VEDUR_ICON_FONT}
  COMMENT "Drawing the default window icon" VERBATIM)

add_library(vedur_generated OBJECT ${VEDUR_GENERATED_DIR}/embedded_assets.cpp
            ${VEDUR_GENERATED_DIR}/default_icon.cpp)
target_include_directories(vedur_generated PRIVATE ${CMAKE_SOURCE_DIR}/src)
list(APPEND VEDUR_LIB_DEPS vedur_generated PkgConfig::BROTLIDEC)
