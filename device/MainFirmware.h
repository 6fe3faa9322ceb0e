#pragma once

#include "DeviceWorker.h"

#include <atomic>
#include <cstdint>

/** First stage of an update: finds the meter while it runs its main firmware, opens it and sends
    the one output report that makes it restart into its bootloader. It never reads from the device.

    Owned through an UpdateWorkers by an UpdateSequence (its DeviceWorkerOwner), which creates it on
    the message thread and destroys it there, possibly from inside workerFinished. Two timers run on
    the message thread: the one-shot start delay (id 0, startDelayMs) starts the worker thread and the
    poll (id 1, pollIntervalMs), which counts the search down from searchTicks and makes the calls
    that end a stage. The worker thread ("Zentrova bootloader") alone touches the device; it reports
    mainFirmwareConnected once it holds the meter, and restarting right before the restart report. Once the search has
   been given up and workerFailed reported, or once the worker is being destroyed, it sends nothing to the device and
   reports nothing more: an open that completes later only closes the device again.

    Threads: constructor, destructor and timerCallback on the message thread; run on the worker
    thread; report on either.
*/
class MainFirmware final : public DeviceWorker
{
public:
    /** Starts the start delay (startDelayMs); no thread and no device access until it has passed.
        toFollow: the meter to open only (an empty location: the first device with the ids). */
    MainFirmware (DeviceWorkerOwner& owner, int vendorId, int productId, const MeterMatch::Meter& toFollow = {});

    /** Stops both timers, then the thread (the thread closes the device on its way out). Waits
        for the thread to leave run, however long that takes; the thread is never killed.
    */
    ~MainFirmware() override;

    void run() override;

    /** How long the thread sleeps at a time while it holds the device open after the report. */
    static constexpr int idleWaitMs = 1;

private:
    void deviceFound() override;
    void pollTick() override;

    std::atomic<bool> done{ false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainFirmware)
};
