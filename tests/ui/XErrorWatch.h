#pragma once

/** The UI tests' X error handler, in place of Xlib's default one (which ends the process at the
    first error; the framework installs a tolerant handler of its own only in a standalone
    application, which the test runner is not).

    An error from the X server fails the test during which it arrives, with the error, the request
    and the resource named, except:
    - the framework's requests for a window-manager property whose atom the server does not have
      (BadAtom for the atom None on GetProperty, ChangeProperty or DeleteProperty). The framework
      looks the window manager's atoms up only if they exist and uses None for the others; on the
      tests' bare X server no window manager has made them. Every desktop has them.
    - errors that the running test provokes knowingly and announces with an ExpectedXError.

    Installed before main. The handler runs on the thread whose Xlib call received the error (the
    message thread, in these tests); ExpectedXError belongs to that thread as well.
*/
namespace XErrorWatch
{
    /** While it lives, errors with this error code for this request pass, and are counted. */
    class ExpectedXError final
    {
    public:
        ExpectedXError (int errorCode, int requestCode);
        ~ExpectedXError();

        ExpectedXError (const ExpectedXError&) = delete;
        ExpectedXError& operator= (const ExpectedXError&) = delete;

        /** The expected errors received so far. */
        int count() const noexcept { return received; }

        /** The handler's question: whether a live announcement expects this error (which it then
            counts). */
        static bool take (int errorCode, int requestCode);

    private:
        int errorCode, requestCode;
        int received = 0;
        ExpectedXError* previous;
    };
} // namespace XErrorWatch
