// The UI tests' X error handler: an error from a request of the program's own fails the test that
// made it; only the framework's requests for absent window-manager atoms and errors a test
// announces pass.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "XErrorWatch.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <functional>
#include <memory>
#include <string>

namespace
{
    /** A connection of the test's own to the X server, with one window made and destroyed again:
        a resource of this client's that no longer exists. */
    class Connection
    {
    public:
        Connection()
            : display (XOpenDisplay (nullptr), XCloseDisplay)
        {
            if (display == nullptr)
                return;

            const auto root = DefaultRootWindow (display.get());
            window = XCreateSimpleWindow (display.get(), root, 0, 0, 10, 10, 0, 0, 0);
            goneWindow = XCreateSimpleWindow (display.get(), root, 0, 0, 10, 10, 0, 0, 0);
            XDestroyWindow (display.get(), goneWindow);
            XSync (display.get(), False);
        }

        /** Runs the requests and waits for the server's answers (and errors) to all of them. */
        void run (const std::function<void (Display*, Window window, Window goneWindow)>& requests)
        {
            requests (display.get(), window, goneWindow);
            XSync (display.get(), False);
        }

        std::unique_ptr<Display, decltype (&XCloseDisplay)> display;
        Window window = 0, goneWindow = 0;
    };

    /** The failures that the requests add to the running test, caught instead of reported. */
    int failuresFrom (Connection& connection,
                      const std::function<void (Display*, Window, Window)>& requests,
                      std::string& messages)
    {
        testing::TestPartResultArray failures;
        {
            testing::ScopedFakeTestPartResultReporter catcher (
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            connection.run (requests);
        }

        for (int i = 0; i < failures.size(); ++i)
            messages += failures.GetTestPartResult (i).message();

        return failures.size();
    }

    void readProperty (Display* display, Window window, Atom property)
    {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;

        if (XGetWindowProperty (
                display, window, property, 0, 1, False, AnyPropertyType, &type, &format, &items, &left, &data) ==
                Success &&
            data != nullptr)
            XFree (data);
    }

    // Far above any atom this server has made.
    constexpr Atom missingAtom = 0x1fffff;
} // namespace

TEST (XErrorWatch, FailsTheTestOnAnErrorThatNothingExcuses)
{
    Connection connection;
    ASSERT_NE (connection.display, nullptr);

    struct Case
    {
        const char* name;
        std::function<void (Display*, Window, Window)> requests;
        int failures;
        const char* error;
    };

    const Case cases[] = {
        { "a property named by the atom None: how the framework asks for absent window-manager atoms",
          [] (Display* display, Window window, Window) { readProperty (display, window, None); },
          0,
          "" },
        { "a property named by an atom the server never made",
          [] (Display* display, Window window, Window) { readProperty (display, window, missingAtom); },
          1,
          "BadAtom" },
        { "a window of this client's that was destroyed",
          [] (Display* display, Window, Window goneWindow) { XMapWindow (display, goneWindow); },
          1,
          "BadWindow" },
        { "one failure per error",
          [] (Display* display, Window window, Window goneWindow)
          {
              XMapWindow (display, goneWindow);
              readProperty (display, window, missingAtom);
              XMapWindow (display, window);
          },
          2,
          "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::string messages;
        EXPECT_EQ (failuresFrom (connection, c.requests, messages), c.failures) << messages;
        EXPECT_NE (messages.find (c.error), std::string::npos) << messages;
    }
}

TEST (XErrorWatch, LetsAnAnnouncedErrorPassAndCountsIt)
{
    Connection connection;
    ASSERT_NE (connection.display, nullptr);
    std::string messages;

    {
        XErrorWatch::ExpectedXError goneWindow (BadWindow, X_MapWindow);
        const auto failures = failuresFrom (
            connection,
            [] (Display* display, Window, Window gone)
            {
                XMapWindow (display, gone);
                XMapWindow (display, gone);
            },
            messages);
        EXPECT_EQ (failures, 0) << messages;
        EXPECT_EQ (goneWindow.count(), 2);

        // Another error, or the same one for another request, is not excused.
        EXPECT_EQ (
            failuresFrom (
                connection, [] (Display* display, Window, Window gone) { XUnmapWindow (display, gone); }, messages),
            1);
        EXPECT_EQ (goneWindow.count(), 2);
    }

    EXPECT_EQ (failuresFrom (
                   connection, [] (Display* display, Window, Window gone) { XMapWindow (display, gone); }, messages),
               1)
        << "the announcement ends with its scope";
}
