# Builds everything this project compiles (our code and the framework's modules compiled into the
# static libraries) with the compiler and linker flags Debian builds its own packages with, as
# dpkg-buildflags gives them to a package that asks for all hardening
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all, as debhelper passes it on): on Debian 12 for amd64
#   CPPFLAGS  -Wdate-time -D_FORTIFY_SOURCE=2
#   CFLAGS    -fstack-protector-strong -Wformat -Werror=format-security   (CXXFLAGS the same)
#   LDFLAGS   -Wl,-z,relro -Wl,-z,now
# with position-independent executables, which Debian's compiler makes by default.
#
# Three kinds of dpkg-buildflags' flags are left out, each for its reason:
#   -g, -O2                      the build type chooses optimisation and debug information (Release:
#                                -O3, none); the package's programs are stripped in any case;
#   -ffile-prefix-map=DIR=.      names the directory dpkg-buildflags runs in, so that paths of the
#   -fdebug-prefix-map=DIR=.     source tree do not end up in the objects; the Release programs carry
#                                no such path without them, and with them ccache could no longer
#                                share objects between two checkouts of the tree.
#
# Only optimised configurations take them: _FORTIFY_SOURCE needs the optimiser and warns (an error
# with ZN_WERROR) without it. Sanitizer builds never take them: the fortified functions hide the
# calls the sanitizers intercept. Builds for other systems (the Windows cross-build) do not either:
# dpkg-buildflags speaks for the build machine's compiler and C library only.
#
#   ZN_DEBIAN_BUILDFLAGS=ON (default)   on Linux with dpkg-buildflags, when ZN_SANITIZE is empty
#   ZN_DEBIAN_BUILDFLAGS=OFF            the compiler's and CMake's flags alone

option(ZN_DEBIAN_BUILDFLAGS "Build with Debian's package build flags (dpkg-buildflags, all hardening)" ON)

set(zn_debian_buildflags_reason "")
if(NOT ZN_DEBIAN_BUILDFLAGS)
    set(zn_debian_buildflags_reason "ZN_DEBIAN_BUILDFLAGS is OFF")
elseif(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING)
    set(zn_debian_buildflags_reason "not a native Linux build")
elseif(ZN_SANITIZE)
    set(zn_debian_buildflags_reason "a sanitizer build (ZN_SANITIZE=${ZN_SANITIZE})")
endif()

find_program(ZN_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT zn_debian_buildflags_reason AND NOT ZN_DPKG_BUILDFLAGS)
    message(WARNING "dpkg-buildflags (package dpkg-dev) was not found: the programs are built without "
                    "Debian's hardening flags")
    set(zn_debian_buildflags_reason "dpkg-buildflags is missing")
endif()

if(zn_debian_buildflags_reason)
    message(STATUS "Debian build flags: not used (${zn_debian_buildflags_reason})")
    return()
endif()

# zn_debian_buildflags (VARIABLE NAME): the flags dpkg-buildflags gives for NAME, as a list, without
# those this file leaves out. DEB_BUILD_OPTIONS and the DEB_*FLAGS_* variables of the calling
# environment are honoured as dpkg-buildflags honours them; the hardening request is ours.
function(zn_debian_buildflags variable name)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${ZN_DPKG_BUILDFLAGS} --get ${name}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE flags
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${name} failed (${status})")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-g[0-9]*|-O[0-9sgz]?|-ffile-prefix-map=.*|-fdebug-prefix-map=.*)$")
    set(${variable} ${flags} PARENT_SCOPE)
endfunction()

zn_debian_buildflags(zn_deb_cppflags CPPFLAGS)
zn_debian_buildflags(zn_deb_cflags CFLAGS)
zn_debian_buildflags(zn_deb_cxxflags CXXFLAGS)
zn_debian_buildflags(zn_deb_ldflags LDFLAGS)

set(zn_deb_optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
foreach(flag IN LISTS zn_deb_cppflags)
    add_compile_options($<$<AND:${zn_deb_optimised},$<COMPILE_LANGUAGE:C,CXX>>:${flag}>)
endforeach()
foreach(flag IN LISTS zn_deb_cflags)
    add_compile_options($<$<AND:${zn_deb_optimised},$<COMPILE_LANGUAGE:C>>:${flag}>)
endforeach()
foreach(flag IN LISTS zn_deb_cxxflags)
    add_compile_options($<$<AND:${zn_deb_optimised},$<COMPILE_LANGUAGE:CXX>>:${flag}>)
endforeach()
foreach(flag IN LISTS zn_deb_ldflags)
    add_link_options($<${zn_deb_optimised}:${flag}>)
endforeach()

string(JOIN " " zn_deb_summary ${zn_deb_cppflags} ${zn_deb_cxxflags} ${zn_deb_ldflags})
message(STATUS "Debian build flags (optimised configurations): ${zn_deb_summary}")
