#pragma once

#include "UpdateEvent.h"

class DeviceWorker;

/** What a device worker (MainFirmware, BootLoader) reports to the one who owns it.

    The UpdateSequence implements it, holding its workers in an UpdateWorkers; the window's wizard
    passes reports made in a worker's name on to its sequence; tests implement it to watch a worker.

    Every report names the worker that makes it, so that the owner can tell a report of the worker it
    waits for from one of a worker that failed earlier and is still alive. What a worker has come to is
    told in the one vocabulary of an update (UpdateEvent); the texts for people are the front ends'.

    Threads: workerReported, workerFailed and workerFinished are called on the message thread only;
    setProgress is called from the BootLoader's worker thread and must be safe to call from there.

    The owner may destroy the calling worker inside workerFinished (the worker makes that call as the
    last act of its poll tick), but never inside workerReported or workerFailed.
*/
class DeviceWorkerOwner
{
public:
    virtual ~DeviceWorkerOwner() = default;

    /** What the given worker has come to: each event once, in the order the worker reached them. */
    virtual void workerReported (const DeviceWorker& worker, const UpdateReport& report) = 0;

    /** The given worker's search ended without the device (not found, or not opened, in time). */
    virtual void workerFailed (const DeviceWorker& worker) = 0;

    /** The given worker's stage is complete. */
    virtual void workerFinished (const DeviceWorker& worker) = 0;

    /** Fraction of the firmware image programmed, 0 to 1, or -1 for "not known yet". */
    virtual void setProgress (double newProgress) = 0;
};
