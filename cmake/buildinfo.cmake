# Records the source revision and its commit time at configure time; both stay empty outside
# a git checkout.
set(NORVESSA_VCS_REVISION "")
set(NORVESSA_VCS_TIME "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE NORVESSA_VCS_REVISION
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rev_rc)
  if(NOT _rev_rc EQUAL 0)
    set(NORVESSA_VCS_REVISION "")
  else()
    # Recorded in UTC, RFC 3339.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT_EXECUTABLE} show -s
      --date=format-local:%Y-%m-%dT%H:%M:%SZ --format=%cd HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE NORVESSA_VCS_TIME
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/src/core/buildinfo_values.h.in
  ${CMAKE_BINARY_DIR}/generated/core/buildinfo_values.h @ONLY)
