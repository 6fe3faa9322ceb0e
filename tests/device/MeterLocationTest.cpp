// Where a device is plugged in: the Linux reading on a device tree laid out as the kernel's (built
// by the fake bench in a temporary directory), and the Windows reading's parser on property values
// as Windows gives them.

#include "MeterLocation.h"
#include "DeviceIdentity.h"
#include "FakeMeterBench.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

TEST (MeterLocation, SysfsGivesTheUsbDeviceAboveEachNode)
{
    FakeMeterBench bench;

    // Ports of the root hub and ports of hubs in between; between each node and its USB device lie
    // the HID device and the interface, which has the usb subsystem but no busnum.
    for (const auto* location : { "1-1", "1-4.2", "2-3", "1-4.3.1" })
    {
        SCOPED_TRACE (location);
        const auto path = bench.plug (location, DeviceIdentity::mainFirmwareProductId, "S");
        EXPECT_EQ (MeterLocation::fromSysfs (path), juce::String (location));
    }

    // The same meter as its bootloader, under another node number: the same key.
    bench.unplug ("1-4.2");
    bench.plug ("1-5", DeviceIdentity::bootLoaderProductId, "T"); // takes the number 1-4.2 had
    const auto back = bench.plug ("1-4.2", DeviceIdentity::bootLoaderProductId, "S");
    EXPECT_EQ (MeterLocation::fromSysfs (back), "1-4.2");
}

TEST (MeterLocation, PathsThatDoNotLeadToAUsbDeviceHaveNoLocation)
{
    FakeMeterBench bench;
    const auto directory = bench.getDirectory();
    const auto kept = bench.plug ("1-3", DeviceIdentity::mainFirmwareProductId, "S");
    const auto gone = bench.plug ("1-2", DeviceIdentity::mainFirmwareProductId, "T");
    bench.unplug ("1-2");

    // A HID device that is not on USB (as a virtual one is): a node with a tree, but no USB device
    // above it.
    const fs::path sys = (directory + "/sys").toStdString();
    const auto hid = sys / "devices" / "virtual" / "misc" / "uhid" / "0003:04D8:F0A0.0100";
    fs::create_directories (hid / "hidraw" / "hidraw7");
    fs::create_directory_symlink (sys / "bus" / "hid", hid / "subsystem");
    fs::create_directory_symlink (hid, hid / "hidraw" / "hidraw7" / "device");
    fs::create_directory_symlink (hid / "hidraw" / "hidraw7", sys / "class" / "hidraw" / "hidraw7");

    const juce::String unknown[]{
        "",
        "zn-hidsim:04d8:f0a0",     // the simulated meter's path
        "dev/hidraw0",             // no root in front of dev/
        directory + "dev/hidraw0", // the root does not end with '/'
        directory + "/dev/hidraw", // no number
        directory + "/dev/hidraw0x",
        directory + "/dev/hidraw0/x",
        directory + "/dev/hidraw9", // no such node in the tree
        directory + "/dev/hidraw7", // not on USB
        gone,                       // left the bus
    };

    for (const auto& path : unknown)
    {
        SCOPED_TRACE (path.toStdString());
        EXPECT_EQ (MeterLocation::fromSysfs (path), juce::String());
    }

    EXPECT_EQ (MeterLocation::fromSysfs (kept), "1-3");
}

TEST (MeterLocation, WindowsLocationPathsGiveTheFirstUsbPath)
{
    using namespace std::string_literals;

    struct Case
    {
        const char* name;
        std::u16string value;
        const char* key;
    };

    const Case cases[]{
        { "a port of the root hub, then its ACPI path",
          u"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)\0ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS03)\0\0"s,
          "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)" },
        { "the ACPI path first",
          u"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS04)\0PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)\0\0"s,
          "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)" },
        { "a port of a hub on a port",
          u"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USB(2)\0\0"s,
          "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USB(2)" },
        { "two USB paths: the first",
          u"PCIROOT(0)#PCI(0800)#USBROOT(0)#USB(1)\0PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(7)\0\0"s,
          "PCIROOT(0)#PCI(0800)#USBROOT(0)#USB(1)" },
        { "the root hub itself is no port", u"PCIROOT(0)#PCI(1400)#USBROOT(0)\0\0"s, "" },
        { "no USB path", u"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)\0\0"s, "" },
        { "an empty path ends the list", u"ACPI(_SB_)\0\0PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)\0\0"s, "" },
        { "an empty list", u"\0\0"s, "" },
        { "nothing", u""s, "" },
        { "not ended: the count bounds it",
          u"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(5)"s,
          "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(5)" },
    };

    for (const auto& each : cases)
    {
        SCOPED_TRACE (each.name);
        EXPECT_EQ (MeterLocation::fromLocationPaths (each.value.data(), each.value.size()), juce::String (each.key));
    }

    // The count, not a zero, ends the reading: a value cut short is read as far as it goes.
    const auto whole = u"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)\0\0"s;
    EXPECT_EQ (MeterLocation::fromLocationPaths (whole.data(), 36), "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(");
    EXPECT_EQ (MeterLocation::fromLocationPaths (nullptr, 10), juce::String());
}
