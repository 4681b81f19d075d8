# SPDX-License-Identifier: Apache-2.0
# kivo.exe: GUI subsystem entered through main, statically linked, with
# manifest, icon and version information, and no time stamps, so that two
# builds of one commit give the same bytes.
#
# A vendor brands kivo.exe through the cache variables below; the binary
# checks (scripts/check-pe.py) read their expected values from the same cache.

enable_language(RC)

set(KIVO_COMPANY_NAME "The kivo Authors" CACHE STRING "CompanyName in kivo.exe's version information")
set(KIVO_PRODUCT_NAME "kivo" CACHE STRING "ProductName in kivo.exe's version information")
set(KIVO_FILE_DESCRIPTION "kivo - starts the configured version of an application"
    CACHE STRING "FileDescription in kivo.exe's version information (Windows shows it as the program's name)")
set(KIVO_LEGAL_COPYRIGHT "Copyright 2026 The kivo Authors. Licensed under the Apache License 2.0."
    CACHE STRING "LegalCopyright in kivo.exe's version information")
set(KIVO_PRODUCT_VERSION "${PROJECT_VERSION}"
    CACHE STRING "ProductVersion of kivo.exe and its manifest's assembly version: up to four numbers joined by dots")
set(KIVO_ICON "${PROJECT_SOURCE_DIR}/resources/kivo.ico" CACHE FILEPATH "kivo.exe's icon (.ico)")
set(KIVO_EXECUTION_LEVEL "requireAdministrator" CACHE STRING
    "The rights kivo.exe's manifest asks for: requireAdministrator, highestAvailable or asInvoker")
set_property(CACHE KIVO_EXECUTION_LEVEL PROPERTY STRINGS requireAdministrator highestAvailable asInvoker)
if(NOT KIVO_EXECUTION_LEVEL MATCHES "^(requireAdministrator|highestAvailable|asInvoker)$")
  message(FATAL_ERROR "KIVO_EXECUTION_LEVEL \"${KIVO_EXECUTION_LEVEL}\": expected requireAdministrator, "
                      "highestAvailable or asInvoker")
endif()

# Per-machine installs without a prompt at every start: an asInvoker
# kivo.exe that asks for administrator rights only when a stale version
# needs them, and then only for a run that removes stale versions.
option(KIVO_ELEVATE_ON_DEMAND
  "With KIVO_EXECUTION_LEVEL=asInvoker: ask for administrator rights only to remove a stale version that needs them" OFF)
if(KIVO_ELEVATE_ON_DEMAND)
  if(NOT KIVO_EXECUTION_LEVEL STREQUAL "asInvoker")
    message(FATAL_ERROR "KIVO_ELEVATE_ON_DEMAND needs KIVO_EXECUTION_LEVEL=asInvoker, "
                        "not \"${KIVO_EXECUTION_LEVEL}\": a kivo.exe that already runs with the rights never asks")
  endif()
  target_compile_definitions(kivo PRIVATE KIVO_ELEVATE_ON_DEMAND)
endif()

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "AMD64")
  set(KIVO_PE_ARCH x86_64 CACHE INTERNAL "What scripts/check-pe.py expects kivo.exe to be")
else()
  set(KIVO_PE_ARCH i686 CACHE INTERNAL "What scripts/check-pe.py expects kivo.exe to be")
endif()

# Sets |out| to |version| (1 to 4 numbers of at most 65535 joined by dots)
# with missing parts as zeros, joined by |separator|; a wrong version stops
# the configure step, since Windows would read it as some other number.
function(kivo_four_part_version out version separator)
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "Version \"${version}\": expected 1 to 4 numbers joined by dots, such as 5.2.0.17")
  endif()
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  foreach(part IN LISTS parts)
    if(part GREATER 65535)
      message(FATAL_ERROR "Version \"${version}\": ${part} is larger than 65535")
    endif()
  endforeach()
  list(JOIN parts "${separator}" joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# Sets |out| to |text| as the inside of a resource-script string literal.
function(kivo_rc_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# KIVO_BUILT_REVISION, the commit: cmake/Revision.cmake.

if(NOT EXISTS "${KIVO_ICON}" OR IS_DIRECTORY "${KIVO_ICON}")
  message(FATAL_ERROR "KIVO_ICON: no icon file ${KIVO_ICON}")
endif()
kivo_four_part_version(KIVO_FILE_VERSION "${PROJECT_VERSION}" ".")
kivo_four_part_version(kivo_file_version_rc "${PROJECT_VERSION}" ",")
kivo_four_part_version(KIVO_ASSEMBLY_VERSION "${KIVO_PRODUCT_VERSION}" ".")
kivo_four_part_version(kivo_product_version_rc "${KIVO_PRODUCT_VERSION}" ",")
foreach(name COMPANY_NAME PRODUCT_NAME FILE_DESCRIPTION LEGAL_COPYRIGHT PRODUCT_VERSION ICON BUILT_REVISION)
  kivo_rc_string(kivo_rc_${name} "${KIVO_${name}}")
endforeach()

set_target_properties(kivo PROPERTIES WIN32_EXECUTABLE TRUE)
configure_file(resources/kivo.manifest kivo.manifest @ONLY)
configure_file(resources/kivo.rc.in kivo.rc @ONLY)
target_sources(kivo PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/kivo.rc)
set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/kivo.rc APPEND PROPERTY
  OBJECT_DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/kivo.manifest "${KIVO_ICON}")
# Terminal-server aware: Windows runs kivo.exe on a terminal server without
# the compatibility shims meant for programs that are not.  The link map
# (kivo.map) says what kivo.exe contains: the notices and the stack guard
# check read it.
target_link_options(kivo PRIVATE -static -s -Wl,--no-insert-timestamp -Wl,--tsaware
  -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/kivo.map)
set_property(TARGET kivo APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_CURRENT_BINARY_DIR}/kivo.map)
if(KIVO_PE_ARCH STREQUAL "i686")
  # kivo.exe installs no SEH frame (nothing writes %fs:0), so it can promise
  # so: a 32-bit image without SafeSEH tables needs NO_SEH to pass review.
  target_link_options(kivo PRIVATE -Wl,--no-seh)
endif()
