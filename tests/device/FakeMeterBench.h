#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

/** Several meters plugged into one machine, as the device code sees them: a HID library (this
    file's hid_enumerate, hid_open_path, hid_write and the rest stand in for hidapi in the test
    executable that links it) over a directory that holds device nodes and a sysfs tree beside them.

    The tree is laid out as the kernel's, in the places MeterLocation reads. In directory D:
    `D/dev/hidraw<N>` (a regular file per device, its path as the library lists it, N the lowest
    number free when it appears),
    `D/sys/devices/pci0000:00/0000:00:14.0/usb<bus>/<bus>-<port chain>/` for each USB device and for
    each hub on the way (busnum, devpath, serial, subsystem -> D/sys/bus/usb), its interface
    `<bus>-<chain>:1.0/` (subsystem only), the HID device `0003:04D8:<PID>.<counter>/`
    (subsystem -> D/sys/bus/hid) and `hidraw/hidraw<N>/` with `device` -> the HID device, and
    `D/sys/class/hidraw/hidraw<N>` -> that directory. The library lists the devices in the order of
    their sysfs paths, then the devices plugged without a place, in the order they came.

    The devices answer nothing: reads return 0. Every write is recorded with the path it went to; a
    main-firmware device that receives the restart report leaves the bus at once, and the test
    plugs its bootloader wherever and whenever the case needs it.

    One bench at a time per process: the library answers from the bench alive (none: an empty list).
    The test's thread makes and destroys it, after every worker that uses it has stopped; every
    member may be called from any thread.
*/
class FakeMeterBench final
{
public:
    /** Makes the directory D with the tree's fixed parts; the library answers from this bench. */
    FakeMeterBench();

    /** Removes D; the library lists nothing any more. */
    ~FakeMeterBench();

    juce::String getDirectory() const;

    /** Plugs a device (vendor 0x04D8, the product id) in at the location (e.g. "1-2", "1-4.2": bus 1,
        port 2 of a hub on port 4), with the serial number (none when empty). Returns its path. */
    juce::String plug (const juce::String& location, int productId, const juce::String& serial);

    /** Plugs a device in whose path is no `dev/hidraw<N>` and has no sysfs tree: its location
        cannot be read. Returns its path. */
    juce::String plugUnplaced (int productId, const juce::String& serial);

    /** The device at the location (or with that path, for one without a place) leaves the bus:
        its node, its class link and its USB directory go. Handles to it fail from then on. */
    void unplug (const juce::String& locationOrPath);

    /** Runs once, inside the next hid_open_path, before the path is looked up: what happens to the
        bus between the listing and the open. */
    void beforeNextOpen (std::function<void()> action);

    struct Write
    {
        juce::String path;
        std::vector<std::uint8_t> bytes;
    };

    std::vector<Write> writes() const;

    /** The paths that were opened, in order. */
    juce::StringArray opens() const;

    struct State;

private:
    std::unique_ptr<State> state;

    JUCE_DECLARE_NON_COPYABLE (FakeMeterBench)
};
