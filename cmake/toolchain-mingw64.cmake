# Cross-build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix),
# tests run under Wine.
#
# The -posix compiler, not the default -win32 one: only the former has std::thread.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# Libraries and headers come from the MinGW tree only; programs (pkg-config,
# python, the host tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wide Win32 APIs everywhere.
add_compile_definitions(UNICODE _UNICODE)
# Link options for a program whose entry point is wmain or wWinMain (its
# arguments arrive as UTF-16). Not for every program: the test programs and
# CMake's own checks start at main.
set(KESTROVA_WIDE_ENTRY_LINK_OPTIONS -municode)
# A static runtime: the programs import only system DLLs, so nothing from the
# compiler's tree has to ship next to them (or be found by Wine).
add_link_options(-static)

# Test programs run under Wine; scripts/wine-run.sh keeps one prefix and one
# wineserver per test run when ctest goes through the windows test preset.
find_program(KESTROVA_WINE wine)
if(KESTROVA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
endif()
