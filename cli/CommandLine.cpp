/*
 * Turns the argument list into a CommandLine value holding either a command with its options or
 * the reason for refusing it, and supplies the usage and help texts. Parsing first looks for help
 * and version requests, then walks the arguments once from left to right, and last checks that the
 * options found fit the command. The first problem ends the parse through refuse, so a refusal
 * carries a single reason. Nothing is printed here and no state is kept between calls.
 */
#include "CommandLine.h"

#include "ExternalText.h"

namespace
{
    // Accepts plain decimal digits only, so "-5", "+5", "1.5" and "5s" are all refused. When the
    // number is too large, seconds has already been overwritten by the time false is returned, so
    // a caller must not use it after a failure.
    bool parseSeconds (const juce::String& text, int& seconds)
    {
        // The empty check is needed because containsOnly is true for an empty string. Nine digits
        // give at most 999999999, which fits a 32-bit int, so the conversion below cannot overflow
        // before the range is compared. Leading zeros count towards the nine.
        if (text.isEmpty() || !text.containsOnly ("0123456789") || text.length() > 9)
            return false;

        seconds = text.getIntValue();
        return seconds <= CommandLine::maximumWaitSeconds;
    }

    // Builds a fresh result instead of marking the one being parsed, so options read before the
    // mistake are dropped and every field but error keeps its default.
    CommandLine refuse (const juce::String& reason)
    {
        CommandLine refused;
        refused.error = reason;
        return refused;
    }

    /** An argument as a usage error quotes it: whatever a script put there, safe to print. */
    juce::String quoted (const juce::String& argument)
    {
        constexpr int longestQuoted = 60;
        return "'" + ExternalText::clean (argument, longestQuoted) + "'";
    }

    // The single table of command words: commandNamed compares against it and the error messages
    // print from it, so a word changed here changes in both.
    const char* commandName (CommandLine::Command command)
    {
        switch (command)
        {
            case CommandLine::Command::update:
                return "update";
            case CommandLine::Command::list:
                return "list";
            case CommandLine::Command::history:
                return "history";
            case CommandLine::Command::changelog:
                return "changelog";
            case CommandLine::Command::help:
                return "help";
            case CommandLine::Command::version:
                // Version has no command word, only its option. commandNamed leaves it out of its
                // list, so "-- --version" is refused as not being a command.
                return "--version";
            case CommandLine::Command::none:
                return "";
        }

        // The switch has no default, which lets a compiler warn when a new command is not handled.
        // This return covers a value outside the enumeration.
        return "";
    }

    /** The command a word names, or none. */
    CommandLine::Command commandNamed (const juce::String& word)
    {
        for (const auto command : { CommandLine::Command::update,
                                    CommandLine::Command::list,
                                    CommandLine::Command::history,
                                    CommandLine::Command::changelog,
                                    CommandLine::Command::help })
            if (word == commandName (command))
                return command;

        return CommandLine::Command::none;
    }

    // Everything except the command keeps its default, so options that came before --help or
    // --version have no effect on the result.
    CommandLine only (CommandLine::Command command)
    {
        CommandLine result;
        result.command = command;
        return result;
    }
} // namespace

