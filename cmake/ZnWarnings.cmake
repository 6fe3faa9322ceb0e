# Warning flags for the project's own targets (never for the framework's sources).
add_library(zn_warnings INTERFACE)
if(MSVC)
    target_compile_options(zn_warnings INTERFACE /W4 $<$<BOOL:${ZN_WERROR}>:/WX>)
else()
    target_compile_options(zn_warnings INTERFACE
        -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-align
        -Wunused -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
        $<$<BOOL:${ZN_WERROR}>:-Werror>)
endif()
