/** Where a device is plugged in: a bus and the chain of ports from the root hub through any hubs,
    as the kernel names it ("1-2" is port 2 of bus 1's root hub, "1-4.2" port 2 of a hub on port 4).
    Gives the kernel's names of the device and of the hubs on the way, and the path of the device's
    directory below the host controller in sysfs.

    A plain value, made by parse; any thread may use its own copies.
*/
#pragma once

#include <string>
#include <vector>

namespace znsim
{
    class UsbLocation
    {
    public:
        static constexpr int maxBus = 127;
        static constexpr int maxPort = 31;
        static constexpr size_t maxDepth = 6; // the root hub's port and five tiers of hubs

        /** Reads "BUS-PORT[.PORT...]"; false (and problem set) when the text is not such a location. */
        static bool parse (const std::string& text, UsbLocation& result, std::string& problem);

        bool isValid() const { return bus > 0; }

        /** The kernel's name: "1-4.2". */
        std::string name() const;

        /** The bus number and the port chain as the sysfs files busnum and devpath hold them ("1", "4.2"). */
        std::string busNumber() const { return std::to_string (bus); }
        std::string devicePath() const;

        /** The hubs between the root hub and the device, nearest the root first ("1-4" for "1-4.2"). */
        std::vector<UsbLocation> hubs() const;

        /** True when this location is other's hub or a hub on the way to it. */
        bool isHubOf (const UsbLocation& other) const;

        /** The device's directory below the host controller's: "usb1/1-4/1-4.2". */
        std::string sysfsPath() const;

        bool operator== (const UsbLocation& other) const { return bus == other.bus && ports == other.ports; }
        bool operator!= (const UsbLocation& other) const { return !(*this == other); }

    private:
        int bus = 0;
        std::vector<int> ports;
    };
} // namespace znsim
