# Cross build for 64-bit Windows with Debian's mingw-w64 (GCC, posix threads: std::thread and
# std::mutex need them). Programs built with it run on Linux under Wine (the windows preset runs
# them through scripts/wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZENTRIKA_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ZENTRIKA_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZENTRIKA_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ZENTRIKA_MINGW_HOST}-windres)

# Libraries and headers come from the toolchain's own root (and, added by the project, from the
# prefix of cross-built libraries), never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ZENTRIKA_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
