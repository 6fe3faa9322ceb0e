#include "MainFirmware.h"

MainFirmware::MainFirmware (DeviceWorkerOwner& ownerToUse, int vendorIdToOpen, int productIdToOpen)
    : juce::Thread ("Zentrova bootloader")
    , owner (&ownerToUse)
    , device (std::make_unique<HidDevice>())
    , vendorId (vendorIdToOpen)
    , productId (productIdToOpen)
{
    startTimer (startDelayTimer, startDelayMs);
}

MainFirmware::~MainFirmware()
{
    stopTimer (startDelayTimer);
    stopTimer (pollTimer);

    // The thread is asked to leave and given its time-out, but never killed: a thread killed in
    // the middle of a write would leave the device open and the library's locks taken. If a write
    // holds it longer, the destructor waits until it returns and the thread has closed the device.
    signalThreadShouldExit();
    notify();

    if (!waitForThreadToExit (stopTimeoutMs))
        waitForThreadToExit (-1);

    device.reset();
    owner = nullptr;
}

void MainFirmware::setStatus (const juce::String& text)
{
    const juce::ScopedLock lock (statusLock);
    status = text;
    statusChanged = true;
}

void MainFirmware::timerCallback (int timerId)
{
    if (timerId == startDelayTimer)
    {
        stopTimer (startDelayTimer);
        startTimer (pollTimer, pollIntervalMs);

        if (!isThreadRunning())
            startThread();

        return;
    }

    if (timerId != pollTimer)
        return;

    if (countdown > 0)
    {
        if (connected.load())
        {
            countdown = 0;
            setStatus ("Satring bootloader...");
        }
        else if (--countdown == 0)
        {
            owner->workerFailed();
        }
    }

    juce::String text;
    bool hasText = false;

    {
        const juce::ScopedLock lock (statusLock);

        if (statusChanged)
        {
            text = status;
            statusChanged = false;
            hasText = true;
        }
    }

    if (hasText)
        owner->showStatus (text);

    if (done.exchange (false))
        owner->workerFinished(); // the owner may delete this worker here: nothing may follow
}

void MainFirmware::run()
{
    if (!device->open (static_cast<std::uint16_t> (vendorId), static_cast<std::uint16_t> (productId)))
        return;

    setStatus ("Device connected");
    connected = true;

    std::uint8_t report[rebootReportSize]{};
    report[0] = 0x00;
    report[1] = rebootCommand;
    device->write (report, rebootReportSize);

    done = true;

    while (!threadShouldExit())
        wait (1);

    device->close();
    connected = false;
}
