#pragma once

#include "BootExchange.h"
#include "DeviceWorker.h"
#include "FrameDecoder.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

/** Second stage of an update: opens the meter in its bootloader and holds the conversation with it
    (BootExchange): checkDevice, erase, every record of the firmware image two records per program
    frame, and finish.

    Owned through an UpdateWorkers by an UpdateSequence (its DeviceWorkerOwner), which creates it on
    the message thread and destroys it there, possibly from inside workerFinished. Two timers run on
    the message thread: the one-shot start delay (id 0, startDelayMs) starts the worker thread and the
    poll (id 1, pollIntervalMs), which counts the search down from searchTicks, lets the thread begin
    the conversation once the device is found, and reports workerFailed and workerFinished. The worker
    thread ("Zentrova bootloader") alone touches the device, the frame decoder and the exchange: each
    cycle reads once, hands a complete answer to the exchange, writes the frame the exchange has due,
    and waits cycleWaitMs. What the exchange tells goes to the owner as reports (and setProgress, from
    the worker thread); workerFinished follows at the poll tick after finish reached the meter.

    Which frame an answer belongs to is decided by the order of the meter's answers, never by how
    long it takes, and every wait has a bound that no read can extend: see BootExchange.

    Threads: constructor, destructor and timerCallback on the message thread; run on the worker
    thread.
*/
class BootLoader final
    : public DeviceWorker
    , private BootExchange::Listener
{
public:
    static constexpr int cycleWaitMs = 1;

    /** Programs the image compiled into the program. Starts the start delay (startDelayMs); no thread
        and no device access until it has passed. toFollow: the meter to open only (an empty
        location: the first device with the ids).
    */
    BootLoader (DeviceWorkerOwner& owner, int vendorId, int productId, const MeterMatch::Meter& toFollow = {});

    /** Programs the given Intel HEX image instead (not copied; it must outlive the worker). */
    BootLoader (DeviceWorkerOwner& owner,
                int vendorId,
                int productId,
                const void* imageData,
                std::size_t imageSize,
                const MeterMatch::Meter& toFollow = {});

    /** Stops both timers, then the thread (the thread closes the device on its way out). Waits
        for the thread to leave run, however long that takes; the thread is never killed.
    */
    ~BootLoader() override;

    void run() override;

private:
    void deviceFound() override;
    void pollTick() override;

    void exchangeReported (const UpdateReport& report) override;
    void progressed (double fraction) override;

    void receiveStep();
    void transmitStep();
    static std::uint32_t nowMs() noexcept;

    // Worker thread only.
    FrameDecoder decoder;
    BootExchange exchange;

    std::atomic<bool> beginDue{ false }; // the poll tick found the device: the conversation begins
    std::atomic<bool> finished{ false }; // finish reached the meter: workerFinished is due

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BootLoader)
};
