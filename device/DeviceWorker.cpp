#include "DeviceWorker.h"

#include "StatusTexts.h"

DeviceWorker::DeviceWorker (DeviceWorkerOwner& ownerToUse,
                            int vendorIdToOpen,
                            int productIdToOpen,
                            StartOrder startOrderToUse)
    : juce::Thread ("Zentrova bootloader")
    , owner (&ownerToUse)
    , device (std::make_unique<HidDevice>())
    , vendorId (vendorIdToOpen)
    , productId (productIdToOpen)
    , startOrder (startOrderToUse)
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

    showChangedStatus();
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
    if (!device->open (static_cast<std::uint16_t> (vendorId), static_cast<std::uint16_t> (productId)))
        return false;

    {
        const juce::ScopedLock lock (handoffLock);

        if (!searchAbandoned && !threadShouldExit())
        {
            setStatus (StatusTexts::deviceConnected, WorkerOutcome::deviceConnected);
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
}

std::optional<int> DeviceWorker::writeReport (const std::uint8_t* bytes, int count)
{
    const juce::ScopedLock lock (writeLock);

    if (stopping)
        return std::nullopt;

    return device->write (bytes, count);
}

void DeviceWorker::setStatus (const juce::String& text)
{
    const juce::ScopedLock lock (statusLock);
    status = text;
    statusChanged = true;
}

void DeviceWorker::setStatus (const juce::String& text, WorkerOutcome outcome)
{
    {
        const juce::ScopedLock lock (statusLock);
        status = text;
        statusChanged = true;
        outcomesToReport.add (outcome);
    }

    if (isStage (outcome))
    {
        // Only ever raised: a stage that is passed again (a repeated checkDevice answer erases
        // again) does not make the furthest one less far.
        const auto stage = static_cast<int> (outcome);
        auto previous = furthestStage.load();

        while (previous < stage && !furthestStage.compare_exchange_weak (previous, stage))
        {
        }
    }
}

std::optional<WorkerOutcome> DeviceWorker::getFurthestStage() const noexcept
{
    const auto stage = furthestStage.load();

    if (stage == noStage)
        return std::nullopt;

    return static_cast<WorkerOutcome> (stage);
}

void DeviceWorker::showChangedStatus()
{
    juce::String text;
    bool textChanged = false;
    juce::Array<WorkerOutcome> outcomes;

    {
        const juce::ScopedLock lock (statusLock);
        textChanged = statusChanged;

        if (textChanged)
            text = status;

        statusChanged = false;
        outcomes.swapWith (outcomesToReport);
    }

    // Called with copies and without the lock, so that the owner may call setStatus.
    if (textChanged)
        owner->showStatus (*this, text);

    for (const auto outcome : outcomes)
        owner->workerReported (*this, outcome);
}
