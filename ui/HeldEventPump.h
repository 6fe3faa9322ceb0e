#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Makes the program handle window-system events that wait unnoticed in the client library's
    queue, on X11 and only there.

    The framework's message loop wakes for an X11 event when the connection becomes readable. A
    request answered outside its handling of the connection (a property read, a pointer query,
    a sync, by the framework or by this program) reads every event that arrived before the reply
    into the client library's queue: the connection is then no longer readable, and those events
    wait until another one comes. A window manager's resize, such as a full-screen state imposed
    on a window of fixed size, would then stay unanswered for as long as the user leaves the
    desktop alone.

    At every display refresh of the window it is attached to, which the framework already wakes
    for, the pump looks at that queue (no request, no read) and hands what it finds to the
    framework (NativeWindowSystem::dispatchEventsAlreadyRead): it adds no wake-up of its own. The
    events of every window of the program share the one queue. On Windows and macOS the system's
    own message queue wakes the loop, and no pump is made.

    Owned by the application object, and destroyed before the window it is attached to. Every
    member runs on the message thread.
*/
class HeldEventPump final
{
public:
    /** A pump attached to this window where the window system has such a queue (X11), otherwise
        nothing. */
    static std::unique_ptr<HeldEventPump> createIfNeeded (juce::Component& window);

private:
    explicit HeldEventPump (juce::Component& window);

    juce::VBlankAttachment attachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HeldEventPump)
};
