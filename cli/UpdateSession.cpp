/*
 * Drives one update from the first look at the connected meters to a single final outcome. start,
 * and later the timer, take a scan and hand a usable meter to the sequence, whose events come back
 * through updateReported and are passed on to the reporter. The timer does what must not happen
 * inside a worker's report: it picks up failed searches, ends waits, forwards progress and watches
 * the device list. There are two ways out: end records the outcome and finishes asynchronously,
 * while stop joins the workers and finishes before it returns. phase guards both, so that the
 * reporter and onEnded hear of one end only.
 */
#include "UpdateSession.h"

#include "CarriedFirmware.h"
#include "CommandLine.h"
#include "DeviceIdentity.h"

namespace
{
    // A clock that does not follow changes of the system time. Only differences between its values
    // mean anything, which is enough for the wait deadline and the progress rate.
    double nowMs()
    {
        return juce::Time::getMillisecondCounterHiRes();
    }

    // Fits only a meter that is in its bootloader or on the way there: startFromScan then finds it
    // in that mode and needs no restart.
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
    // The timer and a pending end are cancelled before the workers go, so neither can call back
    // into a half-destroyed session. An end still pending at this point is dropped: ended and
    // onEnded are not called for it.
    stopTimer();
    cancelPendingUpdate();
    sequence.destroyWorkers();
}

void UpdateSession::start (std::function<void (ExitStatus)> onEndedToCall)
{
    onEnded = std::move (onEndedToCall);
    reporter.started (CarriedFirmware::version, totalRecords);
    // Started before the first scan, because waiting and failed searches depend on the tick; end
    // stops it again if the scan settles the matter. onEnded still comes only after start has
    // returned, as end finishes asynchronously.
    startTimer (tickMs);

    const auto scan = MeterScan::take();

    // A usable meter is tried first, so a second one that is busy or refused does not prevent the
    // update. handleFailedSearch asks in the opposite order: there a busy or refused meter ends
    // the update even if another could be opened.
    if (startFromScan (scan) || endIfUnavailable (scan))
        return;

    // Meters are listed but none is openable, busy or refused, so waiting for one to be plugged in
    // is not tried.
    if (!scan.isEmpty())
        end (ExitStatus::failed, noMeterMessage (scan));
    else if (waitSeconds > 0)
        startWaiting (waitSeconds, true);
    else
        end (ExitStatus::noMeter, noMeterMessage (scan));
}

bool UpdateSession::startFromScan (const MeterScan& scan)
{
    // stageStarts is counted in updateReported from the search events, not here. Once four
    // searches have been reported no further one is started, and handleFailedSearch ends the
    // update with the number of attempts.
    if (stageStarts >= stageStartsAllowed)
        return false;

    const auto count = static_cast<int> (scan.getMeters().size());
    // Here waiting is a meter that sits in its bootloader, not the phase. It is preferred, as it
    // needs no restart; one running its main firmware is looked for only when there is none.
    const auto* waiting = scan.findOpenable (MeterScan::Mode::bootLoader);
    const auto* running = waiting == nullptr ? scan.findOpenable (MeterScan::Mode::mainFirmware) : nullptr;

    if (waiting == nullptr && running == nullptr)
        return false;

    // A later start, after a failed search or a wait, must not announce the meter a second time.
    if (!meterReported)
        reporter.meterFound (waiting != nullptr ? *waiting : *running, count);

    meterReported = true;
    // Set before the search begins, since timerCallback acts on a failed search only in the
    // running phase.
    phase = Phase::running;

    if (waiting != nullptr)
        sequence.searchBootLoader();
    else
        sequence.searchMainFirmware();

    return true;
}

void UpdateSession::startWaiting (int seconds, bool announce)
{
    phase = Phase::waiting;
    // 10 s gives a deadline 10,000 ms from now. After a restart the caller passes the longer of
    // waitSeconds and the grace time, so without a requested wait the meter still gets 10 s, and
    // that wait is not announced.
    waitDeadlineMs = nowMs() + seconds * 1000.0;

    if (announce)
        reporter.waiting (seconds);
}

