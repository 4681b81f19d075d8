# SPDX-License-Identifier: Apache-2.0
# Unit tests beside the code they test, and the end-to-end harness that runs
# the real starter as a black box.  The harness is a native program; for the
# Windows build it drives kivo.exe through Wine.

add_executable(kivo_unittests
  testing/test_main.cc
  installdir/installdir_test.cc
  installdir/program_image_test.cc
  log/log_file_test.cc
  log/log_test.cc
  platform/command_line_test.cc
  platform/patient_read_test.cc
  platform/platform_test.cc
  starter/config_bounds_test.cc
  starter/elevation_test.cc
  starter/starter_test.cc
  text/encoding_test.cc)
target_link_libraries(kivo_unittests PRIVATE kivo_core GTest::gtest standard_settings)
# The tests' own code at -Og in release builds: it compiles in two thirds of
# -O1's time and runs the tests as fast, since the time goes in the code under
# test (kivo_core, built as it ships) and in the simulations (below).  Not
# -O0: GCC warns of a value that may be used uninitialised only when it
# optimises, and _FORTIFY_SOURCE needs optimisation too.
set(kivo_test_code_optimization -Og)
target_compile_options(kivo_unittests PRIVATE $<$<CONFIG:Release>:${kivo_test_code_optimization}>)
# The removal engine's and the lock protocol's checks run against simulated
# systems: natively, where they are fast, and in the Windows build under
# Wine, where they check the code as it ships.
target_sources(kivo_unittests PRIVATE
  platform/tree_removal_test.cc
  platform/tree_removal_simulation_test.cc
  testing/simulated_lock.cc
  platform/lock_protocol_test.cc)
# The simulations' own code, where the tests spend their time besides
# kivo_core (running a start or a removal tens of thousands of times), and
# the update race, which runs the decisions against an update in an
# in-memory install directory: at -O1 in every build.  Under the sanitizers
# (a Debug build, at -O0 otherwise) they took over twice as long at -O0.
# Their own program part, so that they are compiled in one batch of their
# own rather than one by one.
add_library(kivo_simulations OBJECT
  testing/simulated_tree.cc
  platform/tree_removal_scenario.cc
  platform/tree_removal_promises.cc
  testing/simulated_install_directory.cc
  starter/update_race_test.cc)
target_link_libraries(kivo_simulations PRIVATE kivo_core GTest::gtest standard_settings)
target_compile_options(kivo_simulations PRIVATE -O1)
target_link_libraries(kivo_unittests PRIVATE kivo_simulations)
target_sources(kivo_unittests PRIVATE installdir/install_decisions_test.cc)
target_sources(kivo_unittests PRIVATE starter/killed_run_test.cc)
if(NOT WIN32)
  # Versions moved aside before their last check, as only POSIX does.
  target_sources(kivo_unittests PRIVATE installdir/moved_aside_test.cc
    platform/removal-posix_test.cc)
endif()
if(WIN32)
  # The simulation against the Windows seam on real files.
  target_sources(kivo_unittests PRIVATE platform/tree_system-win32_test.cc)
  # The seam over a model of the NT calls, for what only Windows shows.
  target_sources(kivo_unittests PRIVATE
    testing/simulated_nt-win32.cc
    platform/tree_system-win32_model_test.cc)
  target_link_options(kivo_unittests PRIVATE -static)
  add_library(kivo_planted SHARED testing/planted_dll.cc)
  set_target_properties(kivo_planted PROPERTIES PREFIX "")
  target_link_options(kivo_planted PRIVATE -static)
  add_dependencies(kivo_unittests kivo_planted)
endif()

# Freed blocks kept for reuse: under Wine the heap was over half of the
# unit tests' time, and natively the tree simulations run a quarter faster.
# Not under the sanitizers, whose own heap checks every block.
if(NOT KIVO_SANITIZE)
  target_sources(kivo_unittests PRIVATE testing/pooled_allocation.cc)
