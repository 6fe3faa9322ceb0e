#pragma once

#include <cstdint>

/** What happens in one update of one meter, in the one vocabulary that every part of the program
    speaks: the bootloader exchange and the device workers report these, the update sequence hands
    them on, the window shows each as its page or status line, and the command line as its line for
    people and its stable JSON key. Every switch over it names every value, so that a new event does
    not compile until each of them has said what it does with it.

    Plain values, usable from any thread.
*/
enum class UpdateEvent
{
    // The stages of an update, in the order it passes them.
    searchingMainFirmware, ///< a MainFirmware looks for the meter running its main firmware
    mainFirmwareConnected, ///< it has opened the meter
    restarting,            ///< the restart report goes to the meter: from now on it leaves its main firmware
    searchingBootLoader,   ///< a BootLoader looks for the meter in its bootloader
    bootLoaderConnected,   ///< it has opened the meter's bootloader
    checking,              ///< checkDevice goes out: does the bootloader answer?
    erasing,               ///< erase goes out: from now on the old firmware may be gone
    programming,           ///< the meter has erased; the image is being sent
    upToDate,              ///< finish reached the meter: it starts the new firmware

    // How the bootloader's stage stops short. It takes an answer that comes later all the same.
    noResponse,     ///< every attempt of the frame waited for has gone out without an answer
    answersOverdue, ///< and the time for an answer to the last of them has passed too
    imageNotLoaded, ///< the first program frame was wanted before the image was loaded
    imageInvalid,   ///< a line of the image is no record, or too long for a frame: nothing more is sent

    // News that moves nothing on.
    verifyResult ///< the meter answered verify: its two result bytes are in the report
};

/** One event as it is reported, with what it carries. */
struct UpdateReport
{
    UpdateEvent event = UpdateEvent::searchingMainFirmware;

    /** verifyResult: the two data bytes of the answer, each a signed value; both 0 when the check passed. */
    std::int8_t verifyFirst = 0;
    std::int8_t verifySecond = 0;

    bool operator== (const UpdateReport& other) const noexcept
    {
        return event == other.event && verifyFirst == other.verifyFirst && verifySecond == other.verifySecond;
    }

    bool operator!= (const UpdateReport& other) const noexcept { return !(*this == other); }
};
