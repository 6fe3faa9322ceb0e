#pragma once

#include "HidDevice.h"

#include <juce_core/juce_core.h>

#include <vector>

/** The meters connected right now, in either of their USB identities (main firmware or
    bootloader), each with whether this user may open it; and the words the command-line program
    uses for them.

    A value: take() lists the devices once through HidDevice (which opens and closes each one at
    once to learn its access, and sends nothing). May be taken on any thread; the update session
    and the list command take it on the message thread.
*/
class MeterScan final
{
public:
    enum class Mode
    {
        mainFirmware,
        bootLoader
    };

    struct Meter
    {
        Mode mode;
        HidDevice::Listing listing;
    };

    /** Lists the meters: those in their bootloader first, then those running their firmware. */
    static MeterScan take();

    const std::vector<Meter>& getMeters() const noexcept { return meters; }
    bool isEmpty() const noexcept { return meters.empty(); }

    /** The first meter in the given mode that this user may open, or nullptr. */
    const Meter* findOpenable (Mode mode) const noexcept;

    /** The first meter that refused this user for lack of rights, or nullptr. */
    const Meter* findRefused() const noexcept;

    /** "main firmware" or "bootloader", for people. */
    static const char* describe (Mode mode) noexcept;

    /** "main" or "bootloader", for the JSON output. */
    static const char* key (Mode mode) noexcept;

    /** "04d8:f0a0" and the like. */
    static juce::String usbId (const Meter& meter);

    /** What refused access means and how to fix it on this platform, several lines long. */
    static juce::String accessAdvice();

private:
    std::vector<Meter> meters;
};
