#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

/** Decides which listed device is the meter that an update follows.

    A meter keeps its location (the USB port it is plugged into, see MeterLocation) across its restart
    into the bootloader and back, while its product id, its device node and its USB address change. So
    an update that follows a meter opens only a device at that location, and uses the serial number as
    a cross-check: a device there whose serial number differs from the followed one (both known) is
    another unit, plugged in meanwhile, and is never chosen. An update that follows no location takes
    the first listed device with the product id, as it always has.

    Pure: no I/O and no state. Any thread.
*/
class MeterMatch final
{
public:
    /** What tells one meter from another across its restarts. Either part may be empty (unknown). */
    struct Meter
    {
        juce::String location; ///< MeterLocation's key; empty when it cannot be read
        juce::String serial;   ///< the HID library's serial number; empty when the device has none

        bool operator== (const Meter& other) const noexcept
        {
            return location == other.location && serial == other.serial;
        }

        bool operator!= (const Meter& other) const noexcept { return !operator== (other); }
    };

    /** One device as the HID library lists it. */
    struct Entry
    {
        int productId = 0;
        juce::String path;
        juce::String location;
        juce::String serial;
    };

    enum class Outcome
    {
        chosen,         ///< the entry at `index` is the one to open
        noneListed,     ///< no entry has the product id
        noneAtLocation, ///< entries have the product id, but none is at the followed location
        anotherUnit     ///< at the followed location only another unit (its serial number differs)
    };

    struct Result
    {
        Outcome outcome = Outcome::noneListed;
        std::size_t index = 0; ///< the chosen entry; meaningful only when outcome is chosen
    };

    /** The entry to open among `entries` (in the library's order) for a device with `productId`.
        With a followed location: the first entry with the product id at that location whose serial
        number does not contradict the followed one. Without: the first entry with the product id,
        whatever its location and serial number.
    */
    static Result choose (const std::vector<Entry>& entries, int productId, const Meter& followed);
};
