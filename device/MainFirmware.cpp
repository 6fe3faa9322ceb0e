#include "MainFirmware.h"

#include "WireFormat.h"

MainFirmware::MainFirmware (DeviceWorkerOwner& ownerToUse,
                            int vendorIdToOpen,
                            int productIdToOpen,
                            const MeterMatch::Meter& meterToFollow)
    : DeviceWorker (ownerToUse,
                    vendorIdToOpen,
                    productIdToOpen,
                    StartOrder::pollTimerFirst,
                    UpdateEvent::mainFirmwareConnected,
                    meterToFollow)
{
}

MainFirmware::~MainFirmware()
{
    stopWorker();
}

void MainFirmware::deviceFound()
{
    // The thread restarts the meter as soon as it holds it, and says so itself.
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
    std::uint8_t restart[WireFormat::restartReportSize]{};
    restart[0] = WireFormat::reportId;
    restart[1] = WireFormat::restartCommand;

    // Told before the report goes out, so that no owner ever hears of the restart after it happened.
    report (UpdateEvent::restarting);

    if (writeReport (restart, WireFormat::restartReportSize))
        done = true;

    while (!threadShouldExit())
        wait (idleWaitMs);

    device->close();
    connected = false;
}
