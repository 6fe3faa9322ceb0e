#pragma once

#include "DeviceWorkerOwner.h"
#include "UpdateWorkers.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstddef>
#include <optional>

/** One update of one meter, decided in one place for the window and the command line alike: search
    for the meter running its main firmware and restart it (MainFirmware), then search for it in its
    bootloader and program it (BootLoader); a meter that already waits in its bootloader goes straight
    to the second stage.

    It owns the workers (in an UpdateWorkers) and the progress, listens to the worker of the current
    stage only (a worker that failed earlier stays in its slot, unheard, until one of its kind replaces
    it), knows whether the restart and the erase were sent, and tells its Listener what happened in the
    one vocabulary of an update (UpdateEvent), each event once and in order. It asks the Listener only
    what differs between the front ends: what to do when a search ends without the meter
    (meterNotFound). The window shows the error page and waits for RETRY, or searches again from the
    main firmware; the command line looks at the meters connected and waits or ends.

    It updates one meter and follows it by its location (MeterMatch, MeterLocation): the meter it is
    told to follow (follow), or else the first meter that one of its workers opens, usually the
    MainFirmware. Every stage started after that opens only the device at that location (with that
    serial number, where both are known), never one elsewhere: after the restart the BootLoader takes
    that meter's bootloader and no other, within the same search. Until it follows a meter it opens
    the first device of each stage's kind, as the window's RETRY does; where the location of the first
    meter opened cannot be read it goes on so (isLocationUnknown).

    Stages (Stage), changed in one place: idle until a search starts; mainFirmware or bootLoader while
    that stage's worker runs; held after a search failed, until the Listener starts another or stops;
    upToDate once finish has reached the meter; stopped for good after stop().

    Owned by the front end (the window's MainComponent, the command line's UpdateSession), which is
    its Listener and outlives it. Message thread only, except setProgress (the BootLoader's worker
    thread) and getProgress/getProgressValue (any thread).
*/
class UpdateSequence final : public DeviceWorkerOwner
{
public:
    enum class Stage
    {
        idle,
        mainFirmware,
        bootLoader,
        held,
        upToDate,
        stopped
    };

    /** What the owner of the sequence is told, on the message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** An event of the update: each once, in the order it happened. searchingMainFirmware and
            searchingBootLoader come from the sequence as it starts a stage, upToDate as the
            BootLoader finishes; the others from the worker of the current stage. */
        virtual void updateReported (const UpdateReport& report) = 0;

        /** The search of the given stage (mainFirmware or bootLoader) ended without the meter. The
            sequence is held, its failed worker kept in its slot, until the listener calls
            searchMainFirmware, searchBootLoader or stop, here or later. Here it must not start a
            search of the same kind (that would destroy the worker that is reporting). */
        virtual void meterNotFound (Stage failedSearch) = 0;
    };

    /** An update with the firmware carried by the program. */
    explicit UpdateSequence (Listener& listener);

    /** An update with the given Intel HEX image instead (not copied; it must outlive the sequence). */
    UpdateSequence (Listener& listener, const void* imageData, std::size_t imageSize);

    /** Destroys the workers (see destroyWorkers). */
    ~UpdateSequence() override;

    /** Follows the given meter from the next search on: each stage opens only the device at its
        location (and with its serial number, where both are known). A meter without a location
        follows nothing: the next stages open the first device of their kind until one is opened, and
        that meter is followed from then on. */
    void follow (const MeterMatch::Meter& meter);

    /** The meter followed now (given to follow, or the first that a worker opened); an empty
        location: none. */
    MeterMatch::Meter getFollowedMeter() const noexcept { return followed; }

    /** True when the first meter that a worker opened, while nothing was followed, could not be
        placed (its location could not be read: on a system where locations are not read, or for a
        device the system does not place). The sequence then follows nothing until it is told to
        follow a meter, and each stage opens the first device of its kind. */
    bool isLocationUnknown() const noexcept { return locationUnknown; }

    /** For the last search that ended without the meter (meterNotFound): what the device list held
        for it (MeterMatch), e.g. anotherUnit when the followed location held only a meter with
        another serial number; empty when that worker had not tried its open yet, or none failed. */
    std::optional<MeterMatch::Outcome> getFailedSearchMatch() const noexcept { return failedSearchMatch; }

    /** Starts the first stage: a new MainFirmware in its slot (replacing one left there). */
    void searchMainFirmware();

    /** Starts the second stage at once (the meter may already wait in its bootloader): the progress
        goes back to unknown, and a new BootLoader takes its slot. */
    void searchBootLoader();

    /** Stops both workers for good (nothing more is sent, the device is closed), then tells the
        listener what the awaited worker had reported but not yet handed over, so that it hears all
        that was done before it is told where the meter was left. */
    void stop();

    /** Destroys both workers, the BootLoader first; their destructors stop their timers and threads,
        which close the device. */
    void destroyWorkers();

    Stage getStage() const noexcept { return stage; }

    /** The restart report went to the meter, or is about to (MainFirmware reported restarting). */
    bool wasRestartSent() const noexcept;

    /** The erase went to the meter, or is about to (BootLoader reported erasing): from then on it may
        have no working firmware until an update completes. Exact once the workers have stopped. */
    bool wasEraseSent() const noexcept;

    /** The fraction of the image programmed (0 to 1), or -1 while it is not known. Any thread. */
    double getProgress() const noexcept { return progress.load (std::memory_order_relaxed); }

    /** The value behind getProgress, for a display that reads it on its own (any thread). */
    std::atomic<double>& getProgressValue() noexcept { return progress; }

    const UpdateWorkers& getWorkers() const noexcept { return workers; }

    // DeviceWorkerOwner: the workers report here.
    void workerReported (const DeviceWorker& worker, const UpdateReport& report) override;
    void workerFailed (const DeviceWorker& worker) override;
    void workerFinished (const DeviceWorker& worker) override;
    void setProgress (double newProgress) override;

private:
    void enter (Stage next) noexcept { stage = next; }
    void handle (const UpdateReport& report);
    void followOpened (const MeterMatch::Meter& opened);

    Listener& listener;
    Stage stage = Stage::idle;
    UpdateWorkers workers;
    std::atomic<double> progress{ -1.0 };
    bool restartSent = false;
    bool eraseSent = false;
    MeterMatch::Meter followed;
    bool locationUnknown = false;
    std::optional<MeterMatch::Outcome> failedSearchMatch;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateSequence)
};
