/*
 * Builds and tears down a directory tree that mimics sysfs and /dev for simulated USB HID devices.
 * prepare clears the old tree and lays down the shared directories and hubs, and must run before
 * addDevice, whose class link and node file go into directories made there. addDevice and
 * removeDevice then work on one device at a time and leave the hubs in place. Failures to create
 * directories, links or files go through complain, and the run goes on.
 */
#include "BenchTree.h"

#include <cstdio>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace znsim
{
    namespace fs = std::filesystem;

    namespace
    {
        // One host controller on the PCI bus, as on most PCs; every bus of the bench hangs below it.
        const char* const controller = "devices/pci0000:00/0000:00:14.0";

        std::string hex4 (unsigned value)
        {
            // The mask keeps the value to four digits, so the text with its terminator takes five
            // of the eight bytes; a HID number above 0xFFFF wraps round.
            char text[8];
            std::snprintf (text, sizeof text, "%04X", value & 0xFFFFu);
            return text;
        }

        std::string hidDeviceName (uint16_t productId, int hidNumber)
        {
            // Bus type 0003 is USB; the kernel writes vendor and product in capitals.
            return "0003:04D8:" + hex4 (productId) + "." + hex4 (static_cast<unsigned> (hidNumber));
        }
    } // namespace

    BenchTree::BenchTree (std::string directory)
        : root (std::move (directory))
    {
    }

    std::string BenchTree::controllerDirectory() const
    {
        return sysDirectory() + "/" + controller;
    }

    std::string BenchTree::nodePath (int node) const
    {
        return root + "/dev/hidraw" + std::to_string (node);
    }

    std::string BenchTree::hidrawPath (const UsbLocation& location, uint16_t productId, int hidNumber, int node)
    {
        // Touches no files. The text has to match the directories addDevice makes below the
        // controller, so the two must change together.
        return location.sysfsPath() + "/" + location.name() + ":1.0/" + hidDeviceName (productId, hidNumber) +
               "/hidraw/hidraw" + std::to_string (node);
    }

    void BenchTree::complain (const std::string& what)
    {
        if (!complained)
            std::fprintf (stderr, "zn-hidsim: cannot write the bench's files in %s: %s\n", root.c_str(), what.c_str());
        complained = true;
    }

    void BenchTree::writeFile (const std::string& path, const std::string& text)
    {
        FILE* file = std::fopen (path.c_str(), "wb");
        if (file == nullptr)
        {
            complain (path);
            return;
        }
        std::fwrite (text.data(), 1, text.size(), file);
        std::fclose (file);
    }

    void BenchTree::makeLink (const std::string& linkPath, const std::string& target)
    {
        std::error_code error;
        // A symlink cannot be made over an existing path, so the old one goes first. Its error is
        // overwritten by the next call, so that only a failure to create the link is reported.
        fs::remove (linkPath, error);
        fs::create_directory_symlink (target, linkPath, error);
        if (error)
            complain (linkPath + ": " + error.message());
    }

    std::string BenchTree::fromSysfs (const std::string& directory, const std::string& target) const
    {
        std::string up;
        // Works on the text of the paths alone, one step up per part: D/sys/class/hidraw is
        // class/hidraw below D/sys, which gives ../../ before the target.
        const auto below = fs::path (directory).lexically_relative (sysDirectory());
        for (const auto& part : below)
            if (!part.empty() && part != ".")
                up += "../";
        return up + target;
    }

    void BenchTree::makeUsbDevice (const std::string& directory,
                                   const std::string& busNumber,
                                   const std::string& devicePath)
    {
        std::error_code error;
        fs::create_directories (directory, error);
        if (error)
        {
            complain (directory + ": " + error.message());
            return;
        }
        writeFile (directory + "/busnum", busNumber + "\n");
        writeFile (directory + "/devpath", devicePath + "\n");
        makeLink (directory + "/subsystem", fromSysfs (directory, "bus/usb"));
    }

    void BenchTree::prepare (const std::vector<UsbLocation>& locations)
    {
        std::error_code error;
        fs::remove_all (sysDirectory(), error);
        // A missing dev directory sets error and yields an empty range, so a first run simply
        // finds nothing to remove.
        for (const auto& entry : fs::directory_iterator (root + "/dev", error))
            if (entry.path().filename().string().rfind ("hidraw", 0) == 0)
                fs::remove (entry.path(), error);

        for (const char* directory : { "/dev", "/sys/bus/usb", "/sys/bus/hid", "/sys/class/hidraw" })
        {
            fs::create_directories (root + directory, error);
            if (error)
                complain (root + directory + ": " + error.message());
        }

        // Each bus's root hub (devpath 0, as the kernel gives it) and the hubs on the way stay while
        // the meters come and go.
        for (const auto& location : locations)
        {
            // Locations that share a bus or hub write it again with the same contents, which
            // makeLink allows by replacing the link.
            makeUsbDevice (controllerDirectory() + "/usb" + location.busNumber(), location.busNumber(), "0");
            for (const auto& hub : location.hubs())
                makeUsbDevice (controllerDirectory() + "/" + hub.sysfsPath(), hub.busNumber(), hub.devicePath());
        }
    }

    void BenchTree::addDevice (const UsbLocation& location,
                               const std::string& serial,
                               uint16_t productId,
                               int hidNumber,
                               int node)
    {
        const auto device = controllerDirectory() + "/" + location.sysfsPath();
        makeUsbDevice (device, location.busNumber(), location.devicePath());
        writeFile (device + "/serial", serial + "\n");

        const auto interface = device + "/" + location.name() + ":1.0";
        const auto hidName = hidDeviceName (productId, hidNumber);
        const auto hid = interface + "/" + hidName;
        const auto hidraw = hid + "/hidraw/hidraw" + std::to_string (node);
        std::error_code error;
        // Creates the interface and HID directories too, as parents of this one, so the links
        // below have somewhere to go. On failure neither class link nor node appears.
        fs::create_directories (hidraw, error);
        if (error)
        {
            complain (hidraw + ": " + error.message());
            return;
        }
        makeLink (interface + "/subsystem", fromSysfs (interface, "bus/usb"));
        makeLink (hid + "/subsystem", fromSysfs (hid, "bus/hid"));
        // From the hidraw directory three levels up is the interface, where the HID device sits.
        makeLink (hidraw + "/device", "../../../" + hidName);

        const auto classLink = sysDirectory() + "/class/hidraw/hidraw" + std::to_string (node);
        makeLink (classLink,
                  fromSysfs (sysDirectory() + "/class/hidraw", std::string (controller) + "/") + location.sysfsPath() +
                      "/" + location.name() + ":1.0/" + hidName + "/hidraw/hidraw" + std::to_string (node));

        // The node comes last, so a program that waits for it finds the sysfs entries already
        // written.
        const auto nodeFile = nodePath (node);
        // The umask can narrow the mode of a newly created file, so the mode is set explicitly
        // afterwards.
        writeFile (nodeFile, "");
#ifndef _WIN32
        // Any user may open it, as the udev rule lets the user at the seat open the meter.
        chmod (nodeFile.c_str(), 0666);
#endif
    }

    void BenchTree::removeDevice (const UsbLocation& location, int node)
    {
        std::error_code error;
        fs::remove (nodePath (node), error);
        fs::remove (sysDirectory() + "/class/hidraw/hidraw" + std::to_string (node), error);
        // Takes the serial file, interface and HID directories along. Symlinks inside are removed
        // as links and not followed, so the bus directories they point to survive.
        fs::remove_all (controllerDirectory() + "/" + location.sysfsPath(), error);
    }
} // namespace znsim
