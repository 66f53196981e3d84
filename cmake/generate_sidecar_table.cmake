# Writes the table of the sidecar sources the program carries.
#
#   cmake -DSOURCE_DIR=src/addons/sidecars -DOUTPUT=<file.inc> [-DPINS_DIR=<folder>] -P generate_sidecar_table.cmake
#
# A sidecar that downloads model files carries the line
#   _BUILD_PINS_JSON = "{}"  # quillmarsh:build-pins
# and, when PINS_DIR/<id>.json holds that add-on's release pins (a JSON object other than {}), the compiled copy
# has the object in place of "{}" as a string literal; otherwise the bytes are the source's.
#
# SOURCE_DIR/files.txt lists "<add-on id> <file name>" a line in the order the files are written (lines
# starting with "#" and blank lines are skipped); the bytes are those of SOURCE_DIR/<id>/<name>, unchanged.
# The output defines the byte arrays and COMPILED_SIDECAR_FILES, rows of {id, name, bytes, size} ended by a
# row of nulls (src/addons/files.cpp includes it). Names are checked so that they stay inside the add-on's
# folder and can sit in a string literal; a listed file that is missing, or a file that is not listed, stops
# the build, so what the program writes is always exactly the folder's content.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SOURCE_DIR OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "generate_sidecar_table.cmake needs -DSOURCE_DIR=<folder> and -DOUTPUT=<file>")
endif()

set(manifest "${SOURCE_DIR}/files.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "${manifest} is missing")
endif()
file(STRINGS "${manifest}" lines)

set(arrays "")
set(rows "")
set(listed)
set(index 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*#" OR line MATCHES "^[ \t]*$")
    continue()
  endif()
  if(NOT line MATCHES "^([a-z0-9-]+) ([A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*)$")
    message(FATAL_ERROR "${manifest}: cannot read the line '${line}'")
  endif()
  set(id "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  if("/${name}/" MATCHES "/\\.\\.?/")
    message(FATAL_ERROR "${manifest}: '${name}' leaves the add-on's folder")
  endif()
  set(path "${SOURCE_DIR}/${id}/${name}")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "${manifest} lists ${id}/${name}, which is not a file")
  endif()
  list(APPEND listed "${id}/${name}")

  set(pins "{}")
  if(DEFINED PINS_DIR AND EXISTS "${PINS_DIR}/${id}.json")
    file(READ "${PINS_DIR}/${id}.json" pins)
    string(STRIP "${pins}" pins)
  endif()
  set(marker "_BUILD_PINS_JSON = \"{}\"  # quillmarsh:build-pins")
  if(NOT pins STREQUAL "{}")
    file(READ "${path}" source)
    string(FIND "${source}" "${marker}" at)
    if(NOT at EQUAL -1)
      # JSON has no raw line breaks inside its strings, so dropping them keeps the object; then it is quoted as a
      # string literal that Python and JSON read alike.
      string(REPLACE "\n" "" literal "${pins}")
      string(REPLACE "\\" "\\\\" literal "${literal}")
      string(REPLACE "\"" "\\\"" literal "${literal}")
      string(REPLACE "${marker}" "_BUILD_PINS_JSON = \"${literal}\"  # quillmarsh:build-pins" source "${source}")
      get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
      set(path "${output_dir}/pinned-sidecar-${index}")
      file(WRITE "${path}" "${source}")
    endif()
  endif()

  file(SIZE "${path}" size)
  if(size EQUAL 0)
    string(APPEND arrays "const unsigned char SIDECAR_FILE_${index}[1] = {0};\n")
  else()
    file(READ "${path}" hex HEX)
    string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const unsigned char SIDECAR_FILE_${index}[] = {${bytes}};\n")
  endif()
  string(APPEND rows "    {\"${id}\", \"${name}\", SIDECAR_FILE_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(GLOB_RECURSE present RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
list(REMOVE_ITEM present "files.txt")
foreach(file IN LISTS present)
  if(NOT file IN_LIST listed)
    message(FATAL_ERROR "${SOURCE_DIR}/${file} is not listed in ${manifest}")
  endif()
endforeach()

set(text "// Generated from ${SOURCE_DIR} by cmake/generate_sidecar_table.cmake at build time; not to be edited.\n")
string(APPEND text "${arrays}")
string(APPEND text "constexpr CompiledSidecarFile COMPILED_SIDECAR_FILES[] = {\n${rows}    {nullptr, nullptr, nullptr, 0},\n};\n")

# Written only when it changes, so an unchanged set recompiles nothing.
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
