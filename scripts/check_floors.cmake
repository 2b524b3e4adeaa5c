# Checks that no include under src/ runs up a floor. The floors, bottom to top:
#   core/      shared by all; includes nothing of ours above it
#   os/        the platform layer; may include core/
#   command/   the command-call types; may include core/ and os/
#   subsystems every other folder (capture/, context/, notify/, system/, ...); may include the
#              floors below and each other
#   shell/     the application; may include everything
# A subsystem may have floors of its own inside it (_inner_floors below): every file of it then
# sits in one of those folders, and a folder includes only the folders of lower inner floors (two
# folders on one floor include neither the other). Subsystems above still include any of them.
# Run as a test: cmake -DVEDUR_SRC=<src folder> -P check_floors.cmake (fails listing every
# offending line). -DVEDUR_FLOORS_KNOWN=<list> replaces the known exceptions below (for a
# checked tree other than the product's).
cmake_minimum_required(VERSION 3.25)

if(NOT VEDUR_SRC)
  message(FATAL_ERROR "check_floors: VEDUR_SRC is not set")
endif()

set(_ranks core 0 os 1 command 2 shell 4)
set(_subsystem_rank 3)

# Inner floors, bottom to top: "folder:rank", folders of one rank on one floor.
set(_inner_parents capture)
set(_inner_floors_capture wire:0 platform:1 encode:2 pipeline:2 games:3 clips:3 session:4)

# Includes that run up a floor today and are still to be moved: "file:included header". The
# shell stand-in carries the application's configuration types, which live in context/. A new
# entry needs a reason; an entry that no longer matches fails the check so the list only shrinks.
if(DEFINED VEDUR_FLOORS_KNOWN)
  set(_known ${VEDUR_FLOORS_KNOWN})
else()
  set(_known
    "os/shell/app.h:context/app_context.h"
    "os/shell/backend.h:context/config.h")
endif()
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

# The inner floor of `path` (relative to src/, below a folder of _inner_parents): its folder
# and rank, or an empty rank when it sits in none of the listed folders.
function(_inner_floor_of parent path out_folder out_rank)
  set(${out_folder} "" PARENT_SCOPE)
  set(${out_rank} "" PARENT_SCOPE)
  if(NOT path MATCHES "^${parent}/([^/]+)/")
    return()
  endif()
  set(folder ${CMAKE_MATCH_1})
  foreach(entry ${_inner_floors_${parent}})
    string(REPLACE ":" ";" pair ${entry})
    list(GET pair 0 name)
    list(GET pair 1 rank)
    if(name STREQUAL folder)
      set(${out_folder} ${folder} PARENT_SCOPE)
      set(${out_rank} ${rank} PARENT_SCOPE)
      return()
    endif()
  endforeach()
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
  set(inner_parent "")
  if(floor IN_LIST _inner_parents)
    set(inner_parent ${floor})
  endif()
  file(GLOB_RECURSE _files ${VEDUR_SRC}/${floor}/*.h ${VEDUR_SRC}/${floor}/*.cpp)
  foreach(f ${_files})
    file(RELATIVE_PATH rel ${VEDUR_SRC} ${f})
    if(inner_parent)
      _inner_floor_of(${inner_parent} ${rel} own_folder own_inner)
      if(own_inner STREQUAL "")
        string(REGEX REPLACE ":[0-9]+" "" listed "${_inner_floors_${inner_parent}}")
        list(JOIN listed ", " listed)
        list(APPEND _violations
             "src/${rel}: sits in no floor of ${inner_parent}/ (a file belongs in one of: ${listed})")
      endif()
    endif()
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
        elseif(inner_parent AND NOT own_inner STREQUAL "" AND target STREQUAL inner_parent)
          _inner_floor_of(${inner_parent} ${header} their_folder their_inner)
          if(their_inner STREQUAL "")
            list(APPEND _violations
                 "src/${rel}: ${line} (${header} sits in no floor of ${inner_parent}/)")
          elseif(NOT their_folder STREQUAL own_folder AND NOT their_inner LESS own_inner)
            set(from ${inner_parent}/${own_folder})
            list(APPEND _violations
                 "src/${rel}: ${line} (${from}/ may not include ${inner_parent}/${their_folder}/)")
          endif()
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
  message(FATAL_ERROR "include floors do not hold:\n  ${_text}")
endif()
list(LENGTH _floors n)
message(STATUS "include floors hold across ${n} folders: ${_floors}")
