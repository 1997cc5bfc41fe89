# What the windows preset builds: zentrika-ksp.dll (the key storage provider, from the same ksp/,
# protocol/ and platform/ sources as on Linux, with platform/'s Windows faces) and its tests, which
# CTest runs under Wine through scripts/wine-run.sh (CMAKE_CROSSCOMPILING_EMULATOR).
#
# The static libraries come from ZENTRIKA_WINDOWS_PREFIX (scripts/windows-deps.sh prints it).

set(ZENTRIKA_WINDOWS_PREFIX "" CACHE PATH
    "Prefix of the cross-built OpenSSL, nettle and GoogleTest (scripts/windows-deps.sh prints it)")
if(NOT ZENTRIKA_WINDOWS_PREFIX OR NOT EXISTS "${ZENTRIKA_WINDOWS_PREFIX}/.complete")
  message(FATAL_ERROR "ZENTRIKA_WINDOWS_PREFIX (or the variable of that name in the environment, "
                      "with the windows preset) must name the prefix scripts/windows-deps.sh built")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${ZENTRIKA_WINDOWS_PREFIX})
# A new prefix (other versions, another way of building them): what was found in the old one is
# looked up again.
if(NOT ZENTRIKA_WINDOWS_PREFIX STREQUAL ZENTRIKA_WINDOWS_PREFIX_SEARCHED)
  get_cmake_property(cached CACHE_VARIABLES)
  foreach(variable IN LISTS cached)
    if(variable MATCHES "^(_?OPENSSL_|LIB_EAY|SSL_EAY|ZENTRIKA_NETTLE_|GTest_DIR$)")
      unset(${variable} CACHE)
    endif()
  endforeach()
  set(ZENTRIKA_WINDOWS_PREFIX_SEARCHED ${ZENTRIKA_WINDOWS_PREFIX} CACHE INTERNAL "")
endif()

set(OPENSSL_ROOT_DIR ${ZENTRIKA_WINDOWS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_library(ZENTRIKA_NETTLE_LIBRARY NAMES libnettle.a REQUIRED)
find_path(ZENTRIKA_NETTLE_INCLUDE_DIR nettle/pbkdf2.h REQUIRED)
add_library(zentrika_nettle STATIC IMPORTED)
set_target_properties(zentrika_nettle PROPERTIES
  IMPORTED_LOCATION ${ZENTRIKA_NETTLE_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${ZENTRIKA_NETTLE_INCLUDE_DIR})
add_library(PkgConfig::NETTLE ALIAS zentrika_nettle)

# Everything is linked statically: a library loaded into another program brings no libstdc++,
# libgcc or winpthread DLL with it, and a test program runs from its folder under Wine.
add_link_options(-static -static-libgcc -static-libstdc++)
# Windows 10 and later.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
                        UNICODE _UNICODE)

# Every program and the DLL in one folder: a test finds the library, the test agent and the key
# tool beside itself, as an installation puts them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

add_subdirectory(platform)
add_subdirectory(protocol)
add_subdirectory(ksp)
add_subdirectory(tools/keytool)

if(ZENTRIKA_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_subdirectory(tests/windows)
endif()
