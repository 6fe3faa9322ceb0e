// The command line as a script or a person types it: what is taken, and what is refused with a
// usage error.

#include "CommandLine.h"

#include <gtest/gtest.h>

namespace
{
    using Command = CommandLine::Command;
    using Output = CommandLine::Output;

    // Splits at spaces and treats no character as a quote, so a table row cannot hold an argument
    // with a space in it. An empty line gives no arguments at all, as when the program is started
    // bare.
    CommandLine parse (const juce::String& line)
    {
        return CommandLine::parse (juce::StringArray::fromTokens (line, " ", ""));
    }
} // namespace

// Each row is one line together with the whole result expected of it, so an option that changed a
// field it has no business with would fail here too. A new command or option needs its row in this
// table.
TEST (CommandLine, TakesEachCommandWithItsOptions)
{
    struct Case
    {
        const char* line;
        Command command;
        Output output;
        // Zero stands for a missing --wait as well as for --wait=0, so the row with --wait=0 shows
        // that the value is accepted, not that it differs from the default.
        int waitSeconds;
    } const cases[] = {
        { "update", Command::update, Output::normal, 0 },
        { "list", Command::list, Output::normal, 0 },
        { "changelog", Command::changelog, Output::normal, 0 },
        { "help", Command::help, Output::normal, 0 },
        { "history", Command::history, Output::normal, 0 },
        { "--json history", Command::history, Output::json, 0 },
        { "update --quiet", Command::update, Output::quiet, 0 },
        { "-q update", Command::update, Output::quiet, 0 },
        { "update --json", Command::update, Output::json, 0 },
        { "--json --json list", Command::list, Output::json, 0 },
        { "update --wait 30", Command::update, Output::normal, 30 },
        { "--wait=0 update", Command::update, Output::normal, 0 },
        { "list --wait 86400 --json", Command::list, Output::json, 86400 },
        // --help and --version answer whatever else is there, even a broken rest.
        { "update --help", Command::help, Output::normal, 0 },
        { "--bogus -h", Command::help, Output::normal, 0 },
        { "--version update", Command::version, Output::normal, 0 },
        { "-V", Command::version, Output::normal, 0 },
        // "--" ends the options: what follows is the command.
        { "-- update", Command::update, Output::normal, 0 },
        { "--json --wait=5 -- list", Command::list, Output::json, 5 },
        { "-q -- update", Command::update, Output::quiet, 0 },
    };

    for (const auto& c : cases)
    {
        // Adds the tried line to any failure below, since the checks are the same source lines for
        // all rows.
        SCOPED_TRACE (c.line);
        const auto result = parse (c.line);
        // Compared with an empty string instead of tested for emptiness, so a failure prints the
        // reason the parser gave.
        EXPECT_EQ (result.error, juce::String());
        EXPECT_EQ (result.command, c.command);
        EXPECT_EQ (result.output, c.output);
        EXPECT_EQ (result.waitSeconds, c.waitSeconds);
    }
}

// The rows stand on both sides of the rules: 86400 seconds is taken in the test above and 86401
// refused here, while 99999999999 is too large for a 32-bit int and must still get the message
// about the range. In "--wait -5" the -5 has to be read as the value of --wait, not as an unknown
// option.
TEST (CommandLine, RefusesWhatItCannotTakeAndSaysWhy)
{
    struct Case
    {
        const char* line;
        // Only a part of the message, so the wording around it can change without touching the
        // table.
        const char* reasonPart;
    } const cases[] = {
        { "", "no command" },
        { "upgrade", "'upgrade' is not a command" },
        { "update list", "one command at a time ('list' follows 'update')" },
        { "list extra", "'extra' is not a command (list takes no arguments)" },
        { "update --force", "unknown option '--force'" },
        { "update --wait", "needs a number of seconds" },
        { "update --wait soon", "not 'soon'" },
        { "update --wait -5", "not '-5'" },
        { "update --wait 1.5", "not '1.5'" },
        { "update --wait=", "not ''" },
        { "update --wait 86401", "from 0 to 86400" },
        { "update --wait 99999999999", "from 0 to 86400" },
        { "update --quiet --json", "cannot be used together" },
        { "changelog --json", "update, list and history only" },
        { "changelog --wait 3", "update and list only" },
        { "history --quiet", "update and list only" },
        { "history --wait 3", "update and list only" },
        // After "--" nothing is an option, --help and --version included.
        { "-- --help", "'--help' is not a command" },
        { "-- -V", "'-V' is not a command" },
        { "update -- --json", "'--json' is not a command (update takes no arguments)" },
        { "--", "no command" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        const auto result = parse (c.line);
        // The command must be none even when a good one was read before the mistake, as in "update
        // --force"; a caller that looks at the command alone then does not start an update.
        EXPECT_EQ (result.command, Command::none);
        EXPECT_TRUE (result.error.contains (c.reasonPart)) << result.error;
    }
}

TEST (CommandLine, HelpNamesEveryCommandOptionAndExitStatus)
{
    const auto help = CommandLine::helpText();

    // The bare "--" is looked for with two spaces on each side, because without them any long
    // option would match.
    for (const char* word : { "update",
                              "list",
                              "history",
                              "changelog",
                              "help",
                              "--wait SECONDS",
                              "--wait=SECONDS",
                              "-q, --quiet",
                              "--json",
                              "-V, --version",
                              "-h, --help",
                              "  --  " })
        EXPECT_TRUE (help.contains (word)) << word;

    // Number and meaning are matched as one text, so giving a status another number in the help,
    // or changing the spacing between the two, fails here.
    for (const char* status : { "0  success",
                                "1  any other failure",
                                "2  usage error",
                                "3  no meter found",
                                "4  permission denied",
                                "5  no response",
                                "6  busy",
                                "130  interrupted",
                                "143  terminated" })
        EXPECT_TRUE (help.contains (status)) << status;

    // Fits a terminal of 80 columns, as does the usage that follows a usage error, which names the
    // short options too.
    for (const auto& text : { help, CommandLine::usageHint() })
        for (const auto& line : juce::StringArray::fromLines (text))
            EXPECT_LT (line.length(), CommandLine::helpWidth) << line;

    for (const char* option : { "-q", "-V", "-h", "--json", "--wait SECONDS", "history" })
        EXPECT_TRUE (CommandLine::usageHint().contains (option)) << option;
}

// An argument can carry control characters that a terminal would act on, and the error repeats it.
// This checks that they are replaced, one question mark for each, and that a very long argument is
// cut.
TEST (CommandLine, QuotesWhatItRefusesSafeToPrint)
{
    const auto refused = CommandLine::parse ({ "\x1b]0;OWNED\a\nforged" + juce::String::repeatedString ("x", 5000) });
    EXPECT_EQ (refused.command, Command::none);
    // The escape character becomes the first question mark, the bell and the line break the two
    // after OWNED; the printable characters between them stay as typed.
    EXPECT_TRUE (refused.error.startsWith ("'?]0;OWNED??forgedxxx")) << refused.error;
    EXPECT_FALSE (refused.error.containsAnyOf ("\x1b\a\n"));
    // The argument is more than 5000 characters long, so staying below 100 for the whole message
    // is possible only when the quoted part is shortened.
    EXPECT_LT (refused.error.length(), 100);
}
