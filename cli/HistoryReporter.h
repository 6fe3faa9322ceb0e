#pragma once

#include "UpdateHistory.h"
#include "UpdateReporter.h"

#include <functional>
#include <memory>

/** Passes every report on to the reporter it wraps and, when an update that found a meter ends,
    adds its outcome to the UpdateHistory first, so that `zn-needlecast-cli history` can show it
    afterwards, whether or not anyone watched the update. An update that found no meter to update
    (none connected, busy, refused) is not recorded: a script that polls for a meter would
    otherwise push the real updates out of the record.

    A failure to write the history never changes the update's outcome: it is handed to onFailure
    (the entry point says it on the error stream) after the outcome has been reported.

    Owned by the entry point, around the reporter it has chosen; message thread only (see
    UpdateReporter).
*/
class HistoryReporter final : public UpdateReporter
{
public:
    using FailureSink = std::function<void (const juce::String& reason)>;

    HistoryReporter (std::unique_ptr<UpdateReporter> wrapped, UpdateHistory history, FailureSink onFailure);

    void started (const juce::String& firmwareVersion, int totalRecords) override;
    void waiting (int seconds) override;
    void meterFound (const MeterScan::Meter& meter, int metersListed) override;
    void stageReached (UpdateEvent stage) override;
    void hungUp (bool goesOn, int percentWritten) override;
    void progressChanged (double fraction, double timeSeconds) override;
    void ended (ExitStatus status, const juce::String& message) override;

private:
    std::unique_ptr<UpdateReporter> wrapped;
    UpdateHistory history;
    FailureSink onFailure;
    UpdateHistory::Entry entry;
    bool meterFoundOnce = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HistoryReporter)
};
