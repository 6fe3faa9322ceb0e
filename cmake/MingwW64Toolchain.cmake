# Cross-builds the 64-bit Windows program on Debian with the mingw-w64 tool-chain (posix threads,
# which the C++ standard library's threads and mutexes need). scripts/build-windows passes this file
# together with ZN_WINDOWS_DEPS, the prefix where it installed the libraries Debian ships no Windows
# build of (hidapi, libpng, libjpeg). Test executables run under wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(zn_mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${zn_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${zn_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${zn_mingw_triplet}-windres)

# Try-compile projects see only what is passed on explicitly.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZN_WINDOWS_DEPS)

# Libraries and headers come from the mingw-w64 sysroot and the private prefix, never from the
# build machine's /usr (its headers are glibc's). Programs (juceaide, python) still come from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${zn_mingw_triplet} ${ZN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static archives first, so that the program carries its libraries instead of needing their DLLs
# beside it. Import libraries that a package names itself (hidapi's) are used as given.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# The GCC runtime, the C++ library and the threads library go into every executable and DLL: a
# user's Windows has none of them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(ZN_WINE NAMES wine)
if(ZN_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZN_WINE})
endif()