void UpdateSession::updateReported (const UpdateReport& report)
{
    // Between end and handleAsyncUpdate the workers still exist and may report; such late reports
    // are dropped.
    if (phase == Phase::ended)
        return;

    // While stopping, the sequence hands over what its workers did: the stages reached are told, so
    // that the end's account follows them; nothing ends the update a second time.
    const bool stopping = phase == Phase::stopping;

    switch (report.event)
    {
        case UpdateEvent::searchingMainFirmware:
        case UpdateEvent::searchingBootLoader:
            // Each search starts afresh: the device list is not watched again until the bootloader
            // has connected, and misses from an earlier connection do not count.
            ++stageStarts;
            bootLoaderConnected = false;
            listMisses = 0;
            break;

        case UpdateEvent::mainFirmwareConnected:
        case UpdateEvent::restarting:
        case UpdateEvent::checking:
        case UpdateEvent::erasing:
            reporter.stageReached (report.event);
            break;

        case UpdateEvent::bootLoaderConnected:
            bootLoaderConnected = true;
            reporter.stageReached (report.event);
            break;

        case UpdateEvent::programming:
            // Opens forwardProgress, which holds back all figures until now.
            programmingShown = true;
            reporter.stageReached (report.event);
            break;

        case UpdateEvent::noResponse:
        case UpdateEvent::verifyResult:
            // Until no answer can come any more, a late one goes on with the update.
            break;

        case UpdateEvent::upToDate:
            // Passes on the last fraction before the outcome, since the timer that normally does
            // so is stopped by end.
            forwardProgress();
            end (ExitStatus::success,
                 juce::String ("The meter is up to date: firmware ") + CarriedFirmware::version +
                     " was written and started.");
            break;

        case UpdateEvent::answersOverdue:
            if (!stopping)
                end (ExitStatus::noResponse,
                     juce::String (sequence.wasEraseSent() ? "The meter stopped answering. "
                                                           : "The meter's bootloader did not answer. ") +
                         whereTheMeterWasLeft (sequence.getStage()));
            break;

        case UpdateEvent::imageNotLoaded:
        case UpdateEvent::imageInvalid:
            if (!stopping)
                end (ExitStatus::failed,
                     "The carried firmware image could not be sent: a line of it is not a valid record. " +
                         whereTheMeterWasLeft (sequence.getStage()));
            break;
    }
}

// Only sets the flag; timerCallback takes it up within about one tick (100 ms) and clears it.
void UpdateSession::meterNotFound (UpdateSequence::Stage)
{
    // The failed worker is reporting: the next tick decides what comes next.
    failedSearchPending = true;
}

void UpdateSession::timerCallback()
{
    ++ticks;

    switch (phase)
    {
        case Phase::waiting:
        {
            const auto scan = MeterScan::take();

            if (startFromScan (scan) || endIfUnavailable (scan))
                return;

            // Checked after the scan, so a meter that appears just at the deadline is still used.
            // Running out after a restart counts as a meter that did not respond, otherwise as no
            // meter.
            if (nowMs() >= waitDeadlineMs)
                end (sequence.wasRestartSent() ? ExitStatus::noResponse : ExitStatus::noMeter, noMeterMessage (scan));

            return;
        }

        case Phase::running:
            if (failedSearchPending)
            {
                // Cleared first, because handleFailedSearch may start another search, whose own
                // failure must set it again.
                failedSearchPending = false;
                handleFailedSearch();
                return;
            }

            if (sequence.getStage() == UpdateSequence::Stage::bootLoader)
            {
                forwardProgress();

                // True at ticks 5, 10, 15 and so on. ticks runs from the start of the session, so
                // the first check after connecting can come sooner than 500 ms.
                if (bootLoaderConnected && ticks % listCheckTicks == 0)
                    checkDeviceList();
            }

            return;

        case Phase::idle:
        case Phase::stopping:
        case Phase::ended:
            return;
    }
}

