// The command-line updater's entry point: reads the command line and runs one command. update runs
// the framework's message loop (no display is needed: only the core and events modules are linked)
// until the UpdateSession has ended; the other commands need no loop. An update that a stop signal
// ended ends the process by that signal once everything is cleaned up (InterruptWatcher).

#include "CarriedFirmware.h"
#include "CommandLine.h"
#include "ConsoleOutput.h"
#include "ExitStatus.h"
#include "ExternalText.h"
#include "HistoryReporter.h"
#include "InterruptWatcher.h"
#include "JsonReporter.h"
#include "JsonText.h"
#include "MeterScan.h"
#include "SystemLogReporter.h"
#include "TextReporter.h"
#include "UpdateHistory.h"
#include "UpdateSession.h"

#include <juce_events/juce_events.h>

namespace
{
    constexpr int listPollIntervalMs = 100;

    // A file's path as this program prints it: it may come from the environment (XDG_STATE_HOME).
    constexpr int longestPathText = 1000;

    bool printLine (const juce::String& text)
    {
        return ConsoleOutput::out (text + "\n");
    }

    void printError (const juce::String& text)
    {
        ConsoleOutput::error (juce::String (CommandLine::programName) + ": " + text + "\n");
    }

    /** For the commands whose output is the point: success only when all of it was written. */
    ExitStatus printed (bool written)
    {
        if (written)
            return ExitStatus::success;

        printError ("cannot write to standard output: " + ExternalText::clean (ConsoleOutput::lastWriteError()));
        return ExitStatus::failed;
    }

    ExitStatus printChangelog()
    {
        const auto text = CarriedFirmware::changelog();
        return printed (ConsoleOutput::out (text.endsWithChar ('\n') ? text : text + "\n"));
    }

    ExitStatus printVersion()
    {
        return printed (printLine (juce::String (CommandLine::programName) + " " + ZN_PROGRAM_VERSION + "\n" +
                                   "firmware carried: " + CarriedFirmware::version));
    }

    ExitStatus listMeters (const CommandLine& commandLine)
    {
        // A listing only looks: it never takes a meter's lock, which an update starting at that
        // moment would find taken.
        constexpr auto lookOnly = HidDevice::LockCheck::lookOnly;
        auto scan = MeterScan::take (lookOnly);

        if (scan.isEmpty() && commandLine.waitSeconds > 0)
        {
            const auto deadline = juce::Time::getMillisecondCounterHiRes() + commandLine.waitSeconds * 1000.0;

            if (commandLine.output == CommandLine::Output::normal)
                printLine ("No meter is connected: waiting up to " + juce::String (commandLine.waitSeconds) +
                           " s for one to be plugged in.");

            while (scan.isEmpty() && juce::Time::getMillisecondCounterHiRes() < deadline)
            {
                juce::Thread::sleep (listPollIntervalMs);
                scan = MeterScan::take (lookOnly);
            }
        }

        if (scan.isEmpty())
        {
            // In every style, --json too: its standard output holds meters and nothing else, so the
            // line that says why it holds none goes to standard error.
            printError ("No meter is connected.");
            return ExitStatus::noMeter;
        }

        const auto& meters = scan.getMeters();
        bool written = true;

        if (commandLine.output == CommandLine::Output::json)
        {
            for (const auto& meter : meters)
                written = printLine (JsonReporter::toLine (JsonReporter::describeMeter (meter))) && written;
        }
        else if (commandLine.output == CommandLine::Output::normal)
        {
            written =
                printLine (meters.size() == 1 ? juce::String ("1 meter connected:")
                                              : juce::String (static_cast<int> (meters.size())) + " meters connected:");

            for (const auto& meter : meters)
            {
                const auto& listing = meter.listing;
                const auto access =
                    listing.access == HidDevice::Access::openable ? juce::String ("this user may open it")
                    : listing.access == HidDevice::Access::permissionDenied
                        ? juce::String ("permission denied: this user may not open it")
                    : listing.access == HidDevice::Access::busy ? "busy: being updated by " + listing.holder
                                                                : "cannot be opened (" + listing.error + ")";

                written = printLine ("  " + listing.path + "  " + MeterScan::describe (meter.mode) + " (" +
                                     MeterScan::usbId (meter) + ")  " + access) &&
                          written;
            }
        }

        if (const auto* refused = scan.findRefused())
        {
            // Quiet lists nothing, so the refused meter is named with the advice.
            if (commandLine.output == CommandLine::Output::quiet)
                printError (MeterScan::describeRefusal (*refused));

            ConsoleOutput::error (MeterScan::accessAdvice() + "\n");
        }

        return printed (written);
    }

