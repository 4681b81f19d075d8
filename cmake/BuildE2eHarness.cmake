# SPDX-License-Identifier: Apache-2.0
# Brings the native end-to-end harness that the Windows build's e2e test runs
# up to date, configuring its build directory with the native preset first
# when it is not yet configured.  Run by that test's fixture as
#   cmake -DHARNESS=<path> -DSOURCE_DIR=<dir> -P BuildE2eHarness.cmake

get_filename_component(build_dir "${HARNESS}" DIRECTORY)
if(NOT EXISTS "${build_dir}/CMakeCache.txt")
  execute_process(COMMAND "${CMAKE_COMMAND}" --preset native
                  WORKING_DIRECTORY "${SOURCE_DIR}" COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build_dir}" -j2
                        --target kivo_e2e_tests
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT EXISTS "${HARNESS}")
  message(FATAL_ERROR "building ${build_dir} made no ${HARNESS}")
endif()
