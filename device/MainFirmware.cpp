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
    setStatus (StatusTexts::startingBootLoader, WorkerOutcome::startingBootLoader);
}

void MainFirmware::pollTick()
{
    if (done.exchange (false))
        owner->workerFinished (*this); // the owner may delete this worker here: nothing may follow
}

void MainFirmware::run()
{
    if (!openDevice())
        return;

    // The user may have quit while the device was being opened; the restart report would then
    // leave the meter in its bootloader with nobody to program it. writeReport sends nothing once
    // the worker is being stopped, and a stop cannot come between its check and the write.
    std::uint8_t report[WireFormat::restartReportSize]{};
    report[0] = WireFormat::reportId;
    report[1] = WireFormat::restartCommand;

    if (writeReport (report, WireFormat::restartReportSize))
        done = true;

    while (!threadShouldExit())
        wait (idleWaitMs);

    device->close();
    connected = false;
}
