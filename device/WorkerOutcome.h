#pragma once

/** What a device worker (MainFirmware, BootLoader) tells its owner beside each status line, in a
    form that does not depend on the wording: the stage of the update it has reached, or how its
    stage ended when it did not complete. An owner acts on these and never on the texts, which are
    for people and may change. The other two ends of a stage have calls of their own:
    DeviceWorkerOwner::workerFinished (done) and workerFailed (the device was not found in time).

    A plain value, usable from any thread.
*/
enum class WorkerOutcome
{
    // The stages of an update, in the order it passes them (compare with <).
    deviceConnected,    ///< the worker has opened the device and holds it
    startingBootLoader, ///< MainFirmware: the device was found; the restart report follows
    checkingDevice,     ///< BootLoader: checkDevice is being sent
    erasing,            ///< BootLoader: erase is being sent; from here on the old firmware may be gone
    programming,        ///< BootLoader: the device has erased and the image is being sent

    // How a stage ended without completing; the worker sends nothing more on its own.
    noResponse,  ///< the device stopped answering: a command's attempts were used up, or finish could not be written
    imageInvalid ///< the image could not be sent: a line that is not a record, or no image loaded
};

/** True for the values that name a stage reached (not an end). */
constexpr bool isStage (WorkerOutcome outcome) noexcept
{
    return outcome <= WorkerOutcome::programming;
}
