#pragma once

#include "ProgressMeter.h"
#include "UpdateReporter.h"

#include <functional>

/** Reports an update to a script: one JSON object per line on standard output, each with an
    "event" field (start, waiting, meter, status, hangup, progress, end). A status carries the
    stage's stable key ("stage") beside its text; progress is reported at every whole percent;
    "end" carries the result's name, the exit status and the message.

    Owned by the entry point; message thread only (see UpdateReporter). Writes through the sink it
    is given, one complete line per call.
*/
class JsonReporter final : public UpdateReporter
{
public:
    using Sink = std::function<void (const juce::String& line)>;

    explicit JsonReporter (Sink sink);

    void started (const juce::String& firmwareVersion, int totalRecords) override;
    void waiting (int seconds) override;
    void meterFound (const MeterScan::Meter& meter, int metersListed) override;
    void stageReached (UpdateEvent stage) override;
    void hungUp (bool goesOn, int percentWritten) override;
    void progressChanged (double fraction, double timeSeconds) override;
    void ended (ExitStatus status, const juce::String& message) override;

    /** One meter of `list` as the object this reporter writes for it. */
    static juce::var describeMeter (const MeterScan::Meter& meter);

    /** The object as one line of JSON, without a line end. */
    static juce::String toLine (const juce::var& object);

private:
    /** An object whose first property is "event". */
    static juce::DynamicObject::Ptr event (const char* name);
    void emit (const juce::DynamicObject::Ptr& object);

    Sink sink;
    std::unique_ptr<ProgressMeter> progress;
    int lastPercent = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JsonReporter)
};
