#pragma once

#include <juce_core/juce_core.h>

/** The firmware the program carries inside itself: its version, its number of records and its
    changelog, all read from the compiled-in resources. Static and stateless: any thread.
*/
class CarriedFirmware final
{
public:
    /** The version of the carried image; the carried changelog's newest entry names the same. */
    static constexpr const char* version = "0.54";

    CarriedFirmware() = delete;

    /** The number of records in the carried image: its lines, which is what the BootLoader counts
        progress in.
    */
    static int countRecords();

    /** The carried changelog, with its lines ended by "\n". */
    static juce::String changelog();
};
