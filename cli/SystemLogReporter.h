#pragma once

#include "UpdateReporter.h"

#include <functional>
#include <memory>

/** Passes every report on to the reporter it wraps and, once the terminal has hung up (hungUp),
    also writes the hang-up and the update's outcome to the system log, where they can be read
    after the session that started the update is gone (`journalctl -t zn-needlecast-cli`, or
    /var/log/syslog). Until a hang-up it writes nothing there: the person at the terminal reads
    what the wrapped reporter writes.

    Owned by the entry point, around the reporter it has chosen; message thread only (see
    UpdateReporter). The log is reached through the sink it is given, so that tests can read it;
    systemLog() is the system's own (syslog, facility user; nothing where there is none).
*/
class SystemLogReporter final : public UpdateReporter
{
public:
    /** Receives each message for the log, with true when it tells of a failure. */
    using Sink = std::function<void (const juce::String& message, bool isError)>;

    SystemLogReporter (std::unique_ptr<UpdateReporter> wrapped, Sink sink);

    /** The system log, under the program's name and its process id. */
    static Sink systemLog();

    void started (const juce::String& firmwareVersion, int totalRecords) override;
    void waiting (int seconds) override;
    void meterFound (const MeterScan::Meter& meter, int metersListed) override;
    void stageReached (UpdateEvent stage) override;
    void hungUp (bool goesOn, int percentWritten) override;
    void progressChanged (double fraction, double timeSeconds) override;
    void ended (ExitStatus status, const juce::String& message) override;

private:
    std::unique_ptr<UpdateReporter> wrapped;
    Sink sink;
    bool logging = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SystemLogReporter)
};
