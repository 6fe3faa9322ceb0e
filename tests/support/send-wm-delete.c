/* Asks an X11 window to close the way a window manager's close box does: a WM_DELETE_WINDOW
   client message. (xdotool's windowclose destroys the window instead.)

   Usage: send-wm-delete WINDOW-ID
          send-wm-delete --hold    interns the window-manager atoms and keeps them alive until killed

   The framework only speaks the close protocol when the WM_PROTOCOLS atoms already exist as its
   window is created, which a window manager guarantees on a desktop. A bare X server used for tests
   has none, and it forgets its atoms whenever its last client leaves: --hold plays that part of a
   window manager for as long as the test runs. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf (stderr, "usage: %s WINDOW-ID\n", argv[0]);
        return 2;
    }

    /* A busy or just-reset X server can refuse a connection for a moment: try for a few seconds. */
    Display* display = NULL;
    for (int attempt = 0; attempt < 50 && display == NULL; ++attempt)
    {
        display = XOpenDisplay (NULL);
        if (display == NULL)
            usleep (100 * 1000);
    }
    if (display == NULL)
    {
        fprintf (stderr, "cannot open display\n");
        return 1;
    }

    if (strcmp (argv[1], "--hold") == 0)
    {
        const char* names[] = { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS",
                                "_NET_WM_PING", "WM_STATE",         "WM_CHANGE_STATE" };
        for (size_t i = 0; i < sizeof (names) / sizeof (names[0]); ++i)
            XInternAtom (display, names[i], False);
        XSync (display, False);

        for (;;)
            pause();
    }

    Window window = (Window) strtoul (argv[1], NULL, 0);
    XEvent event;
    memset (&event, 0, sizeof (event));
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;

    XSendEvent (display, window, False, NoEventMask, &event);
    XFlush (display);
    XCloseDisplay (display);
    return 0;
}