endif()

# The stand-in target: records what it was started with.
# Its record is WTF-8, so that even an unpaired surrogate shows as received.
add_executable(fake_app e2e/fake_app.cc text/encoding.cc)
target_include_directories(fake_app PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(fake_app PRIVATE standard_settings)
if(WIN32)
  target_link_options(fake_app PRIVATE -static -municode)
  # Holds a file open without sharing, as a running old version would.
  add_executable(hold_file e2e/hold_file.cc)
  target_link_options(hold_file PRIVATE -static -municode)
  # Takes the names of an install directory's lock before kivo can.
  add_executable(squat e2e/squat.cc)
  target_link_libraries(squat PRIVATE kivo_core)
  target_link_options(squat PRIVATE -static -municode)
  # Starts a program with a command line given as it stands.
  add_executable(raw_start e2e/raw_start.cc)
  target_link_libraries(raw_start PRIVATE standard_settings)
  target_link_options(raw_start PRIVATE -static -municode)
endif()

# Runs a test program as |shards| CTest entries NAME_1 to NAME_<shards>, each
# running its share of the program's tests (GoogleTest's own sharding), so
# that ctest -j overlaps what one share waits on (timers, Wine) with
# another's work.  Further arguments: COMMAND and ENVIRONMENT as for one
# entry, PROPERTIES for set_tests_properties.
function(kivo_add_sharded_test name shards)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "COMMAND;ENVIRONMENT;PROPERTIES")
  foreach(shard RANGE 1 ${shards})
    math(EXPR index "${shard} - 1")
    add_test(NAME ${name}_${shard} COMMAND ${arg_COMMAND})
    set_tests_properties(${name}_${shard} PROPERTIES ENVIRONMENT
      "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index};${arg_ENVIRONMENT}"
      ${arg_PROPERTIES})
  endforeach()
endfunction()

if(CMAKE_CROSSCOMPILING)
  # The log file tests write kivo.log beside the test program, as the
  # starter does beside itself: one at a time, or one empties the other's.
  add_test(NAME unittests_log_file COMMAND kivo_unittests --gtest_filter=LogFile.*)
  set_tests_properties(unittests_log_file PROPERTIES RESOURCE_LOCK kivo_log_beside_tests)
  kivo_add_sharded_test(unittests 4 COMMAND kivo_unittests --gtest_filter=-LogFile.*)
  # Static checks of kivo.exe itself against this build's branding and link
  # map: hardening, imports, manifest, resources, stamps.
  add_test(NAME pe_check COMMAND
    ${PROJECT_SOURCE_DIR}/scripts/check-pe.py $<TARGET_FILE:kivo> ${CMAKE_BINARY_DIR})
  # The end-to-end harness is a native program: a fixture builds it (with
  # the native preset) before the run, so that it is there and current.
  set(KIVO_E2E_HARNESS "" CACHE FILEPATH
      "The native end-to-end harness, in a build directory of the native preset")
  if(KIVO_E2E_HARNESS)
    add_test(NAME e2e_harness COMMAND ${CMAKE_COMMAND}
      -DHARNESS=${KIVO_E2E_HARNESS} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -P ${PROJECT_SOURCE_DIR}/cmake/BuildE2eHarness.cmake)
    set_tests_properties(e2e_harness PROPERTIES FIXTURES_SETUP e2e_harness)
    set(e2e_wine_environment
      KIVO_E2E_STARTER=$<TARGET_FILE:kivo> KIVO_E2E_APP=$<TARGET_FILE:fake_app>
      KIVO_E2E_HOLDER=$<TARGET_FILE:hold_file> KIVO_E2E_RAW_START=$<TARGET_FILE:raw_start>
      KIVO_E2E_SQUATTER=$<TARGET_FILE:squat>
      KIVO_E2E_LAUNCHER=${PROJECT_SOURCE_DIR}/scripts/wine.sh)
    # The cases that time runs against each other (turns at the lock within
    # its 2 s, kills at random moments, a held kivo.xml) run alone: beside
    # another program under Wine they lost their timing.  The rest run two
    # at a time.
    set(timed_e2e "Safety.*:WindowsBuild.*:SquattedLock.*")
    add_test(NAME e2e_wine_timed COMMAND ${KIVO_E2E_HARNESS} --gtest_filter=${timed_e2e})
    set_tests_properties(e2e_wine_timed PROPERTIES FIXTURES_REQUIRED e2e_harness
      RUN_SERIAL TRUE ENVIRONMENT "${e2e_wine_environment}")
    kivo_add_sharded_test(e2e_wine 4 COMMAND ${KIVO_E2E_HARNESS} --gtest_filter=-${timed_e2e}
      PROPERTIES FIXTURES_REQUIRED e2e_harness
      ENVIRONMENT ${e2e_wine_environment})
  endif()
