# Writes the CTest entries of a test program, one for each of its test suites, once the program
# is linked: cmake -D program=PATH -D output=FILE -D cost=N -P register_suites.cmake.
# A suite's entry, named PROGRAM/SUITE (two programs may have suites of one name), runs the
# program with the suite's filter: its tests one after another in one process.
get_filename_component(program_name "${program}" NAME)
execute_process(COMMAND "${program}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${program} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()
# The listing as a CMake list of lines: brackets and semicolons (in the parameters that
# value-parameterized tests print) would join or split its lines.
string(REPLACE "[" "(" listing "${listing}")
string(REPLACE "]" ")" listing "${listing}")
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(entries "")
foreach(line IN LISTS lines)
  # A suite's line is its name and a dot, unindented (a typed suite's adds "  # TypeParam = ...").
  if(line MATCHES "^([^ ]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(entry "${program_name}/${suite}")
    string(APPEND entries "add_test([=[${entry}]=] [=[${program}]=] [=[--gtest_filter=${suite}.*]=])\n"
                          "set_tests_properties([=[${entry}]=] PROPERTIES COST ${cost})\n")
  endif()
endforeach()
if(entries STREQUAL "")
  message(FATAL_ERROR "${program} lists no test suite:\n${listing}")
endif()
file(WRITE "${output}" "${entries}")
