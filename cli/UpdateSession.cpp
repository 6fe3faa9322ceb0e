#include "UpdateSession.h"

#include "CarriedFirmware.h"
#include "CommandLine.h"
#include "DeviceIdentity.h"

namespace
{
    double nowMs()
    {
        return juce::Time::getMillisecondCounterHiRes();
    }

    juce::String runAgain()
    {
        return juce::String ("Run '") + CommandLine::programName + " update' again to complete the update: it goes " +
               "straight to programming.";
    }

    juce::String refusedMessage (const MeterScan::Meter& meter)
    {
        return MeterScan::describeRefusal (meter) + "\n" + MeterScan::accessAdvice();
    }

    /** restarted: this program restarted the meter into its bootloader, where another one took it
        first (the meter has no holder between the two). */
    juce::String busyMessage (const MeterScan::Meter& meter, bool restarted)
    {
        return MeterScan::describeHolder (meter) +
               (restarted ? " This program restarted it into its bootloader and has sent it nothing since."
                          : " Nothing was sent to it by this program.") +
               " Let that update end; run '" + CommandLine::programName + " list' to see the meter's mode afterwards.";
    }
} // namespace

UpdateSession::UpdateSession (UpdateReporter& reporterToUse, int secondsToWait)
    : reporter (reporterToUse)
    , waitSeconds (secondsToWait)
    , totalRecords (CarriedFirmware::recordCount())
{
}

UpdateSession::~UpdateSession()
{
    stopTimer();
    cancelPendingUpdate();
    workers.destroyAll();
}

void UpdateSession::start (std::function<void (ExitStatus)> onEndedToCall)
{
    onEnded = std::move (onEndedToCall);
    reporter.started (CarriedFirmware::version, totalRecords);
    startTimer (tickMs);

    const auto scan = MeterScan::take();

    if (startFromScan (scan) || endIfUnavailable (scan))
        return;

    if (!scan.isEmpty())
        end (ExitStatus::failed, noMeterMessage (scan));
    else if (waitSeconds > 0)
        startWaiting (waitSeconds, true);
    else
        end (ExitStatus::noMeter, noMeterMessage (scan));
}

bool UpdateSession::startFromScan (const MeterScan& scan)
{
    if (stageStarts >= stageStartsAllowed)
        return false;

    const auto count = static_cast<int> (scan.getMeters().size());

    if (const auto* waiting = scan.findOpenable (MeterScan::Mode::bootLoader))
    {
        if (!meterReported)
            reporter.meterFound (*waiting, count);

        meterReported = true;
        startBootLoader();
        return true;
    }

    if (const auto* running = scan.findOpenable (MeterScan::Mode::mainFirmware))
    {
        if (!meterReported)
            reporter.meterFound (*running, count);

        meterReported = true;
        startMainFirmware();
        return true;
    }

    return false;
}

void UpdateSession::startWaiting (int seconds, bool announce)
{
    stage = Stage::waiting;
    workers.awaitNone(); // a worker whose search failed stays, unheard, until it is replaced
    waitDeadlineMs = nowMs() + seconds * 1000.0;

    if (announce)
        reporter.waiting (seconds);
}

void UpdateSession::startMainFirmware()
{
    ++stageStarts;
    stage = Stage::restarting;
    lookedForBootLoader = false;
    workers.startMainFirmware();
}

void UpdateSession::startBootLoader()
{
    ++stageStarts;
    stage = Stage::programming;
    bootLoaderConnected = false;
    listMisses = 0;
    progress.store (-1.0);
    workers.startBootLoader();
}

std::optional<ExitStatus> UpdateSession::exitStatusFor (WorkerOutcome outcome) noexcept
{
    switch (outcome)
    {
        case WorkerOutcome::noResponse:
            return ExitStatus::noResponse;
        case WorkerOutcome::imageInvalid:
            return ExitStatus::failed;
        case WorkerOutcome::deviceConnected:
        case WorkerOutcome::startingBootLoader:
        case WorkerOutcome::checkingDevice:
        case WorkerOutcome::erasing:
        case WorkerOutcome::programming:
        default:
            return std::nullopt;
    }
}

void UpdateSession::showStatus (const DeviceWorker&, const juce::String&) {}

