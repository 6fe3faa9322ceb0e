#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

/** Where a HID device is plugged in: a key for the USB port that stays the same while the meter
    restarts into its bootloader and back, whereas its product id, its device node and its USB
    address change. The HID library gives none of this; it is read beside it, from the device path
    the library lists. An empty key means that the location is not known.

    - Linux: a path `<root>dev/hidraw<N>` (root ends with '/') has its sysfs tree at `<root>sys`
      (`/dev/hidraw3` -> `/sys`; a simulated bench in D: `D/dev/hidraw3` -> `D/sys`). From
      `<sysfs>/class/hidraw/hidraw<N>/device` the walk goes up to the first directory whose
      `subsystem` link leads to `bus/usb` and that holds `busnum` and `devpath`: the USB device
      itself, not one of its interfaces. The key is `<busnum>-<devpath>`, e.g. `1-2.3`, the
      kernel's own name for that directory. Any other path: unknown.
    - Windows: the USB device above the HID device path (SetupAPI, then the configuration manager's
      parents), and among its `DEVPKEY_Device_LocationPaths` the first path that contains `USB(`,
      e.g. `PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)`.
    - Elsewhere (macOS): unknown.

    Plain static functions with no state; any thread. forPath reads the system each time it is
    called; the other two are the two platforms' readings on their own, compiled everywhere so that
    they can be tested anywhere.
*/
class MeterLocation final
{
public:
    /** The key for a device path as the HID library lists it, read the way this platform allows;
        empty when it cannot be read. */
    static juce::String forPath (const juce::String& hidPath);

    /** The Linux reading: the key from the sysfs tree beside a `<root>dev/hidraw<N>` path. Reads
        files and links only; empty for any other path, or when the tree does not lead to a USB
        device. */
    static juce::String fromSysfs (const juce::String& hidPath);

    /** The Windows reading's last step: the key among a device's location paths, given as the
        property's multi-string (UTF-16; each path ends with a zero, and an empty one ends the list;
        the count is in characters and bounds the reading whether or not the list is ended). The
        first path that contains "USB("; empty when none does. */
    static juce::String fromLocationPaths (const char16_t* multiString, std::size_t length);

private:
    MeterLocation() = delete;
};
