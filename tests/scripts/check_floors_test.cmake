# The include-floor check (scripts/check_floors.cmake) on small source trees of its own: a tree
# whose every include keeps to the floors passes, and each case below plants one file into that
# tree and must make the check fail naming exactly that file's fault.
# Run as a test: cmake -DCHECK=<check_floors.cmake> -DWORK=<scratch folder> -P check_floors_test.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT CHECK OR NOT WORK)
  message(FATAL_ERROR "check_floors_test: CHECK and WORK must be set")
endif()

# A tree that keeps every floor, also where floors meet: a stand-in's known exception, a
# subfolder inside an inner floor, subsystems including each other and every inner floor.
set(_tree
  "core/base.h|"
  "os/port.h|core/base.h"
  "os/shell/app.h|context/config.h"
  "command/call.h|os/port.h"
  "context/config.h|command/call.h"
  "notify/toast.h|capture/wire/rtp.h"
  "capture/wire/rtp.h|core/base.h"
  "capture/wire/rtcp.cpp|capture/wire/rtp.h"
  "capture/platform/wgc.h|capture/wire/rtp.h"
  "capture/encode/encoder.h|capture/platform/wgc.h"
  "capture/encode/nvenc/nvenc.cpp|capture/encode/encoder.h"
  "capture/pipeline/net_sender.h|capture/wire/rtp.h"
  "capture/games/detection.h|capture/platform/wgc.h"
  "capture/clips/clip_save.h|capture/encode/encoder.h"
  "capture/clips/clip_save.cpp|capture/pipeline/net_sender.h"
  "capture/session/loop.cpp|capture/clips/clip_save.h"
  "capture/session/games.cpp|capture/games/detection.h"
  "capture/session/notify.cpp|notify/toast.h"
  "shell/setup.cpp|capture/session/loop.h")
set(_known "os/shell/app.h:context/config.h")

set(_failures "")

# Writes the tree plus `extra` ("path|included header", or empty) under WORK/name/src and runs
# the check with `known` as its exception list. Sets _output and _result.
function(_run_check name extra known)
  set(root ${WORK}/${name}/src)
  file(REMOVE_RECURSE ${WORK}/${name})
  foreach(entry ${_tree} ${extra})
    string(REPLACE "|" ";" pair "${entry}")
    list(GET pair 0 path)
    list(LENGTH pair n)
    set(text "#pragma once\n")
    if(n GREATER 1)
      list(GET pair 1 header)
      if(NOT header STREQUAL "")
        if(header MATCHES "^<")
          string(APPEND text "#include ${header}\n")
        else()
          string(APPEND text "#include \"${header}\"\n")
        endif()
      endif()
    endif()
    file(WRITE ${root}/${path} "${text}")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DVEDUR_SRC=${root} "-DVEDUR_FLOORS_KNOWN=${known}" -P ${CHECK}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
  set(_output "${out}${err}" PARENT_SCOPE)
  set(_result ${result} PARENT_SCOPE)
endfunction()

# One planted fault: the check fails, and its one complaint contains `expected`.
function(_expect_fault name extra known expected)
  _run_check(${name} "${extra}" "${known}")
  # Every complaint is one line of the failure's list: a file of the tree or a stale exception.
  string(REGEX MATCHALL "\n +(src/[^\n]+|[^\n]+: listed as a known exception[^\n]*)" complaints "${_output}")
  list(LENGTH complaints count)
  string(FIND "${_output}" "${expected}" at)
  if(_result EQUAL 0 OR at EQUAL -1 OR NOT count EQUAL 1)
    list(APPEND _failures "${name}: expected one complaint containing \"${expected}\", got (exit ${_result}):\n${_output}")
    set(_failures "${_failures}" PARENT_SCOPE)
  endif()
endfunction()

_run_check(clean "" "${_known}")
if(NOT _result EQUAL 0 OR NOT _output MATCHES "include floors hold across")
  list(APPEND _failures "clean: a tree that keeps its floors failed (exit ${_result}):\n${_output}")
endif()

# name | planted file and its include | the complaint
_expect_fault(wire_includes_session "capture/wire/bwe.cpp|capture/session/counters.h" "${_known}"
  "src/capture/wire/bwe.cpp: #include \"capture/session/counters.h\" (capture/wire/ may not include capture/session/)")
_expect_fault(wire_includes_session_angled "capture/wire/srtp.h|<capture/session/loop.h>" "${_known}"
  "(capture/wire/ may not include capture/session/)")
_expect_fault(platform_includes_encode "capture/platform/device.h|capture/encode/encoder.h" "${_known}"
  "(capture/platform/ may not include capture/encode/)")
_expect_fault(encode_includes_session "capture/encode/nvenc/session.h|capture/session/loop.h" "${_known}"
  "src/capture/encode/nvenc/session.h: #include \"capture/session/loop.h\" (capture/encode/ may not include capture/session/)")
_expect_fault(pipeline_includes_encode "capture/pipeline/frames.cpp|capture/encode/encoder.h" "${_known}"
  "(capture/pipeline/ may not include capture/encode/)")
_expect_fault(encode_includes_pipeline "capture/encode/sender.cpp|capture/pipeline/net_sender.h" "${_known}"
  "(capture/encode/ may not include capture/pipeline/)")
_expect_fault(clips_includes_games "capture/clips/replay.cpp|capture/games/detection.h" "${_known}"
  "(capture/clips/ may not include capture/games/)")
_expect_fault(games_includes_clips "capture/games/seed.cpp|capture/clips/clip_save.h" "${_known}"
  "(capture/games/ may not include capture/clips/)")
_expect_fault(clips_includes_session "capture/clips/video.cpp|capture/session/loop.h" "${_known}"
  "(capture/clips/ may not include capture/session/)")
_expect_fault(file_directly_in_capture "capture/handle.h|core/base.h" "${_known}"
  "src/capture/handle.h: sits in no floor of capture/")
_expect_fault(file_in_unknown_folder "capture/extra/thing.cpp|core/base.h" "${_known}"
  "src/capture/extra/thing.cpp: sits in no floor of capture/")
_expect_fault(include_of_a_file_in_no_floor "capture/session/stop.cpp|capture/handle.h" "${_known}"
  "(capture/handle.h sits in no floor of capture/)")
_expect_fault(core_includes_os "core/clock.h|os/port.h" "${_known}"
  "src/core/clock.h: #include \"os/port.h\" (core/ may not include os/)")
_expect_fault(capture_includes_shell "capture/session/quit.cpp|shell/setup.h" "${_known}"
  "(capture/ may not include shell/)")
_expect_fault(relative_include "capture/session/step.cpp|../wire/rtp.h" "${_known}"
  "(a relative include past its folder)")
_expect_fault(stale_known_exception "" "${_known};os/shell/backend.h:context/config.h"
  "os/shell/backend.h:context/config.h: listed as a known exception but no longer found")

if(_failures)
  list(JOIN _failures "\n\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "the include-floor check passes its clean tree and fails each planted fault")
