# The asset bench serves from the product's table and from the fixture front end's (a larger text
# and incompressible bytes), generated for it by the same tool.
vedur_generate_asset_table(${CMAKE_SOURCE_DIR}/tests/fixtures/asset_frontend
                           ${VEDUR_GENERATED_DIR}/bench_fixture_assets.cpp vedur::bench::fixture_asset_data)
target_sources(${VEDUR_BENCH_TARGET} PRIVATE ${VEDUR_GENERATED_DIR}/bench_fixture_assets.cpp)
