/*
 * Wraps another reporter and forwards each report to it unchanged. A hang-up sets a flag that
 * stays set, and the flag makes the end of the update go to the sink too. Both logged events reach
 * the sink before the wrapped reporter is called.
 */
#include "SystemLogReporter.h"

#include "CommandLine.h"

#if JUCE_LINUX || JUCE_BSD || JUCE_MAC
#include <syslog.h>
#endif

// The wrapped reporter must not be null: each report is forwarded without a check.
SystemLogReporter::SystemLogReporter (std::unique_ptr<UpdateReporter> reporterToWrap, Sink sinkToUse)
    : wrapped (std::move (reporterToWrap))
    , sink (std::move (sinkToUse))
{
}

SystemLogReporter::Sink SystemLogReporter::systemLog()
{
    return [] (const juce::String& message, bool isError)
    {
#if JUCE_LINUX || JUCE_BSD || JUCE_MAC
        // One entry per message: the log keeps lines, so the message's own line ends become spaces.
        openlog (CommandLine::programName, LOG_PID, LOG_USER);
        // The message is passed as an argument, not as the format, because it may hold percent
        // signs, such as "42 % of the new firmware", which syslog would read as conversions.
        syslog (isError ? LOG_ERR : LOG_NOTICE, "%s", message.replace ("\n", " ").toRawUTF8());
        closelog();
#else
        juce::ignoreUnused (message, isError);
#endif
    };
}

void SystemLogReporter::started (const juce::String& firmwareVersion, int totalRecords)
{
    wrapped->started (firmwareVersion, totalRecords);
}

void SystemLogReporter::waiting (int seconds)
{
    wrapped->waiting (seconds);
}

void SystemLogReporter::meterFound (const MeterScan::Meter& meter, int metersListed)
{
    wrapped->meterFound (meter, metersListed);
}

void SystemLogReporter::stageReached (UpdateEvent stage)
{
    wrapped->stageReached (stage);
}

void SystemLogReporter::hungUp (bool goesOn, int percentWritten)
{
    logging = true;
    // Logged as a notice, not an error, whether the update goes on or stops.
    sink (goesOn ? "Hang-up received during the meter's update, with " + juce::String (percentWritten) +
                       " % of the new firmware written: the update goes on to its end."
                 : juce::String ("Hang-up received before the meter was erased: the update stops."),
          false);
    wrapped->hungUp (goesOn, percentWritten);
}

void SystemLogReporter::progressChanged (double fraction, double timeSeconds)
{
    wrapped->progressChanged (fraction, timeSeconds);
}

void SystemLogReporter::ended (ExitStatus status, const juce::String& message)
{
    // Any status other than success is logged as an error, including an update that the hang-up
    // itself stopped.
    if (logging)
        sink ("The update that lost its terminal ended with exit status " + juce::String (toExitCode (status)) + " (" +
                  resultName (status) + "): " + message,
              status != ExitStatus::success);

    wrapped->ended (status, message);
}
