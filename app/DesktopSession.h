#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** What the program makes sure of on the user's desktop before the framework first connects to it.

    On X11 the framework connects to ":0.0" when DISPLAY names no display, and it only looks up the
    window-manager protocol atoms (WM_PROTOCOLS, WM_DELETE_WINDOW, ...) instead of creating them.
    A window made while they do not exist yet lists no close protocol, and a window manager's close
    box then kills the program instead of asking it to quit. Some window managers create these atoms
    only when they first need them, so the program creates them itself, on the display its
    environment names, before the framework looks.

    Stateless; called from the application's initialise on the message thread, before anything
    touches the desktop.
*/
struct DesktopSession
{
    /** True if the environment names a display that accepts a connection (X11), or, elsewhere,
        if the framework found a display. Prepares the display as described above. */
    static bool prepare();
};
