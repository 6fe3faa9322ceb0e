#pragma once

#include "ProgressMeter.h"
#include "UpdateReporter.h"

#include <functional>

/** Reports an update to a script: one JSON object per line on standard output, each with an
    "event" field (start, waiting, meter, status, hangup, progress, end). "start" carries the
    version of this output's schema; a status carries the stage's stable key ("stage") beside its
    text; progress is reported at every whole percent; "end" carries the result's name, the exit
    status and the message. Every event, key and value is described in docs/json.md.

    An update that fails also says so on the error stream, as one line, so that a script or a cron
    job whose standard output goes to a file still shows the failure.

    Owned by the entry point; message thread only (see UpdateReporter). Writes through the sinks it
    is given, one complete line per call (without its line end).
*/
class JsonReporter final : public UpdateReporter
{
public:
    using Sink = std::function<void (const juce::String& line)>;

    /** The version of the JSON output's schema, given in the "start" event. It grows when a key or
        a value changes its meaning or goes away; keys and values that are only added leave it. */
    static constexpr int schemaVersion = 1;

    /** lines receives the JSON objects; errorLines the line for people that a failure also gets. */
    JsonReporter (Sink lines, Sink errorLines);

    void started (const juce::String& firmwareVersion, int totalRecords) override;
    void waiting (int seconds) override;
    void meterFound (const MeterScan::Meter& meter, int metersListed) override;
    void stageReached (UpdateEvent stage) override;
    void hungUp (bool goesOn, int percentWritten) override;
    void progressChanged (double fraction, double timeSeconds) override;
    void ended (ExitStatus status, const juce::String& message) override;

    /** One meter of `list` as the object this reporter writes for it. */
    static juce::var describeMeter (const MeterScan::Meter& meter);

    /** The object as one line of JSON, without a line end (JsonText). */
    static juce::String toLine (const juce::var& object);

    /** The line that the error stream gets for a failure: the program's name and the message's
        first line (the rest, advice on what to do, is in the "end" event). */
    static juce::String errorLine (const juce::String& message);

private:
    /** An object whose first property is "event". */
    static juce::DynamicObject::Ptr event (const char* name);
    void emit (const juce::DynamicObject::Ptr& object);

    Sink sink;
    Sink errorSink;
    std::unique_ptr<ProgressMeter> progress;
    int lastPercent = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JsonReporter)
};
