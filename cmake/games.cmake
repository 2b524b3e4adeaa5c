# Game detection (src/capture/games): an object library of its own whose objects go into the
# product's library. Every source in that folder belongs to it (the folder's files are added
# by their own authors without touching the build); it may use what the product's library
# offers below it (core/, os/, ICU, libcurl through os/net).
file(GLOB_RECURSE VEDUR_GAMES_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/capture/games/*.cpp)
add_library(vedur_games OBJECT ${VEDUR_GAMES_SOURCES})
target_include_directories(vedur_games PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(vedur_games PRIVATE ${VEDUR_WARNINGS})
target_link_libraries(vedur_games PUBLIC fmt::fmt nlohmann_json::nlohmann_json tl::expected)
if(COMMAND vedur_unity)
  vedur_unity(vedur_games)
endif()
list(APPEND VEDUR_LIB_DEPS vedur_games)

# protoc writes the launcher database fixtures of the tests from text and our own schema.
find_program(VEDUR_PROTOC protoc)
