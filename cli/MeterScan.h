#pragma once

#include "DeviceIdentity.h"
#include "HidDevice.h"

#include <juce_core/juce_core.h>

#include <vector>

/** The meters connected right now, in either of their USB identities (main firmware or
    bootloader), each with whether this user may open it; and the words the command-line program
    uses for them.

    A value: take() lists the devices once through HidDevice (which opens and closes each one at
    once to learn its access, and sends nothing); their texts are already safe to print. May be taken on any thread; the
   update session and the list command take it on the message thread.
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

    /** Lists the meters: those in their bootloader first, then those running their firmware. The
        update's scan (the default) may take a meter's lock for a moment where the system does not
        show who holds it, as the update takes it next anyway; the list command looks only
        (HidDevice::LockCheck::lookOnly), so that listing never makes a starting update find the
        meter busy.
    */
    static MeterScan take (HidDevice::LockCheck check = HidDevice::LockCheck::tryIfHidden);

    const std::vector<Meter>& getMeters() const noexcept { return meters; }
    bool isEmpty() const noexcept { return meters.empty(); }

    /** The first meter in the given mode that this user may open, or nullptr. */
    const Meter* findOpenable (Mode mode) const noexcept;

    /** The first meter that refused this user for lack of rights, or nullptr. */
    const Meter* findRefused() const noexcept;

    /** The first meter that another program holds (it is updating it), or nullptr. */
    const Meter* findBusy() const noexcept;

    // The words below are defined here, so that the reporters that use them do not bring the
    // device code with them (their tests link no HID library).

    /** "main firmware" or "bootloader", for people. */
    static const char* describe (Mode mode) noexcept
    {
        return mode == Mode::bootLoader ? "bootloader" : "main firmware";
    }

    /** "main" or "bootloader", for the JSON output. */
    static const char* key (Mode mode) noexcept { return mode == Mode::bootLoader ? "bootloader" : "main"; }

    /** "04d8:f0a0" and the like. */
    static juce::String usbId (const Meter& meter)
    {
        return juce::String::toHexString (DeviceIdentity::vendorId).paddedLeft ('0', 4) + ":" +
               juce::String::toHexString (meter.listing.productId).paddedLeft ('0', 4);
    }

    /** "The meter at PATH (bootloader, 04d8:f0a1) was found, but this user may not open it
        (Permission denied)." */
    static juce::String describeRefusal (const Meter& meter)
    {
        return "The meter at " + meter.listing.path + " (" + describe (meter.mode) + ", " + usbId (meter) +
               ") was found, but this user may not open it" +
               (meter.listing.error.isNotEmpty() ? " (" + meter.listing.error + ")" : juce::String()) + ".";
    }

    /** "The meter at PATH (bootloader, 04d8:f0a1) is being updated by zn-needlecast-updater
        (process 1234)." */
    static juce::String describeHolder (const Meter& meter)
    {
        return "The meter at " + meter.listing.path + " (" + describe (meter.mode) + ", " + usbId (meter) +
               ") is being updated by " + meter.listing.holder + ".";
    }

    /** What refused access (permission) means and how to fix it on this platform, several lines long. */
    static juce::String accessAdvice();

    /** What to try when a meter cannot be opened for another reason than permission, one line. */
    static juce::String openFailureAdvice();

private:
    std::vector<Meter> meters;
};
