#include "ConsoleOutput.h"

#include <cerrno>
#include <cstring>

#if JUCE_WINDOWS
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace
{
    bool outFailed = false;
    bool errorFailed = false;
    juce::String failure;
} // namespace

bool ConsoleOutput::reopenClosedStandardStreams()
{
#if JUCE_WINDOWS
    // A Windows program started without standard handles gets writes that fail, not a descriptor
    // that something else reuses.
    return true;
#else
    bool allOpen = true;

    // In order: open() returns the lowest free descriptor, so each /dev/null lands on the number
    // that is missing.
    for (const int descriptor : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO })
    {
        if (fcntl (descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;

        const auto opened = open ("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);

        if (opened != descriptor)
        {
            if (opened >= 0)
                close (opened);

            allOpen = false;
        }
    }

    return allOpen;
#endif
}

bool ConsoleOutput::isTerminal()
{
#if JUCE_WINDOWS
    return _isatty (_fileno (stdout)) != 0;
#else
    return isatty (STDOUT_FILENO) == 1;
#endif
}

int ConsoleOutput::terminalWidth()
{
#if JUCE_WINDOWS
    CONSOLE_SCREEN_BUFFER_INFO info{};

    if (GetConsoleScreenBufferInfo (GetStdHandle (STD_OUTPUT_HANDLE), &info))
        return juce::jmax (20, static_cast<int> (info.srWindow.Right - info.srWindow.Left + 1));
#else
    winsize size{};

    if (ioctl (STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return juce::jmax (20, static_cast<int> (size.ws_col));
#endif

    // A terminal that does not say (some serial consoles) may still be described by the shell.
    const auto columns = juce::SystemStats::getEnvironmentVariable ("COLUMNS", {}).getIntValue();
    return columns >= 20 ? columns : fallbackWidth;
}

bool ConsoleOutput::out (const juce::String& text)
{
    return write (stdout, outFailed, text);
}

bool ConsoleOutput::error (const juce::String& text)
{
    return write (stderr, errorFailed, text);
}

juce::String ConsoleOutput::lastWriteError()
{
    return failure;
}

bool ConsoleOutput::write (std::FILE* stream, bool& failed, const juce::String& text)
{
    // Once a stream has failed it stays failed: a terminal that hung up or a reader that went
    // away does not come back, and a half-written line is not followed by more.
    if (failed)
        return false;

    const auto* bytes = text.toRawUTF8();
    auto left = std::strlen (bytes);

#if JUCE_WINDOWS
    // Through the C library, which turns each line end into the console's CR LF.
    errno = 0;
    const bool written = std::fwrite (bytes, 1, left, stream) == left && std::fflush (stream) == 0;
#else
    // Straight to the descriptor, past the C library's buffer, so that nothing of a failed write
    // stays behind to be flushed again at exit.
    const auto descriptor = stream == stderr ? STDERR_FILENO : STDOUT_FILENO;
    bool written = true;

    while (left > 0)
    {
        const auto count = ::write (descriptor, bytes, left);

        if (count < 0 && errno == EINTR)
            continue;

        if (count <= 0)
        {
            written = false;
            break;
        }

        bytes += count;
        left -= static_cast<std::size_t> (count);
    }
#endif

    if (!written)
    {
        failed = true;
        failure = errno != 0 ? juce::String (std::strerror (errno)) : juce::String ("write error");
    }

    return written;
}
