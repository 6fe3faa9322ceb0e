#include <X11/Xlib.h>

// A standalone program built on the framework installs an X error handler that lets the display
// refuse a request without ending the process: on a bare X server with no window manager, some
// of the window-manager atoms a new window is tagged with do not exist yet. The test runner is
// not a standalone application, so the framework leaves Xlib's default (exit on any error) in
// place; this puts the same tolerance in place before the first window is made.
namespace
{
    int ignoreRefusedRequest (Display*, XErrorEvent*)
    {
        return 0;
    }

    const auto previousHandler = XSetErrorHandler (ignoreRefusedRequest);
} // namespace
