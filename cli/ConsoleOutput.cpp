#include "ConsoleOutput.h"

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
#include <sys/ioctl.h>
#include <unistd.h>
#endif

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

void ConsoleOutput::out (const juce::String& text)
{
    write (stdout, text);
}

void ConsoleOutput::error (const juce::String& text)
{
    write (stderr, text);
}

void ConsoleOutput::write (std::FILE* stream, const juce::String& text)
{
    std::fputs (text.toRawUTF8(), stream);
    std::fflush (stream);
}
