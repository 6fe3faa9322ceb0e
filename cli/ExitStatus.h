#pragma once

/** The command-line program's exit statuses, which scripts rely on: `--help`, the manual page and
    the README list them. Plain constants, usable from any thread.
*/
enum class ExitStatus : int
{
    success = 0,          ///< updated (update), listed at least one meter (list), printed (the rest)
    failed = 1,           ///< anything else: a meter not opened for another reason, an image not sent
    usageError = 2,       ///< the command line could not be understood
    noMeter = 3,          ///< no meter was found (within --wait, if given)
    permissionDenied = 4, ///< a meter was found but this user may not open it
    noResponse = 5,       ///< the meter stopped answering or was unplugged during the update
    busy = 6,             ///< another program (the window, another command line) is updating the meter
    interrupted = 130,    ///< Ctrl-C stopped the update (the program then ends by SIGINT), or SIGHUP before the erase
    terminated = 143      ///< SIGTERM stopped the update (the program then ends by SIGTERM: 128 + 15)
};

/** The number a process exits with. */
constexpr int toExitCode (ExitStatus status) noexcept
{
    return static_cast<int> (status);
}

/** The name of an outcome in the JSON output ("result"). */
constexpr const char* resultName (ExitStatus status) noexcept
{
    switch (status)
    {
        case ExitStatus::success:
            return "updated";
        case ExitStatus::usageError:
            return "usage-error";
        case ExitStatus::noMeter:
            return "no-meter";
        case ExitStatus::permissionDenied:
            return "permission-denied";
        case ExitStatus::noResponse:
            return "no-response";
        case ExitStatus::busy:
            return "busy";
        case ExitStatus::interrupted:
            return "interrupted";
        case ExitStatus::terminated:
            return "terminated";
        case ExitStatus::failed:
            return "failed";
    }

    return "failed";
}
