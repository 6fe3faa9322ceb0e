#include "BootLoader.h"

#include "CarriedFirmware.h"

#include <chrono>

#if JUCE_LINUX
#include <sys/prctl.h>
#endif

BootLoader::BootLoader (DeviceWorkerOwner& ownerToUse,
                        int vendorIdToOpen,
                        int productIdToOpen,
                        const MeterMatch::Meter& meterToFollow)
    : BootLoader (ownerToUse,
                  vendorIdToOpen,
                  productIdToOpen,
                  CarriedFirmware::imageData(),
                  CarriedFirmware::imageSize(),
                  meterToFollow)
{
}

BootLoader::BootLoader (DeviceWorkerOwner& ownerToUse,
                        int vendorIdToOpen,
                        int productIdToOpen,
                        const void* imageData,
                        std::size_t imageSize,
                        const MeterMatch::Meter& meterToFollow)
    : DeviceWorker (ownerToUse,
                    vendorIdToOpen,
                    productIdToOpen,
                    StartOrder::threadFirst,
                    UpdateEvent::bootLoaderConnected,
                    meterToFollow)
    , exchange (imageData, imageSize, *this)
{
}

BootLoader::~BootLoader()
{
    stopWorker();
}

std::uint32_t BootLoader::nowMs() noexcept
{
    // A monotonic clock, cut to 32 bits: the exchange compares wrapped differences only, so a wrap
    // of the counter neither fires a repeat early nor delays it.
    using namespace std::chrono;
    return static_cast<std::uint32_t> (duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count());
}

void BootLoader::deviceFound()
{
    // checkDevice waits for the poll tick that finds the device: until then every cycle reads, and an
    // answer left waiting in the meter by an earlier session is read and dropped before anything has
    // been asked.
    beginDue = true;
}

void BootLoader::pollTick()
{
    // Only once finish has actually been written: until then the meter is still in its bootloader.
    if (finished.exchange (false))
        owner->workerFinished (*this); // the owner may delete this worker here: nothing may follow
}

void BootLoader::run()
{
    if (!openDevice())
        return;

#if JUCE_LINUX
    // Every cycle ends in a wait of cycleWaitMs, and a command's answer is picked up only by the
    // next cycle, so each late wake-up delays the next frame. The kernel may end a wait up to the
    // thread's timer slack late (50 us by default); the smallest slack makes it wake on time.
    prctl (PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif

    while (!threadShouldExit())
    {
        receiveStep();
        transmitStep();
        wait (cycleWaitMs);
    }

    device->close();
    connected = false;
}

void BootLoader::receiveStep()
{
    std::uint8_t input[WireFormat::readSize]{};
    const auto count = device->read (input);
    decoder.feed (input, count);

    if (!decoder.frameComplete)
        return;

    decoder.frameComplete = false;
    exchange.answered (decoder.buffer, decoder.length);
}

void BootLoader::transmitStep()
{
    if (beginDue.exchange (false))
        exchange.begin();

    const auto frame = exchange.frameDue (nowMs());

    if (!frame)
        return;

    // Once the worker is being stopped nothing more goes out.
    const auto written = writeReport (frame.bytes, frame.length);

    if (!written.has_value())
        return;

    exchange.written (*written > 0, nowMs());

    if (exchange.getStep() == BootExchange::Step::finished)
        finished = true;
}

void BootLoader::exchangeReported (const UpdateReport& newReport)
{
    report (newReport);
}

void BootLoader::progressed (double fraction)
{
    owner->setProgress (fraction);
}
