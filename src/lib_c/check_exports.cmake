# Fails unless the dynamic symbols that LIBRARY defines are exactly the rc_
# functions declared in HEADER plus the names in EXTRA (nothing else may leak
# into the host's symbol namespace, and no declared function may be missing).
# Usage:
#   cmake -DNM=<nm> -DLIBRARY=<shared library> -DHEADER=<public header>
#         [-DEXTRA=<name;...>] -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var NM LIBRARY HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} is not set")
  endif()
endforeach()

file(READ "${HEADER}" header_text)
string(REGEX MATCHALL "RC_EXPORT[^;(]*[ *](rc_[a-z0-9_]+)[ ]*\\(" declarations "${header_text}")
set(expected ${EXTRA})
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "rc_[a-z0-9_]+[ ]*\\($" name "${declaration}")
  string(REGEX REPLACE "[ ]*\\($" "" name "${name}")
  list(APPEND expected "${name}")
endforeach()
if(NOT declarations)
  message(FATAL_ERROR "check_exports: no RC_EXPORT declarations found in ${HEADER}")
endif()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE nm_output ERROR_VARIABLE nm_error RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} failed on ${LIBRARY}: ${nm_error}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_output}")
set(exported "")
foreach(line IN LISTS nm_lines)
  # "<address> <type> <name>[@<version>]"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    list(APPEND exported "${CMAKE_MATCH_1}")
  endif()
endforeach()

list(SORT expected)
list(SORT exported)
if(NOT exported STREQUAL expected)
  list(JOIN exported "\n  " exported_text)
  list(JOIN expected "\n  " expected_text)
  message(FATAL_ERROR "Exported by ${LIBRARY}:\n  ${exported_text}\nExpected:\n  ${expected_text}")
endif()
list(LENGTH exported count)
message(STATUS "${LIBRARY} exports exactly the expected ${count} symbols")
