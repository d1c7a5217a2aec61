# What the build records about itself, at configure time:
#
#   NORVESSA_VCS_REVISION, NORVESSA_VCS_TIME  the source revision and its commit time (UTC,
#       RFC 3339): from git in a checkout, else from cmake/vcs.txt, which `git archive` fills in
#       (export-subst) in a source tree made from a commit; both empty when neither knows.
#   NORVESSA_VERSION     the version text. "dev" makes a development build (./dev gives it);
#       left empty it is the release version, NORVESSA_RELEASE ("0.1.0-alpha") followed by "-"
#       and the revision's first seven characters.
#   NORVESSA_DEV_BUILD   ON for a development build. Development builds alone have the dev
#       bridge and the development overrides; a release build has no code for them at all.
#   NORVESSA_DEBIAN_VERSION  the Debian version of the release: "0.1.0~alpha+git" followed by
#       the commit time (YYYYMMDDhhmmss, so that later commits sort later) and the short hash.
#
# Run as a script (cmake -DSOURCE_DIR=DIR -P cmake/buildinfo.cmake)
# it prints these values as NAME=VALUE lines for the packaging, without generating anything.
# The release this source is on its way to.
set(NORVESSA_RELEASE "0.1.0-alpha")

if(NOT DEFINED SOURCE_DIR)
  set(SOURCE_DIR ${CMAKE_SOURCE_DIR})
endif()

set(NORVESSA_VCS_REVISION "")
set(_vcs_epoch "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} show -s --format=%H%n%ct HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE _vcs
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _vcs_rc)
  if(_vcs_rc EQUAL 0)
    string(REPLACE "\n" ";" _vcs "${_vcs}")
    list(GET _vcs 0 NORVESSA_VCS_REVISION)
    list(GET _vcs 1 _vcs_epoch)
  endif()
elseif(EXISTS ${SOURCE_DIR}/cmake/vcs.txt)
  # In a checkout the file holds the unexpanded placeholders, which are not a revision.
  file(STRINGS ${SOURCE_DIR}/cmake/vcs.txt _vcs)
  foreach(_line ${_vcs})
    if(_line MATCHES "^revision=([0-9a-f]+)$")
      set(NORVESSA_VCS_REVISION ${CMAKE_MATCH_1})
    elseif(_line MATCHES "^time=([0-9]+)$")
      set(_vcs_epoch ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()

# A commit time in seconds since 1970 formatted in UTC: string(TIMESTAMP) formats
# SOURCE_DATE_EPOCH when it is set, so it is set for these two calls only.
set(NORVESSA_VCS_TIME "")
set(_vcs_stamp "")
if(NOT _vcs_epoch STREQUAL "")
  set(_had_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${_vcs_epoch})
  string(TIMESTAMP NORVESSA_VCS_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
  string(TIMESTAMP _vcs_stamp "%Y%m%d%H%M%S" UTC)
  if(_had_epoch STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    set(ENV{SOURCE_DATE_EPOCH} "${_had_epoch}")
  endif()
endif()

string(SUBSTRING "${NORVESSA_VCS_REVISION}" 0 7 _short)
set(NORVESSA_RELEASE_VERSION "")
set(NORVESSA_DEBIAN_VERSION "")
if(NOT _short STREQUAL "")
  set(NORVESSA_RELEASE_VERSION "${NORVESSA_RELEASE}-${_short}")
  # "-" before the pre-release tag becomes "~", which Debian sorts before the release itself.
  string(REGEX REPLACE "^([0-9.]+)-" "\\1~" _debian_base "${NORVESSA_RELEASE}")
  set(NORVESSA_DEBIAN_VERSION "${_debian_base}+git${_vcs_stamp}.${_short}")
endif()

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(_name NORVESSA_RELEASE_VERSION NORVESSA_DEBIAN_VERSION NORVESSA_VCS_REVISION
      NORVESSA_VCS_TIME)
    message("${_name}=${${_name}}")
  endforeach()
  message("NORVESSA_VCS_EPOCH=${_vcs_epoch}")
  return()
endif()

if(NORVESSA_VERSION STREQUAL "")
  if(NORVESSA_RELEASE_VERSION STREQUAL "")
    message(FATAL_ERROR "A release build carries the source revision in its version, and this "
      "source tree has none (neither a git checkout nor a tree made by git archive). Give the "
      "version with -DNORVESSA_VERSION=..., or -DNORVESSA_VERSION=dev for a development build.")
  endif()
  set(NORVESSA_VERSION "${NORVESSA_RELEASE_VERSION}")
endif()
if(NORVESSA_VERSION STREQUAL "dev")
  set(NORVESSA_DEV_BUILD ON)
  message(STATUS "Norvessa: a development build")
else()
  set(NORVESSA_DEV_BUILD OFF)
  message(STATUS "Norvessa ${NORVESSA_VERSION}: a release build")
endif()

configure_file(${CMAKE_SOURCE_DIR}/src/core/buildinfo_values.h.in
  ${CMAKE_BINARY_DIR}/generated/core/buildinfo_values.h @ONLY)
# Apart from the values above, so that a new revision recompiles one file and not every file
# that asks whether this is a development build.
set(NORVESSA_DEV_BUILD_VALUE 0)
if(NORVESSA_DEV_BUILD)
  set(NORVESSA_DEV_BUILD_VALUE 1)
endif()
configure_file(${CMAKE_SOURCE_DIR}/src/core/build_kind.h.in
  ${CMAKE_BINARY_DIR}/generated/core/build_kind.h @ONLY)