void UpdateSession::workerReported (const DeviceWorker& worker, WorkerOutcome reported)
{
    // A worker that failed stays until it is replaced, and its thread may still complete a late
    // open: only the awaited worker is listened to.
    if (!workers.isAwaited (worker))
        return;

    const bool bootLoaderStage = stage == Stage::programming;

    switch (reported)
    {
        case WorkerOutcome::deviceConnected:
            bootLoaderConnected = bootLoaderConnected || bootLoaderStage;
            reporter.stageReached (bootLoaderStage ? UpdateStage::bootLoaderConnected : UpdateStage::connected);
            break;

        case WorkerOutcome::startingBootLoader:
            reporter.stageReached (UpdateStage::restarting);
            break;

        case WorkerOutcome::checkingDevice:
            reporter.stageReached (UpdateStage::checking);
            break;

        case WorkerOutcome::erasing:
            erasing = true;
            reporter.stageReached (UpdateStage::erasing);
            break;

        case WorkerOutcome::programming:
            erasing = true;
            programmingShown = true;
            reporter.stageReached (UpdateStage::programming);
            break;

        case WorkerOutcome::noResponse:
            end (*exitStatusFor (reported),
                 "The meter stopped answering. " + whereTheMeterWasLeft (Stage::programming));
            break;

        case WorkerOutcome::imageInvalid:
        default:
            end (exitStatusFor (reported).value_or (ExitStatus::failed),
                 "The carried firmware image could not be sent: a line of it is not a valid record. " +
                     whereTheMeterWasLeft (Stage::programming));
            break;
    }
}

void UpdateSession::workerFailed (const DeviceWorker& worker)
{
    if (!workers.isAwaited (worker))
        return;

    // The worker goes on running after this call and may not be destroyed inside it: the next
    // tick decides what comes next.
    failedSearchPending = true;
}

void UpdateSession::workerFinished (const DeviceWorker& worker)
{
    if (!workers.isAwaited (worker))
        return;

    // The calling worker is destroyed here; it touches nothing of itself after this call.
    workers.destroyFinished();

    if (stage == Stage::restarting)
    {
        lookedForBootLoader = true;
        startBootLoader();
        return;
    }

    forwardProgress();
    end (ExitStatus::success,
         juce::String ("The meter is up to date: firmware ") + CarriedFirmware::version + " was written and started.");
}

void UpdateSession::setProgress (double newProgress)
{
    progress.store (newProgress);
}

void UpdateSession::timerCallback()
{
    ++ticks;

    if (stage == Stage::waiting)
    {
        const auto scan = MeterScan::take();

        if (startFromScan (scan) || endIfUnavailable (scan))
            return;

        if (nowMs() >= waitDeadlineMs)
            end (lookedForBootLoader ? ExitStatus::noResponse : ExitStatus::noMeter, noMeterMessage (scan));

        return;
    }

    if (failedSearchPending)
    {
        failedSearchPending = false;
        handleFailedSearch();
        return;
    }

    if (stage == Stage::programming)
    {
        forwardProgress();

        if (bootLoaderConnected && ticks % listCheckTicks == 0)
            checkDeviceList();
    }
}

void UpdateSession::handleFailedSearch()
{
    const auto scan = MeterScan::take();

    if (endIfUnavailable (scan) || startFromScan (scan))
        return;

    if (stageStarts >= stageStartsAllowed)
    {
        end (ExitStatus::noResponse,
             "The meter could not be reached after " + juce::String (stageStarts) + " attempts. " +
                 whereTheMeterWasLeft (stage));
        return;
    }

    // Nothing there: after a restart the meter may still be on its way back, so it is given time.
    if (lookedForBootLoader)
        startWaiting (juce::jmax (waitSeconds, restartGraceSeconds), false);
    else
        end (ExitStatus::noMeter, noMeterMessage (scan));
}

bool UpdateSession::endIfUnavailable (const MeterScan& scan)
{
    // A meter that another program is updating is left alone, whatever this user may do with it.
    if (const auto* busy = scan.findBusy())
        end (ExitStatus::busy, busyMessage (*busy, lookedForBootLoader));
    else if (const auto* refused = scan.findRefused())
        end (ExitStatus::permissionDenied, refusedMessage (*refused));
    else
        return false;

    return true;
}

void UpdateSession::checkDeviceList()
{
    if (HidDevice::isListed (static_cast<std::uint16_t> (DeviceIdentity::vendorId),
                             static_cast<std::uint16_t> (DeviceIdentity::bootLoaderProductId)))
    {
        listMisses = 0;
        return;
    }

    if (++listMisses < missesBeforeUnplugged)
        return;

    const auto written = erasing ? " (" + juce::String (percentWritten()) + " % of the new firmware written)"
                                 : juce::String (" (before its firmware was erased)");

    end (ExitStatus::noResponse,
         "The meter was unplugged or lost its USB connection during the update" + written +
             ". Plug it in again and run '" + CommandLine::programName +
             " update': it goes straight to programming if the meter comes back in its bootloader.");
}

