#pragma once

#include "UpdateEvent.h"

/** The stages of an update as the command line tells them: the line for people and the stable
    "stage" key of the JSON status events, which scripts match on instead of the wording, for each
    event of the one vocabulary (UpdateEvent) that is a stage the command line reports. The other
    events end the update, or are told in another way (progress, the end), and have neither.

    Plain functions, usable from any thread.
*/
namespace UpdateStages
{
    /** The JSON "stage" key: "connected", "restarting", "bootloader-connected", "checking",
        "erasing" or "programming"; these never change. nullptr for an event that is no such stage. */
    constexpr const char* key (UpdateEvent event) noexcept
    {
        switch (event)
        {
            case UpdateEvent::mainFirmwareConnected:
                return "connected";
            case UpdateEvent::restarting:
                return "restarting";
            case UpdateEvent::bootLoaderConnected:
                return "bootloader-connected";
            case UpdateEvent::checking:
                return "checking";
            case UpdateEvent::erasing:
                return "erasing";
            case UpdateEvent::programming:
                return "programming";

            case UpdateEvent::searchingMainFirmware:
            case UpdateEvent::searchingBootLoader:
            case UpdateEvent::upToDate:
            case UpdateEvent::noResponse:
            case UpdateEvent::answersOverdue:
            case UpdateEvent::imageNotLoaded:
            case UpdateEvent::imageInvalid:
            case UpdateEvent::verifyResult:
                return nullptr;
        }

        return nullptr;
    }

    /** The status line for people; nullptr where key is. */
    constexpr const char* describe (UpdateEvent event) noexcept
    {
        switch (event)
        {
            case UpdateEvent::mainFirmwareConnected:
                return "Connected to the meter.";
            case UpdateEvent::restarting:
                return "Restarting the meter into its bootloader...";
            case UpdateEvent::bootLoaderConnected:
                return "Connected to the meter's bootloader.";
            case UpdateEvent::checking:
                return "Checking that the bootloader answers...";
            case UpdateEvent::erasing:
                return "Erasing the old firmware...";
            case UpdateEvent::programming:
                return "Programming the new firmware...";

            case UpdateEvent::searchingMainFirmware:
            case UpdateEvent::searchingBootLoader:
            case UpdateEvent::upToDate:
            case UpdateEvent::noResponse:
            case UpdateEvent::answersOverdue:
            case UpdateEvent::imageNotLoaded:
            case UpdateEvent::imageInvalid:
            case UpdateEvent::verifyResult:
                return nullptr;
        }

        return nullptr;
    }
} // namespace UpdateStages
