# Fails unless every dynamic symbol that LIBRARY defines is one of the rc_
# functions declared in HEADER (nothing else may leak into the host's symbol
# namespace). Usage:
#   cmake -DNM=<nm> -DLIBRARY=<shared library> -DHEADER=<public header> -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var NM LIBRARY HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} is not set")
  endif()
endforeach()

file(READ "${HEADER}" header_text)
string(REGEX MATCHALL "RC_EXPORT[^;(]*[ *](rc_[a-z0-9_]+)[ ]*\\(" declarations "${header_text}")
set(declared "")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "rc_[a-z0-9_]+[ ]*\\($" name "${declaration}")
  string(REGEX REPLACE "[ ]*\\($" "" name "${name}")
  list(APPEND declared "${name}")
endforeach()
if(NOT declared)
  message(FATAL_ERROR "check_exports: no RC_EXPORT declarations found in ${HEADER}")
endif()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE nm_output ERROR_VARIABLE nm_error RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} failed on ${LIBRARY}: ${nm_error}")
endif()

string(REPLACE "\n" ";" nm_lines "${nm_output}")
set(exported "")
set(unexpected "")
foreach(line IN LISTS nm_lines)
  # "<address> <type> <name>[@<version>]"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    set(name "${CMAKE_MATCH_1}")
    list(APPEND exported "${name}")
    if(NOT name IN_LIST declared)
      list(APPEND unexpected "${name}")
    endif()
  endif()
endforeach()

list(JOIN exported "\n  " exported_text)
message(STATUS "Exported by ${LIBRARY}:\n  ${exported_text}")
if(unexpected)
  list(JOIN unexpected "\n  " unexpected_text)
  message(FATAL_ERROR "Exported symbols that are not declared rc_ functions:\n  ${unexpected_text}")
endif()
