#pragma once

#include "ExitStatus.h"
#include "MeterScan.h"
#include "UpdateStages.h"

#include <juce_core/juce_core.h>

/** What an update session tells the person or script that started it, as it happens. The text
    reporter (terminal, plain lines, quiet) and the JSON reporter implement it.

    Owned by the entry point, which hands it to the UpdateSession; every call comes on the message
    thread, in this order: started, then any of waiting, meterFound, stageReached, hungUp (at most
    once) and progressChanged, and ended exactly once, last.
*/
class UpdateReporter
{
public:
    virtual ~UpdateReporter() = default;

    /** The update begins: the firmware carried and its number of records. */
    virtual void started (const juce::String& firmwareVersion, int totalRecords) = 0;

    /** No meter is connected yet: waiting up to the given number of seconds. */
    virtual void waiting (int seconds) = 0;

    /** The meter that is updated, found in the given mode; metersListed counts every meter seen. */
    virtual void meterFound (const MeterScan::Meter& meter, int metersListed) = 0;

    /** The update has reached a stage that the command line reports (one with UpdateStages::key),
        each in the order the meter passes them; one may come again, as when the meter is checked
        again after a restart. */
    virtual void stageReached (UpdateEvent stage) = 0;

    /** The terminal or session hung up. Once the meter had begun to erase the update goes on to
        its end (goesOn; percentWritten of the new firmware is written so far); before that it
        stops, and ended follows at once. What is written to the terminal from now on may go
        nowhere. */
    virtual void hungUp (bool goesOn, int percentWritten) = 0;

    /** The fraction of the image programmed (0 to 1) at the given time, in seconds on a monotonic
        clock. Also repeated while it does not change, so that a stall shows in the rate.
    */
    virtual void progressChanged (double fraction, double timeSeconds) = 0;

    /** The outcome, with its message (what was done, or what went wrong and what to do). */
    virtual void ended (ExitStatus status, const juce::String& message) = 0;
};
