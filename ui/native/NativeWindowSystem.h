#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The few requests the program makes of the native window system that the framework has no call
    for: the close-protocol atoms on a bare X server, the desktop's fractional scale on X11, and the
    fixed size of a window that is not resizable under every window manager (see
    FixedSizeDocumentWindow, which decides when to make them).

    One source per platform, as the framework keeps its own: NativeWindowSystemLinux.cpp (X11, on
    the framework's own connection and symbol table) and NativeWindowSystemFallback.cpp (Windows
    and macOS, where the framework's window styles already do what is asked, so there is nothing
    to do or only the portable call).

    Free functions, no state of their own. Message thread only. On X11 those taking a window do
    nothing while it has no native window (no peer).
*/
namespace NativeWindowSystem
{
    /** Before the framework first connects to the desktop: true if the environment names a display
        that accepts a connection, where the window-manager protocol atoms (WM_PROTOCOLS,
        WM_DELETE_WINDOW, ...) are then created. On X11 the framework would otherwise connect to
        ":0.0" when DISPLAY names no display, and it only looks those atoms up: a window made before
        anything created them lists no close protocol, and the window manager's close box then
        kills the program instead of asking it to quit. Elsewhere there is nothing to prepare:
        true. */
    bool internCloseProtocolOnNamedDisplay();

    /** Before the first window is made: draws every window at the desktop's scale. On X11 that is
        the scale the desktop publishes as its Xft DPI, in place of the framework's own (see
        DesktopScale), fitted so that a window of this content size (logical pixels) and its frame
        fit the primary display; the framework then draws at it, text and outlines at the
        display's resolution. Read once: a change of the desktop's DPI while the program runs shows
        at its next start. Elsewhere nothing: Windows and macOS tell the framework each monitor's
        scale themselves. */
    void applyDesktopScale (juce::Rectangle<int> largestContent);

    /** Writes minimum = maximum = this size (logical pixels, the client area; the position is not
        used) into the native window's size hints, keeping what they say of its place, unless they
        already say so. Only X11 needs it: elsewhere the framework gives a window that is not
        resizable a style without a sizing frame. */
    void restateFixedSize (juce::Component& window, juce::Rectangle<int> size);

    /** Asks the window manager to take the window out of its maximised and full-screen states;
        false if it was in neither, and always false where the window's style keeps it out of
        them. */
    bool leaveImposedStates (juce::Component& window);

    /** Asks for the window's client area to have this size (logical pixels) where it is. The
        framework, on X11, would ask for a move as well. */
    void resizeWithoutMoving (juce::Component& window, juce::Rectangle<int> size);

    /** Moves a framed native window so that its client area is at this place (logical pixels), as
        the server has it, unless it is there already. Only X11 needs it: window managers there put
        the frame where the program asked for the client area. */
    void moveContentTo (juce::Component& window, juce::Point<int> position);

    /** Hands the framework the window system's events that have already been read from the
        connection and wait in the client library's queue. On X11 the
        framework waits for its connection to become readable and then handles what is queued,
        but any request answered outside that handling (a property read, a pointer query, a
        sync) reads the events that came before its reply into the queue, where nothing wakes
        the message loop for them until the next event comes: a window manager's resize could
        then wait unhandled for as long as the user leaves the desktop alone (HeldEventPump calls
        this at every display refresh). Elsewhere there is no such queue: nothing to do. */
    void dispatchEventsAlreadyRead();
} // namespace NativeWindowSystem
