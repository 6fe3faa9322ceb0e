# Compiles the JUCE modules the program uses exactly once, into three static libraries that the
# program, the tests and the tools share, each on top of the one before:
#   zn_juce_core    the core module alone (strings, streams, threads): all the protocol code may use;
#   zn_juce_events  the events module (message loop, timers, asynchronous calls): all the device
#                   workers need, so that a program without windows can link them;
#   zn_juce         the GUI modules (graphics, data structures, GUI basics) for the screens.
# Linking the module targets directly would compile JUCE again for every executable.

set(zn_juce_definitions
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_STANDALONE_APPLICATION=1
    JUCE_MODAL_LOOPS_PERMITTED=1)

# zn_add_juce_library (name BASE base MODULES module...)
#   A static library that compiles the given modules' sources. A module target hands its sources to
#   whatever links it, and every module links the modules it builds on: left as they are, a module's
#   sources would be compiled again into each library above it. They are compiled here, and the
#   module's target keeps only what its users need besides: include paths, definitions and system
#   libraries.
function(zn_add_juce_library name)
    cmake_parse_arguments(ARG "" "BASE" "MODULES" ${ARGN})
    add_library(${name} STATIC)

    # Every module compiled into the programs is listed, for the licence files and the source archive
    # of the packages (packaging/).
    set_property(GLOBAL APPEND PROPERTY ZN_JUCE_COMPILED_MODULES ${ARG_MODULES})

    foreach(module ${ARG_MODULES})
        get_target_property(moduleSources ${module} INTERFACE_SOURCES)
        if(moduleSources)
            target_sources(${name} PRIVATE ${moduleSources})
        endif()
        set_property(TARGET ${module} PROPERTY INTERFACE_SOURCES "")
        target_link_libraries(${name} PRIVATE juce::${module})
    endforeach()

    if(ARG_BASE)
        target_link_libraries(${name} PUBLIC ${ARG_BASE})
    endif()

    # Hand the modules' include paths and module definitions on to everything that links the
    # library. They are system includes so that warnings in the framework's headers do not drown
    # ours.
    target_include_directories(${name} SYSTEM INTERFACE $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name} INTERFACE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
    set_target_properties(${name} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        VISIBILITY_INLINES_HIDDEN ON
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden)
endfunction()

zn_add_juce_library(zn_juce_core MODULES juce_core)
target_link_libraries(zn_juce_core PUBLIC juce::juce_recommended_config_flags)
target_compile_definitions(zn_juce_core PUBLIC ${zn_juce_definitions})

zn_add_juce_library(zn_juce_events BASE zn_juce_core MODULES juce_events)

zn_add_juce_library(zn_juce BASE zn_juce_events
    MODULES juce_graphics juce_data_structures juce_gui_basics)

# Debian's JUCE decodes images with the system's libpng and libjpeg; the framework attaches them to
# its app targets only, so the library that holds the compiled modules carries them itself.
if(TARGET juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    target_link_libraries(zn_juce PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()

# On Windows nothing provides them as a package: the libraries come from the mingw-w64 sysroot
# (zlib, which the core module's compressed streams use too) and from scripts/build-windows
# (libpng, libjpeg), as static archives.
if(WIN32)
    find_package(ZLIB REQUIRED)
    find_package(PNG REQUIRED)
    find_package(JPEG REQUIRED)
    target_link_libraries(zn_juce_core PUBLIC ZLIB::ZLIB)
    target_link_libraries(zn_juce PUBLIC PNG::PNG JPEG::JPEG)
endif()
