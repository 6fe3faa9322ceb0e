#include "UpdateSequence.h"

#include "BootLoader.h"
#include "MainFirmware.h"

UpdateSequence::UpdateSequence (Listener& listenerToUse)
    : listener (listenerToUse)
    , workers (*this)
{
}

UpdateSequence::UpdateSequence (Listener& listenerToUse, const void* imageData, std::size_t imageSize)
    : listener (listenerToUse)
    , workers (*this, imageData, imageSize)
{
}

UpdateSequence::~UpdateSequence()
{
    destroyWorkers();
}

void UpdateSequence::searchMainFirmware()
{
    if (stage == Stage::stopped)
        return;

    enter (Stage::mainFirmware);
    workers.startMainFirmware (followed); // replaces the one in its slot, if any
    handle ({ UpdateEvent::searchingMainFirmware });
}

void UpdateSequence::searchBootLoader()
{
    if (stage == Stage::stopped)
        return;

    enter (Stage::bootLoader);
    progress.store (-1.0, std::memory_order_relaxed);
    workers.startBootLoader (followed);
    handle ({ UpdateEvent::searchingBootLoader });
}

void UpdateSequence::follow (const MeterMatch::Meter& meter)
{
    followed = meter;
    locationUnknown = false;
}

void UpdateSequence::followOpened (const MeterMatch::Meter& opened)
{
    if (followed.location.isNotEmpty())
    {
        // Followed by location alone until now: the serial number of the meter found there becomes
        // the cross-check for the stages that follow.
        if (followed.serial.isEmpty() && opened.location == followed.location)
            followed.serial = opened.serial;

        return;
    }

    // The meter this sequence opened first could not be placed: whatever a later stage opens is not
    // known to be that meter, so nothing is followed, and each stage takes the first device of its
    // kind, as before locations were read.
    if (locationUnknown)
        return;

    if (opened.location.isEmpty())
        locationUnknown = true;
    else
        followed = opened;
}

void UpdateSequence::stop()
{
    if (stage == Stage::stopped)
        return;

    // Joined here: from now on nothing is sent to the meter, and what the workers did is final.
    auto* awaited = workers.getAwaited();
    workers.stopAll();
    enter (Stage::stopped);

    // What the awaited worker did after the last hand-over (it may have sent the restart report or
    // the erase in that moment) is told now, before the owner says where the meter was left.
    if (awaited != nullptr)
        for (const auto& report : awaited->takeUndelivered())
            handle (report);

    workers.awaitNone();
}

void UpdateSequence::destroyWorkers()
{
    workers.destroyAll();
}

bool UpdateSequence::wasRestartSent() const noexcept
{
    if (restartSent)
        return true;

    const auto* mainFirmware = workers.getMainFirmware();
    return mainFirmware != nullptr && mainFirmware->hasReported (UpdateEvent::restarting);
}

bool UpdateSequence::wasEraseSent() const noexcept
{
    if (eraseSent)
        return true;

    const auto* bootLoader = workers.getBootLoader();
    return bootLoader != nullptr && bootLoader->hasReported (UpdateEvent::erasing);
}

void UpdateSequence::workerReported (const DeviceWorker& worker, const UpdateReport& report)
{
    // A worker that failed stays until it is replaced, and its thread may still complete a late
    // open: only the awaited worker is listened to.
    if (!workers.isAwaited (worker))
        return;

    // The worker knows what it opened before it reports the connection.
    if (report.event == UpdateEvent::mainFirmwareConnected || report.event == UpdateEvent::bootLoaderConnected)
        followOpened (worker.getOpenedMeter());

    handle (report);
}

void UpdateSequence::handle (const UpdateReport& report)
{
    switch (report.event)
    {
        case UpdateEvent::restarting:
            restartSent = true;
            break;

        case UpdateEvent::erasing:
            eraseSent = true;
            break;

        case UpdateEvent::searchingMainFirmware:
        case UpdateEvent::mainFirmwareConnected:
        case UpdateEvent::searchingBootLoader:
        case UpdateEvent::bootLoaderConnected:
        case UpdateEvent::checking:
        case UpdateEvent::programming:
        case UpdateEvent::upToDate:
        case UpdateEvent::noResponse:
        case UpdateEvent::answersOverdue:
        case UpdateEvent::imageNotLoaded:
        case UpdateEvent::imageInvalid:
        case UpdateEvent::verifyResult:
            break;
    }

    listener.updateReported (report);
}

void UpdateSequence::workerFailed (const DeviceWorker& worker)
{
    if (!workers.isAwaited (worker))
        return;

    // The worker goes on running after this call, so it stays in its slot, unheard.
    const auto failedSearch = stage;
    failedSearchMatch = worker.getMatch();
    enter (Stage::held);
    workers.awaitNone();
    listener.meterNotFound (failedSearch);
}

void UpdateSequence::workerFinished (const DeviceWorker& worker)
{
    if (!workers.isAwaited (worker))
        return;

    // The calling worker is destroyed here; it touches nothing of itself after this call.
    switch (stage)
    {
        case Stage::mainFirmware:
            workers.destroyFinished();
            searchBootLoader();
            break;

        case Stage::bootLoader:
            workers.destroyFinished();
            enter (Stage::upToDate);
            handle ({ UpdateEvent::upToDate });
            break;

        case Stage::idle:
        case Stage::held:
        case Stage::upToDate:
        case Stage::stopped:
            break;
    }
}

void UpdateSequence::setProgress (double newProgress)
{
    progress.store (newProgress, std::memory_order_relaxed);
}
