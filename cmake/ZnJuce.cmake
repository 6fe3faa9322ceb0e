# Compiles the JUCE modules the program uses exactly once, into three static libraries that the
# programs, the tests and the tools share: zn_juce_core holds the core module alone (strings,
# streams, threads), which is all the protocol code may use; zn_juce_events adds the events module
# (message loop, timers), which is all the device workers and the command-line program need, and
# runs without a display; zn_juce holds the GUI modules (graphics, data structures, GUI) on top of
# it. Linking the module targets directly would compile JUCE again for every executable.

set(zn_juce_definitions
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_STANDALONE_APPLICATION=1
    JUCE_MODAL_LOOPS_PERMITTED=1)

add_library(zn_juce_core STATIC)
target_link_libraries(zn_juce_core
    PRIVATE juce::juce_core
    PUBLIC juce::juce_recommended_config_flags)
target_compile_definitions(zn_juce_core PUBLIC ${zn_juce_definitions})

# A module target hands its sources to whatever links it, and every other module links the core
# module: left as they are, the core module's sources would be compiled into zn_juce a second time.
# They are compiled here, and the core module's target keeps only what its users need besides:
# include paths, definitions and system libraries.
get_target_property(zn_juce_core_sources juce_core INTERFACE_SOURCES)
target_sources(zn_juce_core PRIVATE ${zn_juce_core_sources})
set_property(TARGET juce_core PROPERTY INTERFACE_SOURCES "")

# The events module, in the same way: compiled here once, and taken out of its target's interface so
# that the GUI modules, which link it, do not compile it into zn_juce again.
add_library(zn_juce_events STATIC)
target_link_libraries(zn_juce_events
    PRIVATE juce::juce_events
    PUBLIC zn_juce_core)
get_target_property(zn_juce_events_sources juce_events INTERFACE_SOURCES)
target_sources(zn_juce_events PRIVATE ${zn_juce_events_sources})
set_property(TARGET juce_events PROPERTY INTERFACE_SOURCES "")

add_library(zn_juce STATIC)
target_link_libraries(zn_juce
    PRIVATE
        juce::juce_graphics
        juce::juce_data_structures
        juce::juce_gui_basics
    PUBLIC
        zn_juce_events)

# Hand the modules' include paths and module definitions on to everything that links these
# libraries. They are system includes so that warnings in the framework's headers do not drown ours.
foreach(zn_juce_target zn_juce_core zn_juce_events zn_juce)
    target_include_directories(${zn_juce_target} SYSTEM INTERFACE
        $<TARGET_PROPERTY:${zn_juce_target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${zn_juce_target} INTERFACE
        $<TARGET_PROPERTY:${zn_juce_target},COMPILE_DEFINITIONS>)
    set_target_properties(${zn_juce_target} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        VISIBILITY_INLINES_HIDDEN ON
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden)
endforeach()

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
