# Writes the rows of the Content-Type table from the system's MIME list.
#
#   cmake -DINPUT=/etc/mime.types -DOUTPUT=<file.inc> -P generate_mime_table.cmake
#
# Each line of the list is a type followed by its extensions. An extension
# listed under several types keeps the first one; extensions are compared
# without regard to letter case, so they are written in lower case. The
# output is one C++ initializer row per extension ({"ext", "type"},), in
# byte order of the extension, to be included inside an array definition
# (src/server/static_files.cpp).
#
# An extension holding a dot can never be what follows a name's last dot, and
# anything that could not sit inside a plain string literal is left out, so
# the output is always valid C++ whatever the list holds.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "generate_mime_table.cmake needs -DINPUT=<mime.types> and -DOUTPUT=<file>")
endif()
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "${INPUT} is missing: install the media-types package (scripts/install-deps)")
endif()

file(STRINGS "${INPUT}" lines)
set(extensions)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*#" OR line MATCHES "^[ \t]*$")
    continue()
  endif()
  string(REGEX MATCHALL "[^ \t]+" fields "${line}")
  list(POP_FRONT fields type)
  if(NOT type MATCHES "^[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]*/[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]*$")
    continue()
  endif()
  foreach(extension IN LISTS fields)
    string(TOLOWER "${extension}" extension)
    if(NOT extension MATCHES "^[a-z0-9_+-]+$")
      continue()
    endif()
    if(NOT DEFINED "type_of_${extension}")
      set("type_of_${extension}" "${type}")
      list(APPEND extensions "${extension}")
    endif()
  endforeach()
endforeach()

list(LENGTH extensions count)
if(count EQUAL 0)
  message(FATAL_ERROR "${INPUT} lists no extension")
endif()
list(SORT extensions COMPARE STRING)

set(text "// Generated from ${INPUT} by cmake/generate_mime_table.cmake at build time; not to be edited.\n")
foreach(extension IN LISTS extensions)
  string(APPEND text "{\"${extension}\", \"${type_of_${extension}}\"},\n")
endforeach()

# Written only when it changes, so a rebuilt list that says the same thing recompiles nothing.
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
