/*
 * Turns the calls of one update into JSON lines: each call builds an object, and emit makes it
 * text through JsonText and hands it to the sink. started creates the progress meter that
 * progressChanged depends on, and lastPercent thins the progress calls to one line per new
 * percent. describeMeter is static, so a meter can be described without a reporter.
 */
#include "JsonReporter.h"

#include "CommandLine.h"
#include "JsonText.h"

#include <cmath>

namespace
{
    const char* accessName (HidDevice::Access access) noexcept
    {
        switch (access)
        {
            case HidDevice::Access::openable:
                return "openable";
            case HidDevice::Access::permissionDenied:
                return "permission-denied";
            case HidDevice::Access::busy:
                return "busy";
            case HidDevice::Access::failed:
                return "failed";
        }

        return "failed";
    }
} // namespace

JsonReporter::JsonReporter (Sink linesSink, Sink errorLinesSink)
    : sink (std::move (linesSink))
    , errorSink (std::move (errorLinesSink))
{
}

// Properties keep the order in which they are set, so callers' keys follow "event" in the order of
// their setProperty calls.
juce::DynamicObject::Ptr JsonReporter::event (const char* name)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty ("event", name);
    return object;
}

juce::String JsonReporter::toLine (const juce::var& object)
{
    return JsonText::toLine (object);
}

juce::String JsonReporter::errorLine (const juce::String& message)
{
    // A message without a line break is taken whole.
    return juce::String (CommandLine::programName) + ": " + message.upToFirstOccurrenceOf ("\n", false, false);
}

void JsonReporter::emit (const juce::DynamicObject::Ptr& object)
{
    // Called without a check, so sink must not be empty; errorSink may be.
    sink (toLine (juce::var (object.get())));
}

juce::var JsonReporter::describeMeter (const MeterScan::Meter& meter)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty ("mode", MeterScan::key (meter.mode));
    object->setProperty ("usbId", MeterScan::usbId (meter));
    object->setProperty ("path", meter.listing.path);
    object->setProperty ("product", meter.listing.product);
    object->setProperty ("access", accessName (meter.listing.access));

    // The three optional keys are left out when there is nothing to say, so a reader has to test
    // for them.
    if (meter.listing.error.isNotEmpty())
        object->setProperty ("error", meter.listing.error);

    if (meter.listing.holder.isNotEmpty())
        object->setProperty ("heldBy", meter.listing.holder);

    if (meter.listing.holderProcessId > 0)
        object->setProperty ("heldByPid", meter.listing.holderProcessId);

    return juce::var (object.get());
}

void JsonReporter::started (const juce::String& firmwareVersion, int totalRecords)
{
    // Until this exists progressChanged drops its calls. lastPercent is not reset here: one
    // reporter serves one update.
    progress = std::make_unique<ProgressMeter> (totalRecords);
    auto object = event ("start");
    object->setProperty ("schema", schemaVersion);
    object->setProperty ("firmware", firmwareVersion);
    object->setProperty ("records", totalRecords);
    emit (object);
}

void JsonReporter::waiting (int seconds)
{
    auto object = event ("waiting");
    object->setProperty ("seconds", seconds);
    emit (object);
}

void JsonReporter::meterFound (const MeterScan::Meter& meter, int metersListed)
{
    auto object = event ("meter");
    const auto described = describeMeter (meter);

    // Copied one by one so that the event stays flat, with the meter's keys beside "event".
    // described is a named variable because it keeps the object alive while the loop reads its
    // properties.
    for (const auto& property : described.getDynamicObject()->getProperties())
        object->setProperty (property.name, property.value);

    object->setProperty ("metersListed", metersListed);
    emit (object);
}

void JsonReporter::stageReached (UpdateEvent stage)
{
    // A stage without a key gets no line.
    if (UpdateStages::key (stage) == nullptr)
        return;

    auto object = event ("status");
    object->setProperty ("stage", UpdateStages::key (stage));
    object->setProperty ("text", UpdateStages::describe (stage));
    emit (object);
}

void JsonReporter::hungUp (bool goesOn, int percentWritten)
{
    auto object = event ("hangup");
    object->setProperty ("goesOn", goesOn);
    object->setProperty ("percent", percentWritten);
    emit (object);
}

void JsonReporter::progressChanged (double fraction, double timeSeconds)
{
    if (progress == nullptr || fraction < 0.0)
        return;

    progress->update (fraction, timeSeconds);
    // The small addition makes up for binary rounding: 0.29 * 100.0 gives 28.999999999999996,
    // which floor alone would report as 28 instead of 29.
    const auto percent = static_cast<int> (std::floor (progress->getFraction() * 100.0 + 1.0e-9));

    // Starting from -1 lets 0 percent through. A repeated or lower percent writes nothing, and a
    // jump from 3 to 5 writes 5 alone; the meter above has been updated in each case.
    if (percent <= lastPercent)
        return;

    lastPercent = percent;
    auto object = event ("progress");
    object->setProperty ("percent", percent);
    object->setProperty ("records", progress->getRecordsDone());
    object->setProperty ("totalRecords", progress->getTotalRecords());

    // Not known yet: left out rather than written as a number that means nothing.
    if (const auto rate = progress->getRecordsPerSecond(); rate >= 0.0)
        object->setProperty ("recordsPerSecond", std::round (rate * 10.0) / 10.0);

    // Rounded to a tenth like the rate: 12.34 becomes 123.4, then 123, then 12.3.
    if (const auto left = progress->getSecondsLeft(); left >= 0.0)
        object->setProperty ("secondsLeft", std::round (left * 10.0) / 10.0);

    emit (object);
}

void JsonReporter::ended (ExitStatus status, const juce::String& message)
{
    auto object = event ("end");
    object->setProperty ("result", resultName (status));
    object->setProperty ("exitStatus", toExitCode (status));
    object->setProperty ("message", message);
    emit (object);

    if (status != ExitStatus::success && errorSink)
        errorSink (errorLine (message));
}