else()
  include(GoogleTest)
  # The log file tests write kivo.log beside the test program, as the
  # starter does beside itself: one at a time, or one empties the other's.
  gtest_discover_tests(kivo_unittests DISCOVERY_MODE PRE_TEST
    TEST_FILTER "LogFile.*"
    PROPERTIES RESOURCE_LOCK kivo_log_beside_tests)
  gtest_discover_tests(kivo_unittests DISCOVERY_MODE PRE_TEST
    TEST_FILTER "-LogFile.*")

  # The harness, then the files of rows, each instantiating the one test.
  add_executable(kivo_e2e_tests
    testing/test_main.cc
    e2e/harness.cc
    e2e/checks.cc
    e2e/cases.cc
    e2e/input_cases.cc
    e2e/removal_cases.cc
    e2e/update_cases.cc
    e2e/safety_test.cc
    e2e/windows_only_test.cc)
  target_include_directories(kivo_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(kivo_e2e_tests PRIVATE GTest::gtest standard_settings)
  target_compile_options(kivo_e2e_tests PRIVATE $<$<CONFIG:Release>:${kivo_test_code_optimization}>)
  kivo_add_sharded_test(e2e 3 COMMAND kivo_e2e_tests ENVIRONMENT
    KIVO_E2E_STARTER=$<TARGET_FILE:kivo> KIVO_E2E_APP=$<TARGET_FILE:fake_app>)
  if(NOT KIVO_SANITIZE)
    # The starter keeps address-space randomisation though linked statically.
    add_test(NAME elf_check COMMAND
      ${PROJECT_SOURCE_DIR}/scripts/check-elf.sh $<TARGET_FILE:kivo>)
  endif()
endif()

# Under the sanitizers (a Debug build, at -O0) the core is compiled at -O1,
# as the simulations are (above): the tests spend their time there, and at
# -O0 they took over twice as long.  -O1 everywhere cost more to compile
# than it saved.
if(KIVO_SANITIZE)
  target_compile_options(kivo_core PRIVATE -O1)
endif()

# The test programs are compiled a batch of files at a time, each batch one
# unity source: parsing GoogleTest's and the standard library's headers was
# over half of each test file's compile, and the tests are compiled three
# times (natively, under the sanitizers, for Windows).  A helper that two
# test files both need lives once in testing/, as the batch would meet it
# twice.  -DKIVO_UNITY_TESTS=OFF compiles them one by one.  clang-tidy
# reads the batches too (scripts/tidy.sh), and is told that their includes
# of source files are meant.
option(KIVO_UNITY_TESTS "Compile the test programs in unity batches" ON)
if(KIVO_UNITY_TESTS)
  foreach(program kivo_unittests kivo_simulations kivo_e2e_tests)
    if(TARGET ${program})
      set_target_properties(${program} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
        UNITY_BUILD_CODE_BEFORE_INCLUDE "// NOLINTNEXTLINE(bugprone-suspicious-include)")
    endif()
  endforeach()
endif()
