#pragma once

#include "DeviceWorkerOwner.h"
#include "HidDevice.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <memory>

/** First stage of an update: finds the meter while it runs its main firmware, opens it and sends
    the one output report that makes it restart into its bootloader. It never reads from the device.

    Owned by the wizard (DeviceWorkerOwner), which creates it on the message thread and destroys it
    there, possibly from inside workerFinished. Two timers run on the message thread: the one-shot
    start delay (id 0, 2000 ms) starts the worker thread and the poll (id 1, 50 ms), which counts
    the search down from 40 ticks and makes every call into the owner. The worker thread
    ("Zentrova bootloader") alone touches the device.

    Threads: constructor, destructor and timerCallback on the message thread; run on the worker
    thread; setStatus on either.
*/
class MainFirmware final
    : public juce::MultiTimer
    , public juce::Thread
{
public:
    static constexpr int startDelayTimer = 0;
    static constexpr int pollTimer = 1;
    static constexpr int startDelayMs = 2000;
    static constexpr int pollIntervalMs = 50;
    static constexpr int searchTicks = 40;
    static constexpr int stopTimeoutMs = 100;
    static constexpr int rebootReportSize = 65;
    static constexpr std::uint8_t rebootCommand = 0xDD;

    /** Starts the 2000 ms start delay; no thread and no device access until it has passed. */
    MainFirmware (DeviceWorkerOwner& owner, int vendorId, int productId);

    /** Stops both timers, then the thread (the thread closes the device on its way out). Waits
        for the thread to leave run, however long that takes; the thread is never killed.
    */
    ~MainFirmware() override;

    /** Replaces the status text for the owner (either thread). */
    void setStatus (const juce::String& text);

    void timerCallback (int timerId) override;
    void run() override;

private:
    DeviceWorkerOwner* owner;
    std::unique_ptr<HidDevice> device;
    juce::String status;
    bool statusChanged = false;
    std::atomic<bool> connected{ false };
    int vendorId;
    int productId;
    int countdown = searchTicks;
    std::atomic<bool> done{ false };
    juce::CriticalSection statusLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainFirmware)
};
