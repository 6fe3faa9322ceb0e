/*
 * Stands between an update and another reporter: each report is forwarded unchanged, and what the
 * history needs from it (firmware, path, mode, hang-up) is noted in one entry on the way. ended
 * fills in the rest of that entry, appends it and lets the wrapped reporter finish before a failed
 * append is handed on.
 */
#include "HistoryReporter.h"

#if JUCE_WINDOWS
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace
{
    int currentProcessId()
    {
#if JUCE_WINDOWS
        return static_cast<int> (GetCurrentProcessId());
#else
        return static_cast<int> (getpid());
#endif
    }
} // namespace

HistoryReporter::HistoryReporter (std::unique_ptr<UpdateReporter> reporterToWrap,
                                  UpdateHistory historyToUse,
                                  FailureSink onFailureToCall)
    : wrapped (std::move (reporterToWrap))
    , history (std::move (historyToUse))
    , onFailure (std::move (onFailureToCall))
{
}

void HistoryReporter::started (const juce::String& firmwareVersion, int totalRecords)
{
    entry.firmware = firmwareVersion;
    wrapped->started (firmwareVersion, totalRecords);
}

void HistoryReporter::waiting (int seconds)
{
    wrapped->waiting (seconds);
}

void HistoryReporter::meterFound (const MeterScan::Meter& meter, int metersListed)
{
    // ended records nothing unless this is set. A further call would replace path and mode, so the
    // entry describes the last meter reported.
    meterFoundOnce = true;
    entry.path = meter.listing.path;
    entry.mode = MeterScan::key (meter.mode);
    wrapped->meterFound (meter, metersListed);
}

void HistoryReporter::stageReached (UpdateEvent stage)
{
    wrapped->stageReached (stage);
}

void HistoryReporter::hungUp (bool goesOn, int percentWritten)
{
    // Stays set even when the update goes on: goesOn itself is not kept in the entry.
    entry.hungUp = true;
    wrapped->hungUp (goesOn, percentWritten);
}

void HistoryReporter::progressChanged (double fraction, double timeSeconds)
{
    wrapped->progressChanged (fraction, timeSeconds);
}

void HistoryReporter::ended (ExitStatus status, const juce::String& message)
{
    // Stays ok when no meter was found, so the check at the end reports no failure for an append
    // that was not tried.
    auto recorded = juce::Result::ok();

    if (meterFoundOnce)
    {
        entry.time = juce::Time::getCurrentTime().toISO8601 (true);
        entry.result = resultName (status);
        entry.exitStatus = toExitCode (status);
        // The advice that follows a message's first line is kept, on the same line.
        entry.message = juce::StringArray::fromLines (message).joinIntoString (" ").trim();
        entry.processId = currentProcessId();
        recorded = history.append (entry);
    }

    wrapped->ended (status, message);

    if (recorded.failed() && onFailure)
        onFailure (recorded.getErrorMessage());
}
