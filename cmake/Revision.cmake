# SPDX-License-Identifier: Apache-2.0
# The commit kivo is built from, in kivo.exe's version information and in
# the first lines of every log: given by
# a build of a commit (scripts/kivotools/build.py), whose copy has no .git; otherwise
# the checkout's HEAD, read again whenever HEAD moves.
set(KIVO_SOURCE_REVISION "" CACHE STRING "The commit kivo is built from (default: the checkout's HEAD)")
if(KIVO_SOURCE_REVISION)
  set(kivo_revision "${KIVO_SOURCE_REVISION}")
else()
  execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE kivo_revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE kivo_git_failed)
  execute_process(COMMAND git rev-parse --path-format=absolute --git-path logs/HEAD
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE kivo_head_log
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(kivo_git_failed)
    set(kivo_revision unknown)
  elseif(EXISTS "${kivo_head_log}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${kivo_head_log}")
  endif()
endif()
set(KIVO_BUILT_REVISION "${kivo_revision}" CACHE INTERNAL "The commit kivo is built from")
