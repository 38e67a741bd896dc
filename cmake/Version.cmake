# The version text: the OSTREL_VERSION setting, "dev" by default. A release
# tag on the checked-out source (v1.2.3) is recorded as the source version,
# which a "dev" build prints instead.
if(OSTREL_VERSION STREQUAL "")
  set(OSTREL_VERSION_SETTING "dev")
else()
  set(OSTREL_VERSION_SETTING "${OSTREL_VERSION}")
endif()
set(OSTREL_SOURCE_VERSION "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --exact-match --match "v[0-9]*"
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE tag
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    string(REGEX REPLACE "^v" "" OSTREL_SOURCE_VERSION "${tag}")
  endif()
endif()
