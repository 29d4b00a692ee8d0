# Builds tests/compile/received-kinds.cpp once per case and checks the outcome: the well-formed
# receiver compiles, each omission fails with the message that names it.
#
# Usage: cmake -DCOMPILER=<c++> -DSOURCE_DIR=<checkout> -P expect.cmake
cmake_minimum_required(VERSION 3.25)
# Each case: its number, the kind its failure is about, and the message that names what is wrong.
set(cases
  "0||"
  "1|Ping|a kind's handler returns nothing"
  "2|Ping|a kind the extension may send has no handler"
  "3|AppStatus|the application's own kind never reaches it"
  "4|Ping|a kind listed in Ignored<...> has a handler too")
set(faults 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 number)
  list(GET fields 1 kind)
  list(GET fields 2 expected)
  execute_process(
    COMMAND ${COMPILER} -std=c++23 -fsyntax-only -DBB_CASE=${number}
      -I${SOURCE_DIR}/include -I${SOURCE_DIR}/src ${SOURCE_DIR}/tests/compile/received-kinds.cpp
    RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_VARIABLE output)
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      message(SEND_ERROR "case ${number}: the well-formed receiver does not compile:\n${errors}")
      math(EXPR faults "${faults} + 1")
    endif()
  elseif(result EQUAL 0)
    message(SEND_ERROR "case ${number}: compiles, but should fail with \"${expected}\"")
    math(EXPR faults "${faults} + 1")
  else()
    string(FIND "${errors}" "${expected}" found)
    if(found EQUAL -1)
      message(SEND_ERROR "case ${number}: fails without \"${expected}\":\n${errors}")
      math(EXPR faults "${faults} + 1")
    elseif(NOT errors MATCHES "(Kind = |checkReceivedKind<)(browser_bridge::)?${kind}[];,>]")
      message(SEND_ERROR "case ${number}: the failure does not name ${kind}:\n${errors}")
      math(EXPR faults "${faults} + 1")
    endif()
  endif()
endforeach()
if(faults EQUAL 0)
  message(STATUS "every case compiles or fails as it should")
endif()
