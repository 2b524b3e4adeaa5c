# The launcher database fixtures: protoc writes them from our own schema and text records when
# a test program that uses them is built (this file is included by each such program's folder);
# the tests find them in VEDUR_GENERATED_FIXTURES.
set(_lf_out ${CMAKE_BINARY_DIR}/generated/fixtures/launchers)
if(NOT TARGET vedur_launcher_fixtures)
  if(NOT VEDUR_PROTOC)
    message(FATAL_ERROR "the launcher tests need protoc (scripts/install-deps: protobuf-compiler)")
  endif()
  set(_lf_src ${CMAKE_SOURCE_DIR}/tests/fixtures/launchers/battlenet)
  file(MAKE_DIRECTORY ${_lf_out})
  set(_lf_dbs "")
  foreach(_lf_name product product_two)
    add_custom_command(OUTPUT ${_lf_out}/${_lf_name}.db
      COMMAND ${VEDUR_PROTOC} --proto_path=${_lf_src} --encode=vedur.fixture.Database product.proto
              < ${_lf_src}/${_lf_name}.textproto > ${_lf_out}/${_lf_name}.db
      DEPENDS ${_lf_src}/product.proto ${_lf_src}/${_lf_name}.textproto
      WORKING_DIRECTORY ${_lf_src}
      COMMENT "protoc: ${_lf_name}.db" VERBATIM)
    list(APPEND _lf_dbs ${_lf_out}/${_lf_name}.db)
  endforeach()
  add_custom_target(vedur_launcher_fixtures DEPENDS ${_lf_dbs})
endif()
add_dependencies(${VEDUR_TEST_TARGET} vedur_launcher_fixtures)
target_compile_definitions(${VEDUR_TEST_TARGET} PRIVATE
  VEDUR_GENERATED_FIXTURES="${_lf_out}" VEDUR_PROTOC="${VEDUR_PROTOC}")
