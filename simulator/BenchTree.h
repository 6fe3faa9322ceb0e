/** The files through which a bench of simulated meters shows itself as the kernel shows USB HID
    devices, in the bench directory D: a device node D/dev/hidrawN per device on the bus (a regular
    file, mode 0666, which a program can open and lock), and a sysfs tree in D/sys: the host
    controller with a root hub per bus, the hubs on the way, and for each device its USB device
    directory (busnum, devpath, serial, subsystem), its interface, its HID device and its hidraw
    directory, which D/sys/class/hidraw/hidrawN links to. Links are relative, as the kernel's are.

    Owned by the SimulatedBench and used under its lock only. Failures to write are reported once
    on stderr and otherwise ignored: the simulated devices work without their files.
*/
#pragma once

#include "UsbLocation.h"

#include <cstdint>
#include <string>
#include <vector>

namespace znsim
{
    class BenchTree
    {
    public:
        /** directory: absolute. */
        explicit BenchTree (std::string directory);

        /** Removes what an earlier bench left (D/sys, D/dev/hidraw*) and makes the parts that stay
            while devices come and go: the bus directories, the class directory, the root hubs and
            the hubs on the way to the locations. */
        void prepare (const std::vector<UsbLocation>& locations);

        /** D/dev/hidrawN. */
        std::string nodePath (int node) const;

        /** The hidraw directory of a device, below the host controller's directory:
            usb1/1-2/1-2:1.0/0003:04D8:F0A1.0003/hidraw/hidraw0 (the order of these paths is the
            order of enumeration). */
        static std::string hidrawPath (const UsbLocation& location, uint16_t productId, int hidNumber, int node);

        /** A device appears: its directories and files, then its class link, then its node. */
        void addDevice (const UsbLocation& location,
                        const std::string& serial,
                        uint16_t productId,
                        int hidNumber,
                        int node);

        /** A device leaves: its node and class link go first, then its USB device directory. */
        void removeDevice (const UsbLocation& location, int node);

    private:
        std::string sysDirectory() const { return root + "/sys"; }
        std::string controllerDirectory() const;
        void makeUsbDevice (const std::string& directory, const std::string& busNumber, const std::string& devicePath);
        void writeFile (const std::string& path, const std::string& text);
        void makeLink (const std::string& linkPath, const std::string& target);

        /** The relative path from directory (inside D/sys) up to D/sys, then down to the target inside D/sys. */
        std::string fromSysfs (const std::string& directory, const std::string& target) const;

        void complain (const std::string& what);

        const std::string root;
        bool complained = false;
    };
} // namespace znsim
