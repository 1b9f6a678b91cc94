# Run as a script after a test program is linked: lists its tests and writes a CTest file with
# one test per suite (the program run with --gtest_filter=<suite>.*).
#   cmake -DEXECUTABLE=... -DTARGET=... -DOUTPUT=... -DBUILD_DIR=... -P GTestSuitesDiscover.cmake
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(counts)
set(suite)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND suite)
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(script "# Generated from ${EXECUTABLE} --gtest_list_tests\n")
foreach(suite IN LISTS suites)
  if(suite MATCHES "^DISABLED_" OR count_${suite} EQUAL 0)
    continue()
  endif()
  # Five minutes for a lone test; a suite gets two more for each further test, up to fifteen.
  math(EXPR timeout "300 + 120 * (${count_${suite}} - 1)")
  if(timeout GREATER 900)
    set(timeout 900)
  endif()
  string(APPEND script
    "add_test([==[${TARGET}.${suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${TARGET}.${suite}]==] PROPERTIES TIMEOUT ${timeout}"
    " ENVIRONMENT [==[KESTRO_BUILD_DIR=${BUILD_DIR}]==])\n")
endforeach()
file(WRITE "${OUTPUT}" "${script}")
