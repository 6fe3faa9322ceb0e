#pragma once

#include <juce_core/juce_core.h>

/** What a device worker (MainFirmware, BootLoader) reports to the one who owns it.

    The wizard (MainComponent) implements it; tests implement it to watch a worker.

    Threads: showStatus, workerFailed and workerFinished are called on the message thread only,
    from the worker's poll timer. setProgress is called from the BootLoader's worker thread and
    must be safe to call from there.

    The owner may destroy the calling worker inside workerFinished (the worker makes that call as
    the last act of its poll tick), but never inside showStatus or workerFailed.
*/
class DeviceWorkerOwner
{
public:
    virtual ~DeviceWorkerOwner() = default;

    /** A new status line for the user. */
    virtual void showStatus (const juce::String& text) = 0;

    /** The worker's stage failed (the device was not found in time). */
    virtual void workerFailed() = 0;

    /** The worker's stage is complete. */
    virtual void workerFinished() = 0;

    /** Fraction of the firmware image programmed, 0 to 1, or -1 for "not known yet". */
    virtual void setProgress (double newProgress) = 0;
};
