#pragma once

#include "DeviceWorkerOwner.h"
#include "MeterMatch.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

class DeviceWorker;
class MainFirmware;
class BootLoader;

/** The device workers of one update as their owner holds them: at most one MainFirmware and at
    most one BootLoader, and which of the two the owner waits for now. The UpdateSequence holds its
    workers in one: it puts a new worker in place, tells the awaited worker's reports from those of a
    worker that failed earlier, and destroys a finished worker.

    A new worker is constructed and stored before the one it replaces is destroyed. A worker that
    failed stays in its slot until a new one of its kind replaces it or the holder goes: its thread
    may still complete a late open (which closes the device again without a word), and its reports
    no longer count. The workers report to the owner given to the constructor, which holds this
    object and so outlives them.

    Message thread only.
*/
class UpdateWorkers final
{
public:
    /** Its BootLoaders send the firmware carried by the program. */
    explicit UpdateWorkers (DeviceWorkerOwner& owner);

    /** Its BootLoaders send the given Intel HEX image instead (not copied; it must outlive them). */
    UpdateWorkers (DeviceWorkerOwner& owner, const void* imageData, std::size_t imageSize);

    /** Destroys the BootLoader, then the MainFirmware (see destroyAll). */
    ~UpdateWorkers();

    /** Puts a new MainFirmware (the meter running its main firmware) in its slot and awaits it. It
        opens only the meter to follow, where that has a location. */
    void startMainFirmware (const MeterMatch::Meter& toFollow = {});

    /** Puts a new BootLoader (the meter in its bootloader, this object's image) in its slot and
        awaits it. It opens only the meter to follow, where that has a location. */
    void startBootLoader (const MeterMatch::Meter& toFollow = {});

    /** Awaits neither worker; both stay in their slots. */
    void awaitNone() noexcept;

    /** True when the report comes from the worker awaited now. */
    bool isAwaited (const DeviceWorker& worker) const noexcept;

    /** Inside the awaited worker's workerFinished: empties that worker's slot, then destroys the
        worker (which touches nothing of itself after that call), and awaits none. */
    void destroyFinished();

    /** Stops both workers for good without destroying them (DeviceWorker::stop): nothing more is
        sent to the meter or reported, and the device is closed. */
    void stopAll();

    /** Destroys both workers, the BootLoader first; their destructors stop their timers and
        threads, which close the device. */
    void destroyAll();

    /** The worker awaited now, or nullptr. */
    DeviceWorker* getAwaited() const noexcept;

    const MainFirmware* getMainFirmware() const noexcept { return mainFirmware.get(); }
    const BootLoader* getBootLoader() const noexcept { return bootLoader.get(); }

private:
    enum class Awaited
    {
        none,
        mainFirmware,
        bootLoader
    };

    DeviceWorkerOwner& owner;
    const void* const imageData;
    const std::size_t imageSize;
    std::unique_ptr<MainFirmware> mainFirmware;
    std::unique_ptr<BootLoader> bootLoader;
    Awaited awaited = Awaited::none;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateWorkers)
};
