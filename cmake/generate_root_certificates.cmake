# Writes the online sources' built-in root certificates from Debian's
# ca-certificates bundle.
#
#   cmake -DINPUT=/etc/ssl/certs/ca-certificates.crt -DOUTPUT=<file.inc> -P generate_root_certificates.cmake
#
# The output is the bundle's certificate blocks as adjacent C++ string
# literals, one per line of PEM, to be included as the initializer of a
# character array (src/online/client.cpp). Only the lines from a
# "-----BEGIN CERTIFICATE-----" to its "-----END CERTIFICATE-----" are kept,
# and those hold only base64 and the markers, so the output is always valid
# C++ whatever else the file holds.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "generate_root_certificates.cmake needs -DINPUT=<bundle> and -DOUTPUT=<file>")
endif()
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "${INPUT} is missing: install the ca-certificates package (scripts/install-deps)")
endif()

file(STRINGS "${INPUT}" lines)
set(rows "")
set(inside FALSE)
set(count 0)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "-----BEGIN CERTIFICATE-----")
    set(inside TRUE)
  endif()
  if(inside)
    if(NOT line MATCHES "^[-A-Za-z0-9+/= ]*$")
      message(FATAL_ERROR "${INPUT}: unexpected text inside a certificate block")
    endif()
    string(APPEND rows "\"${line}\\n\"\n")
  endif()
  if(line STREQUAL "-----END CERTIFICATE-----")
    set(inside FALSE)
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${INPUT} holds no certificate")
endif()

# Written only when it changed, so a rebuild does not recompile the client.
set(text "// ${count} root certificates from ${INPUT}, generated at build time.\n${rows}")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