void UpdateSession::forwardProgress()
{
    // Not before the status line that says programming has begun, so that the figures follow it.
    const auto current = progress.load();

    if (programmingShown && current >= 0.0)
        reporter.progressChanged (current, nowMs() / 1000.0);
}

void UpdateSession::end (ExitStatus status, const juce::String& message)
{
    if (stage == Stage::ended)
        return;

    stage = Stage::ended;
    outcome = status;
    outcomeMessage = message;
    workers.awaitNone();
    stopTimer();
    triggerAsyncUpdate();
}

void UpdateSession::handleAsyncUpdate()
{
    workers.destroyAll();
    reporter.ended (outcome, outcomeMessage);

    if (onEnded)
        onEnded (outcome);
}

void UpdateSession::interrupt (ExitStatus status)
{
    stop ("Interrupted. ", status);
}

void UpdateSession::hangUp()
{
    if (stage == Stage::ended || hungUp)
        return;

    // The erase may have been armed since the last poll tick: the BootLoader is asked directly. If
    // it arms the erase between this look and its stop below, the stop's message says so.
    const auto reached = workers.getBootLoaderStage();
    const bool erasingBegun =
        stage == Stage::programming && (erasing || (reached && *reached >= WorkerOutcome::erasing));

    if (!erasingBegun)
    {
        reporter.hungUp (false, 0);
        stop ("Hang-up before the meter was erased: stopped. ");
        return;
    }

    hungUp = true;
    reporter.hungUp (true, percentWritten());
}

void UpdateSession::stop (const juce::String& reason, ExitStatus status)
{
    if (stage == Stage::ended)
        return;

    const auto interruptedStage = stage;
    stage = Stage::ended;
    stopTimer();
    stopWorkers();

    outcome = status;
    outcomeMessage = reason + whereTheMeterWasLeft (interruptedStage);
    workers.destroyAll();
    reporter.ended (outcome, outcomeMessage);

    if (onEnded)
        onEnded (outcome);
}

void UpdateSession::stopWorkers()
{
    // The workers' threads are stopped and joined here, and each closes the device on its way
    // out: from now on nothing is sent to the meter, and what the BootLoader reached is final.
    // An erase that it sent after the last poll tick has not been reported yet, but it is told
    // apart here, so that the meter is never said to be unerased when it was told to erase.
    workers.stopAll();

    if (const auto reached = workers.getBootLoaderStage(); reached && *reached >= WorkerOutcome::erasing)
        erasing = true;
}

juce::String UpdateSession::whereTheMeterWasLeft (Stage stageReached)
{
    switch (stageReached)
    {
        case Stage::restarting:
            if (HidDevice::isListed (static_cast<std::uint16_t> (DeviceIdentity::vendorId),
                                     static_cast<std::uint16_t> (DeviceIdentity::mainFirmwareProductId)))
                return "The meter still runs its main firmware; nothing on it was changed.";

            return "The meter was asked to restart into its bootloader and waits there. " + runAgain();

        case Stage::programming:
        {
            if (!erasing)
                return "The meter was left in its bootloader; its firmware was not erased. " + runAgain();

            return "The meter was left in its bootloader with " + juce::String (percentWritten()) +
                   " % of the new firmware written; it has no working firmware until the update is complete. " +
                   runAgain();
        }

        case Stage::idle:
        case Stage::waiting:
        case Stage::ended:
        default:
            return "Nothing was sent to any meter.";
    }
}

int UpdateSession::percentWritten() const noexcept
{
    return static_cast<int> (juce::jmax (0.0, progress.load()) * 100.0);
}

juce::String UpdateSession::noMeterMessage (const MeterScan& scan) const
{
    for (const auto& meter : scan.getMeters())
        if (meter.listing.access == HidDevice::Access::failed)
            return "The meter at " + meter.listing.path + " (" + MeterScan::describe (meter.mode) +
                   ") could not be opened" +
                   (meter.listing.error.isNotEmpty() ? " (" + meter.listing.error + ")" : juce::String()) + ". " +
                   MeterScan::openFailureAdvice();

    if (lookedForBootLoader)
        return "The meter did not come back in its bootloader after it was restarted: it may have been "
               "unplugged. Plug it in again and run '" +
               juce::String (CommandLine::programName) + " update': it goes straight to programming.";

    if (waitSeconds > 0)
        return "No meter was plugged in within " + juce::String (waitSeconds) +
               " s. Connect the meter with its USB cable and turn it on.";

    return juce::String ("No meter is connected. Connect the meter with its USB cable, turn it on and try again "
                         "(or use --wait SECONDS to wait for it).");
}