    juce::String describeHistoryEntry (const UpdateHistory::Entry& entry)
    {
        const auto mode = entry.mode == MeterScan::key (MeterScan::Mode::bootLoader)
                              ? MeterScan::describe (MeterScan::Mode::bootLoader)
                          : entry.mode == MeterScan::key (MeterScan::Mode::mainFirmware)
                              ? MeterScan::describe (MeterScan::Mode::mainFirmware)
                              : entry.mode.toRawUTF8();

        return entry.time + "  " + entry.result + " (exit status " + juce::String (entry.exitStatus) + ")  meter " +
               entry.path + " (" + mode + "), firmware " + entry.firmware +
               (entry.hungUp ? juce::String (", after a hang-up") : juce::String()) + "\n  " + entry.message;
    }

    ExitStatus showHistory (const CommandLine& commandLine)
    {
        const UpdateHistory history (UpdateHistory::defaultFile());
        const auto entries = history.load();
        const auto path = ExternalText::clean (history.getFile().getFullPathName(), longestPathText);
        bool written = true;

        if (commandLine.output == CommandLine::Output::json)
        {
            for (const auto& entry : entries)
                written = printLine (JsonText::toLine (UpdateHistory::toJson (entry))) && written;
        }
        else if (entries.empty())
        {
            written = printLine ("No update has been recorded in " + path + ".");
        }
        else
        {
            written = printLine ("Updates recorded in " + path + ", oldest first:");

            for (const auto& entry : entries)
                written = printLine (describeHistoryEntry (entry)) && written;
        }

        return printed (written);
    }

    ExitStatus runUpdate (const CommandLine& commandLine)
    {
        juce::ScopedJuceInitialiser_GUI framework;

        std::unique_ptr<UpdateReporter> reporter;

        if (commandLine.output == CommandLine::Output::json)
        {
            reporter =
                std::make_unique<JsonReporter> ([] (const juce::String& line) { printLine (line); },
                                                [] (const juce::String& line) { ConsoleOutput::error (line + "\n"); });
        }
        else
        {
            const auto style = commandLine.output == CommandLine::Output::quiet ? TextReporter::Style::quiet
                               : ConsoleOutput::isTerminal()                    ? TextReporter::Style::terminal
                                                                                : TextReporter::Style::lines;

            reporter = std::make_unique<TextReporter> (
                style,
                [] (const juce::String& text, bool toErrorStream)
                {
                    if (toErrorStream)
                        ConsoleOutput::error (text);
                    else
                        ConsoleOutput::out (text);
                },
                [] { return ConsoleOutput::terminalWidth(); });
        }

        // Every update of a meter is recorded, so that one that nobody watched can be looked up; after
        // a hang-up the terminal is gone, and the outcome goes to the system log as well.
        reporter = std::make_unique<HistoryReporter> (std::move (reporter),
                                                      UpdateHistory (UpdateHistory::defaultFile()),
                                                      [] (const juce::String& reason)
                                                      {
                                                          // The reason names the history's path, which comes from the
                                                          // environment.
                                                          printError ("the outcome could not be kept in the history: " +
                                                                      ExternalText::clean (reason, longestPathText));
                                                      });
        reporter = std::make_unique<SystemLogReporter> (std::move (reporter), SystemLogReporter::systemLog());

        auto outcome = ExitStatus::failed;
        auto* const messageManager = juce::MessageManager::getInstance();

        {
            UpdateSession session (*reporter, commandLine.waitSeconds);
            InterruptWatcher interruptWatcher ([&session] (ExitStatus status) { session.interrupt (status); },
                                               [&session] { session.hangUp(); });

            session.start (
                [&outcome, messageManager] (ExitStatus status)
                {
                    outcome = status;
                    messageManager->stopDispatchLoop();
                });

            messageManager->runDispatchLoop();
        }

        return outcome;
    }
} // namespace

int main (int argc, char* argv[])
{
    // Before anything opens a descriptor (see ConsoleOutput).
    ConsoleOutput::reopenClosedStandardStreams();

    juce::StringArray arguments;

    for (int index = 1; index < argc; ++index)
        arguments.add (juce::String::fromUTF8 (argv[index]));

    const auto commandLine = CommandLine::parse (arguments);

    switch (commandLine.command)
    {
        case CommandLine::Command::help:
            return toExitCode (printed (ConsoleOutput::out (CommandLine::helpText())));

        case CommandLine::Command::version:
            return toExitCode (printVersion());

        case CommandLine::Command::changelog:
            return toExitCode (printChangelog());

        case CommandLine::Command::list:
            return toExitCode (listMeters (commandLine));

        case CommandLine::Command::history:
            return toExitCode (showHistory (commandLine));

        case CommandLine::Command::update:
        {
            const auto status = runUpdate (commandLine);

            // Cleaned up (the meter closed, the outcome written): a stop ends the process by its
            // signal, so that the shell running a script stops the script too.
            if (status == ExitStatus::interrupted || status == ExitStatus::terminated)
                InterruptWatcher::endByCaughtSignal();

            return toExitCode (status);
        }

        case CommandLine::Command::none:
            printError (commandLine.error);
            ConsoleOutput::error (CommandLine::usageHint());
            return toExitCode (ExitStatus::usageError);
    }

    return toExitCode (ExitStatus::failed);
}