CommandLine CommandLine::parse (const juce::StringArray& arguments)
{
    // --help and --version answer whatever else is there, as users type them to find out how to
    // fix the rest; after "--" they are no options.
    for (const auto& argument : arguments)
    {
        // Stops the search, so "-- --help" reaches the main loop and is refused there as an
        // unknown command.
        if (argument == "--")
            break;

        // The first match wins: "-V -h" gives version. The search also looks at option values, so
        // "--wait --help" gives help rather than an error about the seconds.
        if (argument == "--help" || argument == "-h")
            return only (Command::help);

        if (argument == "--version" || argument == "-V")
            return only (Command::version);
    }

    CommandLine result;
    // Records that --wait was given at all, since its value alone could equal the default and
    // would not show it.
    bool waitGiven = false;
    bool optionsEnded = false;

    // The index is also moved on inside the loop, where --wait takes the following argument as its
    // value.
    for (int index = 0; index < arguments.size(); ++index)
    {
        const auto& argument = arguments[index];

        // After "--" every argument is taken as a command, as scripts that build a command line
        // expect; it is then refused as an unknown command if it looks like an option.
        const bool isOption = !optionsEnded && argument.startsWith ("-");

        // Only the first "--" ends the options. A second one is no longer an option and is refused
        // as an unknown command.
        if (isOption && argument == "--")
        {
            optionsEnded = true;
        }
        else if (isOption && (argument == "--quiet" || argument == "-q" || argument == "--json"))
        {
            const auto wanted = argument == "--json" ? Output::json : Output::quiet;

            // Repeating the same option is harmless ("-q --quiet"), but two different ones
            // conflict in either order.
            if (result.output != Output::normal && result.output != wanted)
                return refuse ("--quiet and --json cannot be used together");

            result.output = wanted;
        }
        else if (isOption && (argument == "--wait" || argument.startsWith ("--wait=")))
        {
            juce::String value;

            if (argument == "--wait")
            {
                // Without this check, reading past the end of a StringArray gives an empty string,
                // and the user would be told of a bad number instead of a missing one.
                if (index + 1 >= arguments.size())
                    return refuse ("--wait needs a number of seconds");

                // Takes the next argument whatever it looks like: "--wait --json" is refused with
                // '--json' quoted as the bad number, not read as two options.
                value = arguments[++index];
            }
            else
            {
                // Everything after the first "=" is the value, so "--wait=" gives an empty string,
                // which parseSeconds refuses.
                value = argument.fromFirstOccurrenceOf ("=", false, false);
            }

            // Writes straight into the result; that is harmless on failure because refuse returns
            // a new object. If --wait is repeated, the last value holds.
            if (!parseSeconds (value, result.waitSeconds))
                return refuse ("--wait takes a whole number of seconds from 0 to " + juce::String (maximumWaitSeconds) +
                               ", not " + quoted (value));

            waitGiven = true;
        }
        else if (isOption)
        {
            // Reached by anything starting with "-" that no branch above took, including a lone
            // "-".
            return refuse ("unknown option " + quoted (argument));
        }
        else if (const auto named = commandNamed (argument); named == Command::none)
        {
            // The hint in brackets appears only once a command has been read: "update foo" says
            // that update takes no arguments, while "foo" alone is just not a command.
            return refuse (quoted (argument) + " is not a command" +
                           (result.command != Command::none
                                ? juce::String (" (") + commandName (result.command) + " takes no arguments)"
                                : juce::String()));
        }
        else if (result.command != Command::none)
        {
            // Applies to the same command twice as well: "list list" is refused.
            return refuse ("one command at a time (" + quoted (argument) + " follows " +
                           quoted (commandName (result.command)) + ")");
        }
        else
        {
            result.command = named;
        }
    }

    // Covers an empty argument list, options alone and a lone "--".
    if (result.command == Command::none)
        return refuse ("no command given");

    // These checks wait until the loop is over because options may come before or after the
    // command: "--wait 5 history" and "history --wait 5" must both be refused.
    const bool talksToMeters = result.command == Command::update || result.command == Command::list;

    if (!talksToMeters && (waitGiven || result.output == Output::quiet))
        return refuse ("--wait and --quiet go with update and list only");

    // History is the one command that takes --json without talking to a meter, so "history --json"
    // passes and "changelog --json" does not.
    if (!talksToMeters && result.command != Command::history && result.output == Output::json)
        return refuse ("--json goes with update, list and history only");

    return result;
}

