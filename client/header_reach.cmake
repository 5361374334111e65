# Compiles a file that includes HEADER alone, with the source root as its only
# project include folder (so no generated header can be found), and fails when
# the compile fails or when any header it reaches matches FORBIDDEN.
#   cmake -DCXX=... -DSOURCE_ROOT=... -DHEADER=client/daemon.h -DFORBIDDEN=regex
#         -DWORK_DIR=... -P header_reach.cmake
file(MAKE_DIRECTORY ${WORK_DIR})
string(MAKE_C_IDENTIFIER "${HEADER}" stem)
set(probe ${WORK_DIR}/${stem}_reach.cpp)
file(WRITE ${probe} "#include \"${HEADER}\"\n")
execute_process(
  COMMAND ${CXX} -std=c++20 -fsyntax-only -H -I${SOURCE_ROOT} ${probe}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE reached)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${HEADER} does not compile on its own:\n${reached}")
endif()
string(REGEX MATCHALL "[^\n]*(${FORBIDDEN})[^\n]*" bad "${reached}")
if(bad)
  list(JOIN bad "\n" bad)
  message(FATAL_ERROR "${HEADER} reaches headers it must not:\n${bad}")
endif()
message(STATUS "${HEADER} reaches none of: ${FORBIDDEN}")
