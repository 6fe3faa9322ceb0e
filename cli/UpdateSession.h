#pragma once

#include "DeviceWorkerOwner.h"
#include "ExitStatus.h"
#include "MeterScan.h"
#include "UpdateReporter.h"
#include "UpdateWorkers.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <optional>

/** One firmware update from the command line: the same stages as the window's wizard, run by
    the same device workers, with the outcome told apart so that the program can exit with it.

    It finds a meter (waiting for one if asked to), then runs a MainFirmware worker that restarts
    the meter into its bootloader, then a BootLoader worker that checks, erases, programs and
    finishes it; a meter already in its bootloader goes straight to the BootLoader. It holds its
    workers in an UpdateWorkers, as the window's wizard does, and reports every stage to its
    UpdateReporter in its own words. It acts on the workers' typed outcomes (WorkerOutcome) and
    never on their status lines, which are the window's: a stage reached is reported, "no
    response" and an image that cannot be sent end the update with their exit status
    (exitStatusFor). A BootLoader whose search fails is given another chance while the meter may
    still be restarting; a meter that leaves the bus while it is programmed is noticed by a check
    of the device list every half second. interrupt stops at once and says where the meter was
    left, from what the stopped worker had reached; hangUp does the same before the erase and lets
    the update finish after it.

    Owned by the entry point, which runs the message loop until onEnded has been called.
    Everything runs on the message thread except setProgress, which the BootLoader calls from its
    worker thread.
*/
class UpdateSession final
    : public DeviceWorkerOwner
    , private juce::Timer
    , private juce::AsyncUpdater
{
public:
    static constexpr int tickMs = 100;
    static constexpr int listCheckTicks = 5;        // the device list is checked every 500 ms
    static constexpr int missesBeforeUnplugged = 2; // consecutive checks without the bootloader
    static constexpr int restartGraceSeconds = 10;  // waiting for a meter that restarts
    static constexpr int stageStartsAllowed = 4;    // worker starts in one update, in all

    UpdateSession (UpdateReporter& reporter, int waitSeconds);

    /** Stops and destroys the workers (which closes the device). */
    ~UpdateSession() override;

    /** Starts the update; onEnded is called once it has ended, with its outcome. */
    void start (std::function<void (ExitStatus)> onEnded);

    /** Stops at once: the workers are destroyed (nothing more is sent; the device is closed), the
        reporter is told where the meter was left, and onEnded follows with the status given
        (interrupted for Ctrl-C, terminated for SIGTERM). Nothing once ended.
    */
    void interrupt (ExitStatus status = ExitStatus::interrupted);

    /** The terminal or session hung up. Once the meter has begun to erase, the update goes on to
        its end, since stopping would leave it without working firmware; the reporter is told
        (hungUp), and further hang-ups change nothing. Before that it stops as interrupt does.
        Nothing once ended. */
    void hangUp();

    /** The exit status an outcome that ends a stage gives the update, or nothing for a stage
        reached (the update goes on). */
    static std::optional<ExitStatus> exitStatusFor (WorkerOutcome outcome) noexcept;

    /** The workers, for tests that report in their name. */
    const UpdateWorkers& getWorkers() const noexcept { return workers; }

    /** The status lines are the window's; the command line says its own (see workerReported). */
    void showStatus (const DeviceWorker& worker, const juce::String& text) override;
    void workerReported (const DeviceWorker& worker, WorkerOutcome reported) override;
    void workerFailed (const DeviceWorker& worker) override;
    void workerFinished (const DeviceWorker& worker) override;
    void setProgress (double newProgress) override;

private:
    enum class Stage
    {
        idle,
        waiting,    // no meter yet: the device list is checked at every tick
        restarting, // MainFirmware: the meter is asked to restart into its bootloader
        programming,
        ended
    };

    void timerCallback() override;
    void handleAsyncUpdate() override;

    /** Starts the stage that suits the meters connected now; false when none can be started. */
    bool startFromScan (const MeterScan& scan);
    void startWaiting (int seconds, bool announce);
    void startMainFirmware();
    void startBootLoader();

    /** Ends the update when the scan found a meter that another program holds (busy) or that this
        user may not open; false (and nothing done) otherwise. */
    bool endIfUnavailable (const MeterScan& scan);

    /** A worker's search ended without the meter: another stage, a wait, or the end. */
    void handleFailedSearch();
    void checkDeviceList();
    void forwardProgress();

    /** Ends the update with the outcome; the workers are destroyed right after the call that
        made it returns (a worker may not be destroyed inside its own report).
    */
    void end (ExitStatus status, const juce::String& message);

    /** Stops the workers (nothing more reaches the meter) and notes whether the BootLoader had
        begun to erase. */
    void stopWorkers();
    void stop (const juce::String& reason, ExitStatus status = ExitStatus::interrupted);
    juce::String whereTheMeterWasLeft (Stage stageReached);
    int percentWritten() const noexcept;
    juce::String noMeterMessage (const MeterScan& scan) const;

    UpdateReporter& reporter;
    const int waitSeconds;
    const int totalRecords;
    std::function<void (ExitStatus)> onEnded;

    Stage stage = Stage::idle;
    UpdateWorkers workers{ *this };
    int stageStarts = 0;
    bool meterReported = false;
    bool lookedForBootLoader = false; // a restart was asked for: the meter is expected back there
    bool failedSearchPending = false; // the current worker reported workerFailed

    double waitDeadlineMs = 0.0;
    int ticks = 0;
    int listMisses = 0;
    bool bootLoaderConnected = false; // the BootLoader reported the device connected
    bool erasing = false;             // the meter was told to erase: its old firmware is going
    bool programmingShown = false;    // the reporter has been told that programming began
    bool hungUp = false;              // a hang-up came after the erase: the update goes on

    std::atomic<double> progress{ -1.0 };
    double lastForwarded = -1.0;

    ExitStatus outcome = ExitStatus::failed;
    juce::String outcomeMessage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateSession)
};