juce::String CommandLine::usageHint()
{
    // A raw string keeps its indentation and line breaks as output, so its lines start at the left
    // margin and must not be indented with the code.
    return R"(Usage: zn-needlecast-cli [--wait SECONDS] [-q | --quiet | --json] update | list
       zn-needlecast-cli [--json] history
       zn-needlecast-cli changelog | help
       zn-needlecast-cli -V | --version | -h | --help
Try 'zn-needlecast-cli --help' for more.
)";
}

juce::String CommandLine::helpText()
{
    // Written by hand, not derived from the parser: a new command, option or rule about which go
    // together has to be changed in parse, here and in usageHint.
    return R"(Usage: zn-needlecast-cli [OPTIONS] [--] COMMAND

Updates a Zentrova Needlecast USB meter to the firmware this program carries,
as the window program (zn-needlecast-updater) does, from a terminal, over SSH
or in a script. Connect one meter at a time.

Commands:
  update     find the meter, restart it into its bootloader, erase it, write
             the new firmware and start it. A meter that is already in its
             bootloader (an earlier update was cut short) is programmed
             straight away.
  list       show every connected meter: its mode (main firmware or
             bootloader), its device path and whether this user may open it
             (or which program holds it to update it). With no meter it prints
             nothing on standard output, says so on standard error and exits
             with status 3 (with --json too).
  history    show how this user's last 20 updates of a meter ended, oldest
             first, with the time, the meter and whether the terminal had hung
             up. They are kept in $XDG_STATE_HOME/zn-needlecast-cli/
             history.json (~/.local/state/... where XDG_STATE_HOME is unset).
  changelog  print the changelog of the firmware this program carries.
  help       print this text.

Options:
  --wait SECONDS, --wait=SECONDS
                  update, list: wait up to SECONDS for a meter to be plugged in
                  instead of failing at once.
  -q, --quiet     update, list: print nothing but errors.
  --json          update, list, history: print one JSON object per line for
                  scripts. update prints an "event" object for each step
                  ("start" with the "schema" version, "waiting", "meter",
                  "status" with a stable "stage" key, "hangup", "progress" at
                  every whole percent, "end" with "result" and "exitStatus");
                  list prints one object per meter, history one per update.
                  json.md describes every event, key and value (see the manual
                  page). A failure is also told on standard error, in one line.
  -V, --version   print the program version and the firmware version it
                  carries.
  -h, --help      print this text.
  --              end of the options: what follows is the command.

On a terminal, update draws a progress bar (percent, records written, rate and
time left) below the status lines; into a pipe or a file it writes one line per
status change and a line every 10 %.

Ctrl-C (SIGINT) or SIGTERM stops an update at once: nothing more is sent to the
meter, the program says where the meter was left, and it then ends by that
signal, so that a script that runs it stops as well (a shell reports status 130
after Ctrl-C, 143 after SIGTERM). If programming had begun the meter waits in
its bootloader; running update again completes the update. SIGHUP (the terminal
or the SSH session went away) stops it in the same way, with exit status 130,
until the meter has begun to erase; after that the update goes on to its end,
since stopping would leave the meter without working firmware. Its outcome is
then kept in the history (zn-needlecast-cli history) and written to the system
log where there is one (journalctl -t zn-needlecast-cli).

Exit status:
    0  success: the meter was updated (update), at least one meter is connected
       (list), or the text was printed
    1  any other failure: a meter that cannot be opened for another reason, a
       firmware image that cannot be sent, or output that cannot be written
    2  usage error: the command line could not be understood
    3  no meter found (within --wait SECONDS, if given)
    4  permission denied: a meter is connected but this user may not open it
       (on Linux: add the user to the plugdev group; the message says how)
    5  no response: the meter stopped answering or was unplugged during the
       update
    6  busy: another program (the updater's window, another zn-needlecast-cli)
       is updating the meter; nothing was sent to it (after this program's
       restart of it, if that came first), and the message names that program
  130  interrupted by Ctrl-C (the program ends by SIGINT), or by SIGHUP before
       the meter was erased
  143  terminated by SIGTERM (the program ends by SIGTERM)
)";
}
