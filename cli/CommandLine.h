#pragma once

#include <juce_core/juce_core.h>

/** What the command-line program was asked to do, read from its arguments.

    A value made once by parse at start-up and read by the entry point; parse makes no other call
    and keeps no state, so it may be called from any thread.
*/
class CommandLine final
{
public:
    enum class Command
    {
        none,
        update,
        list,
        history,
        changelog,
        help,
        version
    };

    /** How update, list and history report (history: normal or json). */
    enum class Output
    {
        normal, ///< a progress bar on a terminal, plain lines otherwise
        quiet,  ///< errors only
        json    ///< one JSON object per line
    };

    static constexpr int maximumWaitSeconds = 24 * 60 * 60;
    static constexpr int helpWidth = 80;

    /** Reads the arguments after the program name. An argument it cannot take leaves its reason
        in error (and command none), quoted safe to print; --help and --version win over everything
        else.
    */
    static CommandLine parse (const juce::StringArray& arguments);

    /** The text of --help: every command, option and exit status, in lines that fit 80 columns. */
    static juce::String helpText();

    /** The short usage that follows a usage error: every form of the command line. */
    static juce::String usageHint();

    Command command = Command::none;
    Output output = Output::normal;
    int waitSeconds = 0; ///< 0: fail at once when no meter is connected
    juce::String error;  ///< why the arguments were refused; empty when they were taken

    static constexpr const char* programName = "zn-needlecast-cli";

private:
    JUCE_LEAK_DETECTOR (CommandLine)
};
