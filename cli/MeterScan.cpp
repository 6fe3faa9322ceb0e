/*
 * Takes a snapshot of the connected meters and answers lookups on it. One device listing is made
 * per product id and both are appended to a single vector, whose order then decides which meter a
 * lookup finds first. The lookups return pointers into that vector, so a result is valid only
 * while the scan it came from lives and is not assigned anew. The advice texts are chosen at
 * compile time by platform.
 */
#include "MeterScan.h"

MeterScan MeterScan::take (HidDevice::LockCheck check)
{
    MeterScan scan;

    // The bootloader first: a meter waiting there is the one an earlier update left unfinished,
    // and programming it is what completes that update.
    for (const auto mode : { Mode::bootLoader, Mode::mainFirmware })
    {
        const auto productId =
            mode == Mode::bootLoader ? DeviceIdentity::bootLoaderProductId : DeviceIdentity::mainFirmwareProductId;

        // Each listing is moved into the vector, tagged with the mode whose product id found it;
        // meters of one mode keep the order in which HidDevice listed them.
        for (auto& listing : HidDevice::list (
                 static_cast<std::uint16_t> (DeviceIdentity::vendorId), static_cast<std::uint16_t> (productId), check))
            scan.meters.push_back ({ mode, std::move (listing) });
    }

    return scan;
}

// Busy and refused meters are passed over: with a busy bootloader first and an openable one
// second, the second is returned.
const MeterScan::Meter* MeterScan::findOpenable (Mode mode) const noexcept
{
    for (const auto& meter : meters)
        if (meter.mode == mode && meter.listing.access == HidDevice::Access::openable)
            return &meter;

    return nullptr;
}

// Looks at both modes, so a refused bootloader is returned before a refused meter running its main
// firmware.
const MeterScan::Meter* MeterScan::findRefused() const noexcept
{
    for (const auto& meter : meters)
        if (meter.listing.access == HidDevice::Access::permissionDenied)
            return &meter;

    return nullptr;
}

const MeterScan::Meter* MeterScan::findBusy() const noexcept
{
    for (const auto& meter : meters)
        if (meter.listing.access == HidDevice::Access::busy)
            return &meter;

    return nullptr;
}

// The text has no line end after its last line; listMeters() adds one when printing it.
juce::String MeterScan::accessAdvice()
{
#if JUCE_LINUX || JUCE_BSD
    // The same steps as the README's section on the udev rule.
    return "On Linux a plain user may open the meter only through its udev rule, which the\n"
           "zn-needlecast-updater package installs. It lets the user logged in at the machine's\n"
           "seat open the meter, and the members of the plugdev group, also over SSH: to use\n"
           "the meter from another session, add the user to the plugdev group\n"
           "    sudo usermod -aG plugdev $USER\n"
           "and log in again. Without the package, from a source build, install the rule:\n"
           "    sudo cmake --install build --component udev\n"
           "(or: sudo cp packaging/70-zn-needlecast.rules /etc/udev/rules.d/), then apply it:\n"
           "    sudo udevadm control --reload-rules\n"
           "    sudo udevadm trigger --subsystem-match=hidraw --action=change\n"
           "or unplug the meter and plug it in again.";
#else
    return "Another program may hold the meter open: close it, or unplug the meter and plug it in again.";
#endif
}

juce::String MeterScan::openFailureAdvice()
{
#if JUCE_LINUX || JUCE_BSD
    return "Unplug the meter and plug it in again; if it is still refused, the kernel's messages (sudo dmesg) may "
           "say why.";
#else
    return "Another program may hold the meter open: close it, or unplug the meter and plug it in again.";
#endif
}
