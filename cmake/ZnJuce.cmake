# Compiles the JUCE modules the program uses exactly once, into one static library that the
# program, the tests and the tools all link. Linking the module targets directly would compile
# JUCE again for every executable.

add_library(zn_juce STATIC)

target_link_libraries(zn_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_graphics
        juce::juce_data_structures
        juce::juce_gui_basics
    PUBLIC
        juce::juce_recommended_config_flags)

target_compile_definitions(zn_juce
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_STANDALONE_APPLICATION=1
        JUCE_MODAL_LOOPS_PERMITTED=1)

# Hand the modules' include paths and module definitions on to everything that links zn_juce.
# They are system includes so that warnings in the framework's headers do not drown ours.
target_include_directories(zn_juce SYSTEM INTERFACE
    $<TARGET_PROPERTY:zn_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(zn_juce INTERFACE
    $<TARGET_PROPERTY:zn_juce,COMPILE_DEFINITIONS>)

set_target_properties(zn_juce PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    VISIBILITY_INLINES_HIDDEN ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)

# Debian's JUCE decodes images with the system's libpng and libjpeg; the framework attaches them to
# its app targets only, so the library that holds the compiled modules carries them itself.
if(TARGET juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    target_link_libraries(zn_juce PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()

# On Windows nothing provides them as a package: the libraries come from the mingw-w64 sysroot
# (zlib) and from scripts/build-windows (libpng, libjpeg), as static archives.
if(WIN32)
    find_package(ZLIB REQUIRED)
    find_package(PNG REQUIRED)
    find_package(JPEG REQUIRED)
    target_link_libraries(zn_juce PUBLIC PNG::PNG JPEG::JPEG ZLIB::ZLIB)
endif()
