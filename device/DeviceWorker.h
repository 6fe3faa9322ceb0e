#pragma once

#include "DeviceWorkerOwner.h"
#include "HidDevice.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>

/** What the two stages of an update (MainFirmware, BootLoader) have in common: the owner they
    report to, the device and its identity, the timers and their timing, the worker thread, the
    status text handed from either thread to the owner, and the way the worker is stopped.

    A stage derives from it, handles both timers in its timerCallback and does its device work in
    run. Its destructor must call stopWorker first, while the whole object still exists.

    Threads: constructor, stopWorker and showChangedStatus on the message thread; setStatus on
    either thread; device on the worker thread only, once it has started.
*/
class DeviceWorker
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

    ~DeviceWorker() override;

    /** Replaces the status text for the owner (either thread). */
    void setStatus (const juce::String& text);

protected:
    /** Starts the start delay; no thread and no device access until it has passed. */
    DeviceWorker (DeviceWorkerOwner& owner, int vendorId, int productId);

    /** Stops both timers, then the thread (which closes the device on its way out), then releases
        the device and forgets the owner. The thread is asked to leave and given its time-out but
        never killed; if it has not left by then, this waits until it has.
    */
    void stopWorker();

    /** Poll tick: if the status text changed since the owner last saw it, hands the owner a copy. */
    void showChangedStatus();

    DeviceWorkerOwner* owner;
    std::unique_ptr<HidDevice> device;

    // Guarded by statusLock.
    juce::String status;
    bool statusChanged = false;
    juce::CriticalSection statusLock;

    std::atomic<bool> connected{ false };
    int vendorId;
    int productId;
    int countdown = searchTicks; // message thread only

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceWorker)
};
