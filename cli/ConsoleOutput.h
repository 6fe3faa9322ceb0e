#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>

/** The program's two output streams: what is written to each, whether standard output is a
    terminal and how wide it is.

    Every write goes out at once (flushed), so that a pipe or a log sees each line as it happens.
    A write that fails (a closed pipe, a terminal that hung up, a full disk) is reported by the
    write's result and the stream is not written to again: an update goes on, and its exit status
    still tells how it ended; a command whose output is the point (--version, list, ...) fails.

    reopenClosedStandardStreams is called first thing in main, before anything opens a file or a
    socket. The rest is used on the message thread only (the entry point and the reporters).
*/
class ConsoleOutput final
{
public:
    static constexpr int fallbackWidth = 80;

    ConsoleOutput() = delete;

    /** Puts /dev/null in the place of standard input, output or error when the program was started
        with it closed (`prog >&-`). Otherwise the first descriptor the program opens (the message
        loop's socket) would take that number, and text meant for the stream would land there.
        True when every one of the three is open afterwards. */
    static bool reopenClosedStandardStreams();

    /** True when standard output is a terminal (not a pipe or a file). */
    static bool isTerminal();

    /** The terminal's width in columns, or fallbackWidth when it cannot be told. */
    static int terminalWidth();

    /** Writes the text and flushes it; false when it did not all go out, now or earlier. */
    static bool out (const juce::String& text);
    static bool error (const juce::String& text);

    /** What the last failed write said (empty when none failed). */
    static juce::String lastWriteError();

private:
    static bool write (std::FILE* stream, bool& failed, const juce::String& text);
};
