#pragma once

#include "ExitStatus.h"
#include "MeterScan.h"
#include "UpdateReporter.h"
#include "UpdateSequence.h"

#include <juce_events/juce_events.h>

#include <functional>

/** One firmware update from the command line: the command line's own part around the update
    sequence that the window runs too (UpdateSequence, which decides the stages and runs the workers).

    What is the command line's own stays here: it looks at the meters connected and chooses where the
    sequence starts (a meter already in its bootloader goes straight there), waits for a meter to be
    plugged in if asked to, and answers the sequence's question about a search that found no meter by
    looking again (after a restart the meter is given time to come back). It tells its UpdateReporter
    every stage in its own words, checks the device list every half second while the meter is
    programmed (a meter that leaves the bus ends the update at once), and ends with an exit status.
    A meter that stopped answering ends the update only once no answer can come any more
    (answersOverdue): until then an answer that comes late goes on with the update, as in the window.
    interrupt stops at once and says where the meter was left, from what the sequence knows was sent;
    hangUp does the same before the erase and lets the update finish after it.

    Owned by the entry point, which runs the message loop until onEnded has been called. Message
    thread only.
*/
class UpdateSession final
    : private UpdateSequence::Listener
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

    /** Stops at once: the workers are stopped (nothing more is sent; the device is closed), the
        reporter is told every stage reached and then where the meter was left, and onEnded follows
        with the status given (interrupted for Ctrl-C, terminated for SIGTERM). Nothing once ended.
    */
    void interrupt (ExitStatus status = ExitStatus::interrupted);

    /** The terminal or session hung up. Once the meter has begun to erase, the update goes on to
        its end, since stopping would leave it without working firmware; the reporter is told
        (hungUp), and further hang-ups change nothing. Before that it stops as interrupt does.
        Nothing once ended. */
    void hangUp();

    /** The sequence, for tests that report in its workers' names. */
    UpdateSequence& getSequence() noexcept { return sequence; }

private:
    /** Where the command line's part is; the update's own stage is the sequence's. */
    enum class Phase
    {
        idle,
        waiting,  // no meter yet: the device list is checked at every tick
        running,  // the sequence runs a stage (or holds after a failed search, until the next tick)
        stopping, // interrupted: the sequence hands over what its workers did before the end
        ended
    };

    void updateReported (const UpdateReport& report) override;
    void meterNotFound (UpdateSequence::Stage failedSearch) override;

    void timerCallback() override;
    void handleAsyncUpdate() override;

    /** Starts the stage that suits the meters connected now; false when none can be started. */
    bool startFromScan (const MeterScan& scan);
    void startWaiting (int seconds, bool announce);

    /** Ends the update when the scan found a meter that another program holds (busy) or that this
        user may not open; false (and nothing done) otherwise. */
    bool endIfUnavailable (const MeterScan& scan);

    /** A search ended without the meter: another stage, a wait, or the end. */
    void handleFailedSearch();
    void checkDeviceList();
    void forwardProgress();

    /** Ends the update with the outcome; the workers are destroyed right after the call that
        made it returns (a worker may not be destroyed inside its own report).
    */
    void end (ExitStatus status, const juce::String& message);
    void stop (const juce::String& reason, ExitStatus status = ExitStatus::interrupted);

    /** Where the meter was left, from what was sent to it and the stage the sequence was in. */
    juce::String whereTheMeterWasLeft (UpdateSequence::Stage stage) const;
    int percentWritten() const noexcept;
    juce::String noMeterMessage (const MeterScan& scan) const;

    UpdateReporter& reporter;
    const int waitSeconds;
    const int totalRecords;
    std::function<void (ExitStatus)> onEnded;

    Phase phase = Phase::idle;
    UpdateSequence sequence{ *this };
    int stageStarts = 0;
    bool meterReported = false;
    bool failedSearchPending = false; // the sequence holds after a failed search: the next tick decides

    double waitDeadlineMs = 0.0;
    int ticks = 0;
    int listMisses = 0;
    bool bootLoaderConnected = false; // the meter's bootloader is open: the device list is watched
    bool programmingShown = false;    // the reporter has been told that programming began
    bool hungUp = false;              // a hang-up came after the erase: the update goes on

    double lastForwarded = -1.0;

    ExitStatus outcome = ExitStatus::failed;
    juce::String outcomeMessage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateSession)
};
