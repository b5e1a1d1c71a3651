# Writes the header that describes the shipped China list to the user: its route count and the
# date of the upstream snapshot it was cut from. Both come from the files themselves, so the
# text beside the China switch can never drift from the list the switch turns on.
#
# Inputs: LIST (the route list), PROVENANCE (its source record), OUTPUT (the header to write).
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${LIST}" _routes)
list(LENGTH _routes _count)
file(SHA256 "${LIST}" _digest)

file(READ "${PROVENANCE}" _record)
# The record must describe exactly this file, or its date says nothing about it.
string(REGEX MATCH "SHA-256: `([0-9a-f]+)`" _ "${_record}")
if(NOT CMAKE_MATCH_1 STREQUAL _digest)
  message(FATAL_ERROR "${PROVENANCE} describes a list with SHA-256 '${CMAKE_MATCH_1}', "
                      "but ${LIST} has ${_digest}")
endif()
string(REGEX MATCH "Lines \\(routes\\): ([0-9]+)" _ "${_record}")
if(NOT CMAKE_MATCH_1 EQUAL _count)
  message(FATAL_ERROR "${PROVENANCE} counts '${CMAKE_MATCH_1}' routes, ${LIST} holds ${_count}")
endif()
# The snapshot's date is the date of the source commit the list was taken from.
string(REGEX MATCH "- Commit: `[0-9a-f]+`,[ \t\r\n]+([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])"
       _ "${_record}")
set(_date "${CMAKE_MATCH_1}")
if(_date STREQUAL "")
  message(FATAL_ERROR "${PROVENANCE} names no dated source commit")
endif()

get_filename_component(_list_name "${LIST}" NAME)
set(_header "// Generated from ${_list_name} and its provenance record; do not edit.
#pragma once

namespace kivo::china_list {
// Routes in the shipped list.
inline constexpr int kRouteCount = ${_count};
// Day (year-month-day) of the upstream snapshot the list was cut from.
inline constexpr const char* kSnapshotDate = \"${_date}\";
}  // namespace kivo::china_list
")
# Unchanged content keeps its time stamp, so nothing that includes it is rebuilt for nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${_header}" @ONLY)
