#pragma once

#include "WorkerOutcome.h"

#include <juce_core/juce_core.h>

class DeviceWorker;

/** What a device worker (MainFirmware, BootLoader) reports to the one who owns it.

    The window's wizard (MainComponent) and the command line's UpdateSession implement it, each
    holding its workers in an UpdateWorkers; tests implement it to watch a worker.

    Every report names the worker that makes it, so that the owner can tell a report of the worker
    it waits for from one of a worker that failed earlier and is still alive.

    Beside the status lines, which are for people, a worker tells what it has come to in a typed
    form (workerReported): an owner that acts on how an update goes uses that, never the texts.

    Threads: showStatus, workerReported, workerFailed and workerFinished are called on the message
    thread only, from the worker's poll timer. setProgress is called from the BootLoader's worker
    thread and must be safe to call from there.

    The owner may destroy the calling worker inside workerFinished (the worker makes that call as
    the last act of its poll tick), but never inside showStatus, workerReported or workerFailed.
*/
class DeviceWorkerOwner
{
public:
    virtual ~DeviceWorkerOwner() = default;

    /** A new status line for the user, from the given worker. */
    virtual void showStatus (const DeviceWorker& worker, const juce::String& text) = 0;

    /** What the given worker has come to: each outcome once, in the order the worker reached them
        (none is passed over, as a status line may be). The window acts on its state and the texts
        alone and leaves this as it is: nothing. */
    virtual void workerReported (const DeviceWorker& worker, WorkerOutcome outcome)
    {
        juce::ignoreUnused (worker, outcome);
    }

    /** The given worker's stage failed (the device was not found in time). */
    virtual void workerFailed (const DeviceWorker& worker) = 0;

    /** The given worker's stage is complete. */
    virtual void workerFinished (const DeviceWorker& worker) = 0;

    /** Fraction of the firmware image programmed, 0 to 1, or -1 for "not known yet". */
    virtual void setProgress (double newProgress) = 0;
};
