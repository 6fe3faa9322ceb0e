#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>

/** The program's two output streams: what is written to each, whether standard output is a
    terminal and how wide it is.

    Every write goes out at once (flushed), so that a pipe or a log sees each line as it happens.
    A write that fails (a closed pipe) is dropped: the update goes on, and the exit status still
    tells how it ended. Used on the message thread only (the entry point and the reporters).
*/
class ConsoleOutput final
{
public:
    static constexpr int fallbackWidth = 80;

    ConsoleOutput() = delete;

    /** True when standard output is a terminal (not a pipe or a file). */
    static bool isTerminal();

    /** The terminal's width in columns, or fallbackWidth when it cannot be told. */
    static int terminalWidth();

    static void out (const juce::String& text);
    static void error (const juce::String& text);

private:
    static void write (std::FILE* stream, const juce::String& text);
};
