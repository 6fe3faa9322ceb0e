#include "MainFirmware.h"

#include "StatusTexts.h"
#include "WireFormat.h"

MainFirmware::MainFirmware (DeviceWorkerOwner& ownerToUse, int vendorIdToOpen, int productIdToOpen)
    : DeviceWorker (ownerToUse, vendorIdToOpen, productIdToOpen, StartOrder::pollTimerFirst)
{
}

MainFirmware::~MainFirmware()
{
    stopWorker();
}

void MainFirmware::deviceFound()
{
    setStatus (StatusTexts::startingBootLoader);
}

void MainFirmware::searchEnded()
{
    if (giveUpSearch())
        owner->workerFailed (*this);
    else
        setStatus (StatusTexts::startingBootLoader); // the device opened just in time
}

void MainFirmware::pollTick()
{
    if (done.exchange (false))
        owner->workerFinished (*this); // the owner may delete this worker here: nothing may follow
}

bool MainFirmware::giveUpSearch()
{
    const juce::ScopedLock lock (handoffLock);

    if (connected.load())
        return false;

    searchAbandoned = true;
    return true;
}

void MainFirmware::run()
{
    if (!device->open (static_cast<std::uint16_t> (vendorId), static_cast<std::uint16_t> (productId)))
        return;

    {
        const juce::ScopedLock lock (handoffLock);

        if (!searchAbandoned)
        {
            setStatus (StatusTexts::deviceConnected);
            connected = true;
        }
    }

    // An open that completes after the search was given up comes too late: the owner has been told
    // that this stage failed and may already be programming. A restart report now would pull the
    // device away from under that stage, so the device is closed untouched.
    if (!connected.load())
    {
        device->close();
        return;
    }

    std::uint8_t report[WireFormat::restartReportSize]{};
    report[0] = WireFormat::reportId;
    report[1] = WireFormat::restartCommand;
    device->write (report, WireFormat::restartReportSize);

    done = true;

    while (!threadShouldExit())
        wait (1);

    device->close();
    connected = false;
}
