# The asset tests read a second table, generated from a fixture front end by the same tool as
# the product's, the product's own front end for byte-exact comparison, and the layout search
# of the generator; they run the generator itself on folders it must refuse.
vedur_generate_asset_table(${CMAKE_SOURCE_DIR}/tests/fixtures/asset_frontend
                           ${VEDUR_GENERATED_DIR}/fixture_assets.cpp vedur::test::fixture_asset_data)
target_sources(${VEDUR_TEST_TARGET} PRIVATE ${VEDUR_GENERATED_DIR}/fixture_assets.cpp
               ${VEDUR_TOOLS_DIR}/phf_build.cpp)
target_include_directories(${VEDUR_TEST_TARGET} PRIVATE ${VEDUR_TOOLS_DIR})
target_link_libraries(${VEDUR_TEST_TARGET} PRIVATE PkgConfig::BROTLIENC)
target_compile_definitions(${VEDUR_TEST_TARGET} PRIVATE
  VEDUR_FRONTEND_DIR="${CMAKE_SOURCE_DIR}/frontend"
  VEDUR_ASSET_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures/asset_frontend"
  VEDUR_ASSET_TABLE_GEN="$<TARGET_FILE:vedur_asset_table_gen>")
add_dependencies(${VEDUR_TEST_TARGET} vedur_asset_table_gen)
