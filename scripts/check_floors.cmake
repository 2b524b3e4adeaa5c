# Checks that no include under src/ runs up a floor. The floors, bottom to top:
#   core/      shared by all; includes nothing of ours above it
#   os/        the platform layer; may include core/
#   command/   the command-call types; may include core/ and os/
#   subsystems every other folder (capture/, context/, notify/, system/, ...); may include the
#              floors below and each other
#   shell/     the application; may include everything
# Run as a test: cmake -DVEDUR_SRC=<src folder> -P check_floors.cmake (fails listing every
# offending line).
cmake_minimum_required(VERSION 3.25)

if(NOT VEDUR_SRC)
  message(FATAL_ERROR "check_floors: VEDUR_SRC is not set")
endif()

set(_ranks core 0 os 1 command 2 shell 4)
set(_subsystem_rank 3)

# Includes that run up a floor today and are still to be moved: "file:included header". The
# shell stand-in carries the application's configuration types, which live in context/. A new
# entry needs a reason; an entry that no longer matches fails the check so the list only shrinks.
set(_known
  "os/shell/app.h:context/app_context.h"
  "os/shell/backend.h:context/config.h")
set(_known_seen "")

function(_floor_of dir out)
  list(FIND _ranks ${dir} i)
  if(i EQUAL -1)
    set(${out} ${_subsystem_rank} PARENT_SCOPE)
  else()
    math(EXPR j "${i} + 1")
    list(GET _ranks ${j} r)
    set(${out} ${r} PARENT_SCOPE)
  endif()
endfunction()

# The floors are the folders directly under src/.
file(GLOB _entries RELATIVE ${VEDUR_SRC} ${VEDUR_SRC}/*)
set(_floors "")
foreach(e ${_entries})
  if(IS_DIRECTORY ${VEDUR_SRC}/${e})
    list(APPEND _floors ${e})
  endif()
endforeach()
list(JOIN _floors "|" _floor_alt)

set(_violations "")
foreach(floor ${_floors})
  _floor_of(${floor} own)
  file(GLOB_RECURSE _files ${VEDUR_SRC}/${floor}/*.h ${VEDUR_SRC}/${floor}/*.cpp)
  foreach(f ${_files})
    file(RELATIVE_PATH rel ${VEDUR_SRC} ${f})
    file(STRINGS ${f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${_lines})
      if(line MATCHES "#[ \t]*include[ \t]*[\"<](\\.\\./)")
        list(APPEND _violations "src/${rel}: ${line} (a relative include past its folder)")
      elseif(line MATCHES "#[ \t]*include[ \t]*[\"<](${_floor_alt})/")
        set(target ${CMAKE_MATCH_1})
        _floor_of(${target} theirs)
        string(REGEX REPLACE ".*[\"<]([^\">]+)[\">].*" "\\1" header "${line}")
        if(theirs GREATER own AND "${rel}:${header}" IN_LIST _known)
          list(APPEND _known_seen "${rel}:${header}")
        elseif(theirs GREATER own)
          list(APPEND _violations "src/${rel}: ${line} (${floor}/ may not include ${target}/)")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

foreach(k ${_known})
  if(NOT k IN_LIST _known_seen)
    list(APPEND _violations "${k}: listed as a known exception but no longer found; drop it from the list")
  endif()
endforeach()

if(_violations)
  list(JOIN _violations "\n  " _text)
  message(FATAL_ERROR "includes that run up a floor:\n  ${_text}")
endif()
list(LENGTH _floors n)
message(STATUS "include floors hold across ${n} folders: ${_floors}")