void UpdateSession::handleFailedSearch()
{
    const auto scan = MeterScan::take();

    // Both calls have already set the next step when they return true: an end is on its way or a
    // search is running.
    if (endIfUnavailable (scan) || startFromScan (scan))
        return;

    if (stageStarts >= stageStartsAllowed)
    {
        end (ExitStatus::noResponse,
             "The meter could not be reached after " + juce::String (stageStarts) + " attempts. " +
                 whereTheMeterWasLeft (sequence.getStage()));
        return;
    }

    // Nothing there: after a restart the meter may still be on its way back, so it is given time.
    if (sequence.wasRestartSent())
        startWaiting (juce::jmax (waitSeconds, restartGraceSeconds), false);
    else
        end (ExitStatus::noMeter, noMeterMessage (scan));
}

// When this returns true, end has been called and the caller must return without starting or
// waiting for anything. A busy meter is named before a refused one.
bool UpdateSession::endIfUnavailable (const MeterScan& scan)
{
    // A meter that another program is updating is left alone, whatever this user may do with it.
    if (const auto* busy = scan.findBusy())
        end (ExitStatus::busy, busyMessage (*busy, sequence.wasRestartSent()));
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

    // One miss is tolerated: absent at tick 50 and listed at 55 sets the count back to 0, absent
    // at both ends the update at tick 55.
    if (++listMisses < missesBeforeUnplugged)
        return;

    const auto written = sequence.wasEraseSent()
                             ? " (" + juce::String (percentWritten()) + " % of the new firmware written)"
                             : juce::String (" (before its firmware was erased)");

    end (ExitStatus::noResponse,
         "The meter was unplugged or lost its USB connection during the update" + written +
             ". Plug it in again and run '" + CommandLine::programName +
             " update': it goes straight to programming if the meter comes back in its bootloader.");
}

void UpdateSession::forwardProgress()
{
    // Not before the status line that says programming has begun, so that the figures follow it.
    const auto current = sequence.getProgress();

    // A negative progress is not forwarded. The milliseconds are divided by 1000 because the
    // reporter expects seconds.
    if (programmingShown && current >= 0.0)
        reporter.progressChanged (current, nowMs() / 1000.0);
}

void UpdateSession::end (ExitStatus status, const juce::String& message)
{
    // The first outcome stands; a later call, or one made while stop is collecting the last
    // reports, changes nothing.
    if (phase == Phase::ended || phase == Phase::stopping)
        return;

    phase = Phase::ended;
    outcome = status;
    outcomeMessage = message;
    stopTimer();
    // handleAsyncUpdate runs later from the message loop, when the worker's report that may have
    // led here has returned.
    triggerAsyncUpdate();
}

void UpdateSession::handleAsyncUpdate()
{
    // The workers go first, so the device is closed before the reporter and the owner hear of the
    // end.
    sequence.destroyWorkers();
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
    // A further hang-up during a continuing update is ignored, so the reporter hears of it once.
    if (phase == Phase::ended || phase == Phase::stopping || hungUp)
        return;

    // Asked of the workers themselves: the erase may have gone out since the last hand-over. If it
    // goes out between this look and the stop below, the stop's account says so.
    if (!sequence.wasEraseSent())
    {
        reporter.hungUp (false, 0);
        stop ("Hang-up before the meter was erased: stopped. ");
        return;
    }

    hungUp = true;
    // The phase is left as it is: the timer and the sequence carry on, and the update ends through
    // end as usual.
    reporter.hungUp (true, percentWritten());
}

