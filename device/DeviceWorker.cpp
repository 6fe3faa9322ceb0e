#include "DeviceWorker.h"

DeviceWorker::DeviceWorker (DeviceWorkerOwner& ownerToUse,
                            int vendorIdToOpen,
                            int productIdToOpen,
                            StartOrder startOrderToUse,
                            UpdateEvent connectedEventToReport,
                            const MeterMatch::Meter& meterToFollow)
    : juce::Thread ("Zentrova bootloader")
    , owner (&ownerToUse)
    , device (std::make_unique<HidDevice>())
    , vendorId (vendorIdToOpen)
    , productId (productIdToOpen)
    , startOrder (startOrderToUse)
    , connectedEvent (connectedEventToReport)
    , toFollow (meterToFollow)
{
    startTimer (startDelayTimer, startDelayMs);
}

DeviceWorker::~DeviceWorker()
{
    // The stage's destructor has stopped everything while the stage was still whole.
    jassert (!isThreadRunning());
}

void DeviceWorker::timerCallback (int timerId)
{
    if (timerId == startDelayTimer)
    {
        stopTimer (startDelayTimer);
        startThreadAndPoll();
        return;
    }

    if (timerId != pollTimer)
        return;

    if (countdown > 0)
    {
        if (connected.load())
        {
            countdown = 0;
            deviceFound();
        }
        else if (--countdown == 0)
        {
            if (abandonSearch())
                owner->workerFailed (*this);
            else
                deviceFound(); // the thread claimed the device just in time
        }
    }

    deliverReports();
    pollTick(); // may end in workerFinished, which may delete this worker: nothing may follow
}

void DeviceWorker::startThreadAndPoll()
{
    // The order is the stage's own: MainFirmware starts its poll, then its thread; BootLoader the
    // other way round.
    if (startOrder == StartOrder::pollTimerFirst)
        startTimer (pollTimer, pollIntervalMs);

    if (!isThreadRunning())
        startThread();

    if (startOrder == StartOrder::threadFirst)
        startTimer (pollTimer, pollIntervalMs);
}

bool DeviceWorker::abandonSearch()
{
    const juce::ScopedLock lock (handoffLock);

    if (connected.load())
        return false;

    searchAbandoned = true;
    return true;
}

bool DeviceWorker::openDevice()
{
    const bool opened =
        device->open (static_cast<std::uint16_t> (vendorId), static_cast<std::uint16_t> (productId), toFollow);

    {
        const juce::ScopedLock lock (handoffLock);
        match = device->getLastMatch();

        if (!opened)
            return false;

        if (!searchAbandoned && !threadShouldExit())
        {
            // Known before the owner hears of the connection, so that it can ask what was opened.
            openedMeter = device->getOpenedMeter();
            report (connectedEvent);
            connected = true;
            return true;
        }
    }

    // Too late: the owner has been told that this stage failed (and may be running the next one), or
    // the worker is being destroyed. Anything sent now would reach a device that is no longer ours
    // to drive, and an open handle could stand in the next worker's way.
    device->close();
    return false;
}

void DeviceWorker::stopWorker()
{
    stopTimer (startDelayTimer);
    stopTimer (pollTimer);
    cancelPendingUpdate();

    // An open still under way when the worker is stopped must not claim the device.
    abandonSearch();

    {
        // Waits for a write under way; none starts after this.
        const juce::ScopedLock lock (writeLock);
        stopping = true;
    }

    // Never killed: a thread killed in the middle of a write would leave the device open and the
    // library's locks taken. If a write holds it longer than its time-out, wait until it returns
    // and the thread has closed the device.
    signalThreadShouldExit();
    notify();

    if (!waitForThreadToExit (stopTimeoutMs))
        waitForThreadToExit (-1);

    device.reset();
    owner = nullptr;
    cancelPendingUpdate(); // reports made while the thread was stopping stay for takeUndelivered
}

std::optional<int> DeviceWorker::writeReport (const std::uint8_t* bytes, int count)
{
    const juce::ScopedLock lock (writeLock);

    if (stopping)
        return std::nullopt;

    return device->write (bytes, count);
}

void DeviceWorker::report (const UpdateReport& newReport)
{
    eventsReported.fetch_or (std::uint32_t{ 1 } << static_cast<int> (newReport.event));

    {
        const juce::ScopedLock lock (reportLock);
        reportsToDeliver.add (newReport);
    }

    // Handed over as soon as the message thread is free rather than at the next poll tick, so that an
    // owner hears of a stage when it happens. Once stopping, nothing more reaches the owner.
    if (!threadShouldExit())
        triggerAsyncUpdate();
}

// One bit per event in eventsReported.
static_assert (static_cast<int> (UpdateEvent::verifyResult) < 32, "UpdateEvent no longer fits the bit set");

bool DeviceWorker::hasReported (UpdateEvent event) const noexcept
{
    return (eventsReported.load() & (std::uint32_t{ 1 } << static_cast<int> (event))) != 0;
}

void DeviceWorker::handleAsyncUpdate()
{
    deliverReports();
}

void DeviceWorker::deliverReports()
{
    // A stopped worker keeps what it did not hand over, for takeUndelivered.
    if (owner == nullptr)
        return;

    juce::Array<UpdateReport> reports;

    {
        const juce::ScopedLock lock (reportLock);
        reports.swapWith (reportsToDeliver);
    }

    // Handed over without the lock, so that the owner may do anything but destroy this worker.
    for (const auto& each : reports)
        owner->workerReported (*this, each);
}

MeterMatch::Meter DeviceWorker::getOpenedMeter() const
{
    const juce::ScopedLock lock (handoffLock);
    return openedMeter;
}

std::optional<MeterMatch::Outcome> DeviceWorker::getMatch() const
{
    const juce::ScopedLock lock (handoffLock);
    return match;
}

juce::Array<UpdateReport> DeviceWorker::takeUndelivered()
{
    jassert (owner == nullptr); // only once stopped: nothing can be handed over meanwhile

    juce::Array<UpdateReport> reports;
    const juce::ScopedLock lock (reportLock);
    reports.swapWith (reportsToDeliver);
    return reports;
}
