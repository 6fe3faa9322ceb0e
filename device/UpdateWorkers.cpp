/*
 * Keeps up to two workers in separate slots, with one marker, awaited, choosing the slot whose
 * reports count. Starting a worker fills its slot and moves the marker before the predecessor is
 * destroyed. Finishing follows the marker back to the slot and empties it, while stopAll leaves
 * slots and marker as they are.
 */
#include "UpdateWorkers.h"

#include "BootLoader.h"
#include "CarriedFirmware.h"
#include "DeviceIdentity.h"
#include "MainFirmware.h"

#include <utility>

UpdateWorkers::UpdateWorkers (DeviceWorkerOwner& ownerToUse)
    : UpdateWorkers (ownerToUse, CarriedFirmware::imageData(), CarriedFirmware::imageSize())
{
}

UpdateWorkers::UpdateWorkers (DeviceWorkerOwner& ownerToUse, const void* imageToSend, std::size_t imageBytes)
    : owner (ownerToUse)
    , imageData (imageToSend)
    , imageSize (imageBytes)
{
}

UpdateWorkers::~UpdateWorkers()
{
    destroyAll();
}

void UpdateWorkers::startMainFirmware (const MeterMatch::Meter& toFollow)
{
    // Stored before the old one is destroyed, so that while the old one's destructor waits for its
    // thread the slot already names the worker that is awaited.
    auto previous =
        std::exchange (mainFirmware,
                       std::make_unique<MainFirmware> (
                           owner, DeviceIdentity::vendorId, DeviceIdentity::mainFirmwareProductId, toFollow));
    // Must precede the reset: isAwaited compares addresses, so from here the old worker no longer
    // matches, even though it is of the same kind.
    awaited = Awaited::mainFirmware;
    previous.reset();
}

void UpdateWorkers::startBootLoader (const MeterMatch::Meter& toFollow)
{
    // The new worker is built before exchange runs, so if construction throws, the old worker and
    // the marker are unchanged.
    auto previous = std::exchange (
        bootLoader,
        std::make_unique<BootLoader> (
            owner, DeviceIdentity::vendorId, DeviceIdentity::bootLoaderProductId, imageData, imageSize, toFollow));
    awaited = Awaited::bootLoader;
    previous.reset();
}

void UpdateWorkers::awaitNone() noexcept
{
    awaited = Awaited::none;
}

bool UpdateWorkers::isAwaited (const DeviceWorker& worker) const noexcept
{
    // With none awaited this compares against nullptr, which no reference's address equals, so the
    // result is false.
    return &worker == getAwaited();
}

void UpdateWorkers::destroyFinished()
{
    // The slot is emptied first, then the worker deleted, so that nothing the deletion sets off
    // finds it half gone in its slot.
    const auto finishedWorker = std::exchange (awaited, Awaited::none);

    // Switches on the saved value, because awaited already reads none here.
    switch (finishedWorker)
    {
        case Awaited::mainFirmware:
        {
            auto finished = std::move (mainFirmware);
            finished.reset();
            break;
        }
        case Awaited::bootLoader:
        {
            auto finished = std::move (bootLoader);
            finished.reset();
            break;
        }
        case Awaited::none:
            break;
    }
}

void UpdateWorkers::stopAll()
{
    if (bootLoader != nullptr)
        bootLoader->stop();

    if (mainFirmware != nullptr)
        mainFirmware->stop();
}

void UpdateWorkers::destroyAll()
{
    // Cleared first, so isAwaited is false for both workers while their destructors run.
    awaited = Awaited::none;
    bootLoader.reset();
    mainFirmware.reset();
}

DeviceWorker* UpdateWorkers::getAwaited() const noexcept
{
    switch (awaited)
    {
        case Awaited::mainFirmware:
            return mainFirmware.get();
        case Awaited::bootLoader:
            return bootLoader.get();
        case Awaited::none:
            return nullptr;
    }

    // Reached only if awaited holds no named enumerator, as each case above returns.
    return nullptr;
}