void UpdateSession::stop (const juce::String& reason, ExitStatus status)
{
    if (phase == Phase::ended || phase == Phase::stopping)
        return;

    // Lets the reports that sequence.stop hands over pass through updateReported as stages, while
    // end ignores them and the outcome is set below.
    phase = Phase::stopping;
    stopTimer();
    cancelPendingUpdate();

    // The workers' threads are stopped and joined here, and each closes the device on its way out:
    // from now on nothing is sent to the meter, and what was sent is final. What the workers did
    // since the last hand-over reaches the reporter now, before the account of where the meter was
    // left.
    const auto stageStopped = sequence.getStage();
    // The stage is read before this call because whereTheMeterWasLeft has no text for a stopped
    // sequence, whereas what was sent is asked for after it, when it can no longer change.
    sequence.stop();

    phase = Phase::ended;
    outcome = status;
    outcomeMessage = reason + whereTheMeterWasLeft (stageStopped);
    // Destroyed directly, unlike in end: stop is called from interrupt and hangUp, not from inside
    // a worker's report.
    sequence.destroyWorkers();
    reporter.ended (outcome, outcomeMessage);

    if (onEnded)
        onEnded (outcome);
}

// The erase is asked about first, since it outweighs any stage: from then on the meter has no
// working firmware. Only without it does the stage decide, and within the stages before the
// bootloader a restart already sent comes before the stage itself.
juce::String UpdateSession::whereTheMeterWasLeft (UpdateSequence::Stage stage) const
{
    // From what was sent, which the sequence knows exactly once its workers have stopped.
    if (sequence.wasEraseSent())
        return "The meter was left in its bootloader with " + juce::String (percentWritten()) +
               " % of the new firmware written; it has no working firmware until the update is complete. " + runAgain();

    switch (stage)
    {
        case UpdateSequence::Stage::bootLoader:
            return "The meter was left in its bootloader; its firmware was not erased. " + runAgain();

        case UpdateSequence::Stage::mainFirmware:
        case UpdateSequence::Stage::held:
        case UpdateSequence::Stage::idle:
            if (sequence.wasRestartSent())
                return "The meter was asked to restart into its bootloader and waits there; its firmware was not "
                       "erased. " +
                       runAgain();

            if (stage == UpdateSequence::Stage::mainFirmware)
                return "The meter still runs its main firmware; nothing on it was changed.";

            return "Nothing was sent to any meter.";

        case UpdateSequence::Stage::upToDate:
        case UpdateSequence::Stage::stopped:
            return {};
    }

    return {};
}

int UpdateSession::percentWritten() const noexcept
{
    // Rounds down, so 0.999 gives 99 and 100 appears only when all is written; a negative progress
    // counts as 0.
    return static_cast<int> (juce::jmax (0.0, sequence.getProgress()) * 100.0);
}

juce::String UpdateSession::noMeterMessage (const MeterScan& scan) const
{
    // The most specific cause comes first: a meter that is there but failed to open, then one that
    // did not return from a restart, then none at all. With several failed meters the first listed
    // is named.
    for (const auto& meter : scan.getMeters())
        if (meter.listing.access == HidDevice::Access::failed)
            return "The meter at " + meter.listing.path + " (" + MeterScan::describe (meter.mode) +
                   ") could not be opened" +
                   (meter.listing.error.isNotEmpty() ? " (" + meter.listing.error + ")" : juce::String()) + ". " +
                   MeterScan::openFailureAdvice();

    if (sequence.wasRestartSent())
        return "The meter did not come back in its bootloader after it was restarted: it may have been "
               "unplugged. Plug it in again and run '" +
               juce::String (CommandLine::programName) + " update': it goes straight to programming.";

    if (waitSeconds > 0)
        return "No meter is connected: none was plugged in within " + juce::String (waitSeconds) +
               " s. Connect the meter with its USB cable and turn it on.";

    return juce::String ("No meter is connected. Connect the meter with its USB cable, turn it on and try again "
                         "(or use --wait SECONDS to wait for it).");
}
