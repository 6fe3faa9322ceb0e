// gtest before Xlib: Xlib's macros (None among them) would break gtest's own names.
#include <gtest/gtest.h>

#include "XErrorWatch.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <cstdio>
#include <string>

namespace XErrorWatch
{
    namespace
    {
        // Head of a chain linked through previous, and null while nothing is announced. It has no
        // lock, so announcements must stay on the handler's thread.
        ExpectedXError* expected = nullptr; // the innermost announcement, on the handler's thread

        // Gives for example "... (request 8.0) on resource N" for a refused XMapWindow. A request
        // code missing from the database reads "unknown request", but its numbers are still
        // printed.
        std::string describe (Display* display, const XErrorEvent& error)
        {
            char errorText[128]{};
            char requestText[128]{};
            XGetErrorText (display, error.error_code, errorText, sizeof errorText);
            // A local lookup in Xlib's error database: no request goes to the server.
            XGetErrorDatabaseText (display,
                                   "XRequest",
                                   std::to_string (error.request_code).c_str(),
                                   "unknown request",
                                   requestText,
                                   sizeof requestText);

            return std::string (errorText) + " for " + requestText + " (request " +
                   std::to_string (error.request_code) + "." + std::to_string (error.minor_code) + ") on resource " +
                   std::to_string (error.resourceid);
        }

        bool isFrameworkAskingForAnAbsentAtom (const XErrorEvent& error)
        {
            // All three conditions count. BadAtom reports the offending atom as its resource, so a
            // made-up atom such as 0x1fffff has a nonzero one and still fails the test.
            const bool propertyRequest = error.request_code == X_GetProperty ||
                                         error.request_code == X_ChangeProperty ||
                                         error.request_code == X_DeleteProperty;
            return error.error_code == BadAtom && propertyRequest && error.resourceid == None;
        }
    } // namespace

    bool ExpectedXError::take (int error, int request)
    {
        // Searches from the innermost scope outwards and stops at the first match, so of two
        // nested announcements of the same error only the inner one counts it.
        for (auto* scope = expected; scope != nullptr; scope = scope->previous)
        {
            if (scope->errorCode == error && scope->requestCode == request)
            {
                ++scope->received;
                return true;
            }
        }

        return false;
    }

    ExpectedXError::ExpectedXError (int error, int request)
        : errorCode (error)
        , requestCode (request)
        , previous (expected)
    {
        // The initialiser list has already saved the old head in previous. The destructor puts it
        // back, so scopes have to end in reverse order of creation, as local objects do.
        expected = this;
    }

    ExpectedXError::~ExpectedXError()
    {
        expected = previous;
    }

    namespace
    {
        int handleError (Display* display, XErrorEvent* error)
        {
            // The atom check comes first, so an excused atom error is not added to an
            // announcement's count.
            if (isFrameworkAskingForAnAbsentAtom (*error) ||
                ExpectedXError::take (error->error_code, error->request_code))
                return 0;

            const auto text = "X error: " + describe (display, *error);

            // Outside a test (while the framework comes up or goes down) a failure would go unseen.
            if (::testing::UnitTest::GetInstance()->current_test_info() == nullptr)
                std::fprintf (stderr, "%s\n", text.c_str());

            ADD_FAILURE() << text;
            return 0;
        }

        const auto previousHandler = XSetErrorHandler (handleError);
    } // namespace
} // namespace XErrorWatch
