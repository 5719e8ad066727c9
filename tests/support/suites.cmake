# Writes one CTest test per test source file of the test program (run after each link of it).
# Starting the test program costs more than most of its tests take (about half a second under
# the sanitizers), so the suites of one file share one process, as they already share its code.
#   -D PROGRAM=<test program> -D OUTPUT=<file to write> -D WORKING_DIRECTORY=<folder> -D TIMEOUT=<s>
#   -D SOURCE_DIR=<folder the test files' paths are shown relative to>
set(listing_file "${OUTPUT}.json")
execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_output=json:${listing_file}"
  OUTPUT_QUIET
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${errors}")
endif()
file(READ "${listing_file}" listing)

# The tests run with a home folder of their own: a shell that a test starts must not read the
# developer's start-up files (a slow or locked one would hold the test), and nothing a test
# writes under the home folder may land in the real one.
set(home "${WORKING_DIRECTORY}/test-home")
file(MAKE_DIRECTORY "${home}")

# Each suite goes with the file of its first test: "shell/settings" for tests/shell/settings_test.cpp.
set(names "")
string(JSON suite_count LENGTH "${listing}" testsuites)
if(suite_count EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} listed no test suite")
endif()
math(EXPR last "${suite_count} - 1")
foreach(index RANGE ${last})
  string(JSON suite GET "${listing}" testsuites ${index} name)
  string(JSON file GET "${listing}" testsuites ${index} testsuite 0 file)
  file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
  string(REGEX REPLACE "(_test)?\\.cpp$" "" name "${name}")
  string(MAKE_C_IDENTIFIER "${name}" key)
  if(NOT DEFINED filter_${key})
    list(APPEND names "${name}")
    set(filter_${key} "${suite}.*")
  else()
    string(APPEND filter_${key} ":${suite}.*")
  endif()
endforeach()

set(content "")
foreach(name IN LISTS names)
  string(MAKE_C_IDENTIFIER "${name}" key)
  string(APPEND content
    "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter_${key}}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] TIMEOUT ${TIMEOUT}\n"
    "  ENVIRONMENT [==[HOME=${home}]==])\n")
endforeach()
file(WRITE "${OUTPUT}" "${content}")
