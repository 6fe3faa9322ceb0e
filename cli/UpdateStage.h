#pragma once

/** The stages of an update as the command line tells them: the reporters' lines for people and the
    stable "stage" keys of the JSON status events, which scripts match on instead of the wording.
    The UpdateSession reaches them from the workers' typed outcomes (WorkerOutcome) and from which
    worker reports them. Plain values and constants, usable from any thread.
*/
enum class UpdateStage
{
    connected,           ///< the meter is open, running its main firmware
    restarting,          ///< it is asked to restart into its bootloader
    bootLoaderConnected, ///< the meter is open in its bootloader
    checking,            ///< its bootloader is asked whether it answers
    erasing,             ///< it erases its old firmware
    programming          ///< the new firmware is being written
};

namespace UpdateStages
{
    /** The JSON "stage" key: "connected", "restarting", "bootloader-connected", "checking",
        "erasing" or "programming". These never change. */
    constexpr const char* key (UpdateStage stage) noexcept
    {
        switch (stage)
        {
            case UpdateStage::connected:
                return "connected";
            case UpdateStage::restarting:
                return "restarting";
            case UpdateStage::bootLoaderConnected:
                return "bootloader-connected";
            case UpdateStage::checking:
                return "checking";
            case UpdateStage::erasing:
                return "erasing";
            case UpdateStage::programming:
            default:
                return "programming";
        }
    }

    /** The status line for people. */
    constexpr const char* describe (UpdateStage stage) noexcept
    {
        switch (stage)
        {
            case UpdateStage::connected:
                return "Connected to the meter.";
            case UpdateStage::restarting:
                return "Restarting the meter into its bootloader...";
            case UpdateStage::bootLoaderConnected:
                return "Connected to the meter's bootloader.";
            case UpdateStage::checking:
                return "Checking that the bootloader answers...";
            case UpdateStage::erasing:
                return "Erasing the old firmware...";
            case UpdateStage::programming:
            default:
                return "Writing the new firmware...";
        }
    }
} // namespace UpdateStages
