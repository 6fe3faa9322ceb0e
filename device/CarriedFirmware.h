#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

/** The firmware the program carries inside itself: its Intel HEX image, its version, its number of
    records and its changelog, all from the compiled-in resources and the one definition the build
    makes of them (CarriedFirmwareImage.h). The BootLoader programs this image unless it is given
    another; the window's title and the command line name this version.

    Static; any thread (the record count is worked out once, by the first caller).
*/
class CarriedFirmware final
{
public:
    /** The version of the carried image; the carried changelog's newest entry names the same. */
    static const char* const version;

    CarriedFirmware() = delete;

    /** The image, as Intel HEX text, and its size in bytes. */
    static const void* imageData() noexcept;
    static std::size_t imageSize() noexcept;

    /** The number of records in the image: its lines, which is what the BootLoader counts progress
        in. */
    static int recordCount();

    /** The carried changelog, with its lines ended by "\n". */
    static juce::String changelog();
};
