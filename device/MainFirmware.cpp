#include "MainFirmware.h"

MainFirmware::MainFirmware (DeviceWorkerOwner& ownerToUse, int vendorIdToOpen, int productIdToOpen)
    : DeviceWorker (ownerToUse, vendorIdToOpen, productIdToOpen)
{
}

MainFirmware::~MainFirmware()
{
    stopWorker();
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

    showChangedStatus();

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
