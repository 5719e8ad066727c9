# Writes one CTest test per GoogleTest suite of the test program (run after each link of it).
# Starting the test program costs more than most of its tests take (about half a second under
# the sanitizers), so a suite's tests share one process, as its fixtures already share code.
#   -D PROGRAM=<test program> -D OUTPUT=<file to write> -D WORKING_DIRECTORY=<folder> -D TIMEOUT=<s>
execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${errors}")
endif()

# The tests run with a home folder of their own: a shell that a test starts must not read the
# developer's start-up files (a slow or locked one would hold the test), and nothing a test
# writes under the home folder may land in the real one.
set(home "${WORKING_DIRECTORY}/test-home")
file(MAKE_DIRECTORY "${home}")

set(content "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite line starts in the first column and ends with a dot, perhaps followed by a comment
  # naming the type parameter; test lines are indented.
  if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([==[${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] TIMEOUT ${TIMEOUT}\n"
      "  ENVIRONMENT [==[HOME=${home}]==])\n")
  endif()
endforeach()
if(content STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} listed no test suite")
endif()
file(WRITE "${OUTPUT}" "${content}")
