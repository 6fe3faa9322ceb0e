#pragma once

#include "DeviceWorkerOwner.h"
#include "HidDevice.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

/** What the two stages of an update (MainFirmware, BootLoader) have in common: the owner they
    report to, the device and its identity, the timers and their timing, the worker thread, the
    reports handed from either thread to the owner, and the way the worker is stopped.

    The timers are handled here. The start delay starts the worker thread and the poll, in the
    order the stage asks for. Each poll tick then counts the search down from searchTicks: the
    tick that finds the device connected calls deviceFound, and the tick that ends the search
    without it reports workerFailed. Then the reports made since go to the owner, and last pollTick
    runs. A stage implements those calls and does its device work in run, which begins with
    openDevice. Its destructor must call stopWorker first, while the whole object still exists.

    The search has one winner: either the thread claims the device it has opened (openDevice sets
    connected), or the search is given up (workerFailed) or the worker is being stopped. An open
    that completes after the search was given up, or after stopWorker began, closes the device
    again at once and sends it nothing: the owner has moved on, and the next worker must find the
    device as this one found it.

    A worker may be given a meter to follow (MeterMatch::Meter): its open then takes only the device
    at that meter's location (HidDevice::open). Once it has claimed a device it tells what it opened
    (getOpenedMeter), and once its open has been tried, what the device list held (getMatch).

    Reports (report) are queued in the order they are made, from either thread, and handed to the
    owner on the message thread as soon as it is free, and at the latest at the next poll tick, so
    that an owner hears of a stage when it happens. A report that was made but not yet handed over
    when the worker was stopped can be taken afterwards (takeUndelivered), so that what the worker
    did is never lost; hasReported tells from any thread whether an event was ever reported.

    Threads: constructor, timerCallback, stop, stopWorker, takeUndelivered, deliverReports,
    deviceFound and pollTick on the message thread; openDevice and writeReport on the worker thread;
    report, hasReported, getFollowedMeter, getOpenedMeter and getMatch on either thread; device on the
    worker thread only, once it has started.
*/
class DeviceWorker
    : public juce::MultiTimer
    , public juce::Thread
    , private juce::AsyncUpdater
{
public:
    static constexpr int startDelayTimer = 0;
    static constexpr int pollTimer = 1;
    static constexpr int startDelayMs = 2000;
    static constexpr int pollIntervalMs = 50;
    static constexpr int searchTicks = 40;
    static constexpr int stopTimeoutMs = 100;

    ~DeviceWorker() override;

    /** Queues a report for the owner (either thread). */
    void report (const UpdateReport& newReport);
    void report (UpdateEvent event) { report (UpdateReport{ event }); }

    /** True once the event has been reported, handed over or not (any thread). */
    bool hasReported (UpdateEvent event) const noexcept;

    /** Stops the worker for good, as its destruction would, but keeps it to be asked what it came
        to (message thread): nothing more is sent to the device, which is closed, and nothing more
        reaches the owner. The destructor does nothing more after it. */
    void stop() { stopWorker(); }

    /** Once stopped: the reports made but not yet handed to the owner, in order; taken once. */
    juce::Array<UpdateReport> takeUndelivered();

    /** The meter this worker was given to follow; an empty location: none (any thread). */
    const MeterMatch::Meter& getFollowedMeter() const noexcept { return toFollow; }

    /** From the moment the worker claims the device (before its connected event is reported) on:
        the location and serial number of the device it opened, either empty where it cannot be
        read. Empty before (any thread). */
    MeterMatch::Meter getOpenedMeter() const;

    /** What the device list held for this worker's open (MeterMatch), once the open has been tried;
        empty before (any thread). */
    std::optional<MeterMatch::Outcome> getMatch() const;

    /** The start delay and the poll tick (message thread). */
    void timerCallback (int timerId) final;

protected:
    /** Which of the two the start delay starts first. */
    enum class StartOrder
    {
        pollTimerFirst,
        threadFirst
    };

    /** Starts the start delay; no thread and no device access until it has passed. toFollow: the
        meter to open only (an empty location: the first device with the ids). */
    DeviceWorker (DeviceWorkerOwner& owner,
                  int vendorId,
                  int productId,
                  StartOrder startOrder,
                  UpdateEvent connectedEvent,
                  const MeterMatch::Meter& toFollow);

    /** Poll tick: the first tick that finds the thread connected to the device (at the latest the
        tick that would have ended the search). */
    virtual void deviceFound() = 0;

    /** Worker thread, at the start of run: opens the device and claims it for this worker,
        reporting the stage's connected event with connected set. False when the open failed, or
        when it completed too late (the search was given up or the worker is being stopped): the
        device is then closed again and nothing may be sent to it; run returns at once.
    */
    bool openDevice();

    /** Worker thread: writes one report to the device, unless the worker is being stopped. The check
        and the write are one step that a stop cannot split: stopWorker waits for a write under way,
        and no write starts after it. Empty when nothing was written because of a stop; otherwise
        the device's result.
    */
    std::optional<int> writeReport (const std::uint8_t* bytes, int count);

    /** Poll tick, after the reports have gone to the owner: the stage's own last steps. If it
        calls the owner's workerFinished, that must be its last act (the owner may delete the
        worker there).
    */
    virtual void pollTick() = 0;

    /** Stops both timers, then the thread (which closes the device on its way out), then releases
        the device and forgets the owner. The thread is asked to leave and given its time-out but
        never killed; if it has not left by then, this waits until it has.
    */
    void stopWorker();

    /** Message thread: hands the owner the reports made since the last hand-over, in order. */
    void deliverReports();

    DeviceWorkerOwner* owner;
    std::unique_ptr<HidDevice> device;

    // Guarded by reportLock.
    juce::Array<UpdateReport> reportsToDeliver;
    juce::CriticalSection reportLock;

    std::atomic<bool> connected{ false };
    int vendorId;
    int productId;
    int countdown = searchTicks; // message thread only

private:
    void handleAsyncUpdate() override;
    void startThreadAndPoll();

    /** Message thread, at the last tick of the search or when the worker is stopped: true when the
        search is given up, false when the thread has claimed the device just in time. */
    bool abandonSearch();

    const StartOrder startOrder;
    const UpdateEvent connectedEvent;
    const MeterMatch::Meter toFollow;

    bool stopping = false; // guarded by writeLock
    juce::CriticalSection writeLock;

    std::atomic<std::uint32_t> eventsReported{ 0 }; // one bit per UpdateEvent

    // Decides between a late claim of the device and the end of the search, so that exactly one wins.
    bool searchAbandoned = false; // guarded by handoffLock
    juce::CriticalSection handoffLock;

    MeterMatch::Meter openedMeter;            // guarded by handoffLock
    std::optional<MeterMatch::Outcome> match; // guarded by handoffLock

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceWorker)
};
