#pragma once

#include "MeterLock.h"
#include "MeterMatch.h"
#include "WireFormat.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

struct hid_device_;

/** Owns at most one open HID device handle and is the only code that calls the HID library.

    Each device worker (MainFirmware, BootLoader) owns one HidDevice for its whole life and calls
    every member on its own worker thread: open once at the start of the thread, read and write
    while it runs, close once on the way out. Constructing or destroying a HidDevice makes no
    library call; the owner closes it before it is destroyed.

    close releases the library (hid_exit) only when no other HidDevice of the process still holds
    a device open: two workers may overlap while the wizard replaces one with the next, and the
    library's release must not pull a device out from under the other one. getOpenCount may be
    called from any thread.

    An open may be told which meter to follow (MeterMatch): it then opens only the device that
    MeterMatch chooses for that meter's location and serial number (MeterLocation), and none when
    there is no such device. Told nothing, it opens the first device with the ids, as it always has.
    Either way, once open it knows the location and serial number of what it opened.

    While it holds a device open it also holds that device's MeterLock, so that no other program
    (nor another HidDevice of this process) drives the same meter meanwhile: open fails, having sent
    nothing, when another holds it.

    The static list and isListed let a program see which devices are there without a worker:
    they may be called from any thread, are serialised with open and close, and like close they
    release the library afterwards when no HidDevice holds a device open.
*/
class HidDevice final
{
public:
    HidDevice() = default;
    ~HidDevice() = default;

    /** Opens the enumerated device with these ids that MeterMatch chooses for the meter to follow
        (with nothing to follow: the first one), switched to non-blocking reads, and takes its
        MeterLock. False (and nothing held) when none is chosen (getLastMatch says why), the chosen
        one has no path, it cannot be opened, another program holds its lock, or (when following) the
        device node no longer leads to the followed location once it is open. Must only be called
        while closed.
    */
    bool open (std::uint16_t vendorId, std::uint16_t productId, const MeterMatch::Meter& toFollow = {});

    /** Closes the device if one is open and gives its lock back, then releases the library unless another HidDevice of
        the process still has a device open. Always true.
    */
    bool close();

    /** One non-blocking read of at most WireFormat::readSize bytes into buffer, which must hold
        that many: the count stored, 0 when no input report is waiting, -1 on error (also when no
        device is open).
    */
    int read (std::uint8_t* buffer);

    /** Writes one output report (first byte: the report id, 0x00 for this device). The count
        written, or -1 on error (also when no device is open).
    */
    int write (const std::uint8_t* bytes, int count);

    bool isOpen() const noexcept { return handle != nullptr; }

    /** While open: the location and serial number of the device opened (either may be empty when
        it cannot be read). Empty when closed. */
    MeterMatch::Meter getOpenedMeter() const { return openedMeter; }

    /** What the last open found in the device list for the meter it was told to follow: chosen
        when it opened a device or chose one that could not be opened, noneAtLocation also when the
        node no longer led to the followed location once open; noneListed before any open. */
    MeterMatch::Outcome getLastMatch() const noexcept { return lastMatch; }

    /** Number of HidDevice objects in this process that hold a device open right now. */
    static int getOpenCount() noexcept;

    /** Whether this process may open a listed device. */
    enum class Access
    {
        openable,
        permissionDenied, ///< refused for lack of rights (on Linux: no udev rule for the user)
        busy,             ///< openable, but another program holds its lock (it is updating the meter)
        failed            ///< refused for another reason
    };

    /** One device as the HID library lists it. Its texts come from the device, the system and
        other processes: they are made safe to print (ExternalText) before they are kept here.
    */
    struct Listing
    {
        int productId = 0;
        juce::String path;     ///< the device's path, to be shown (devices are opened by their ids)
        juce::String product;  ///< the device's product string
        juce::String location; ///< MeterLocation's key (empty: unknown), in the form open compares
        juce::String serial;   ///< the serial number (empty: none), in the form open compares
        Access access = Access::failed;
        juce::String error;      ///< the library's text for a refused open; empty when openable
        juce::String holder;     ///< busy: what holds the lock (MeterLock::findHolder)
        int holderProcessId = 0; ///< busy: the process that holds it, where it can be named; else 0
    };

    /** How list learns whether another program holds a device's lock. */
    enum class LockCheck
    {
        lookOnly,    ///< from what the system shows; the lock is never taken, so a holder that the
                     ///< system does not show (no /proc/locks) is not seen
        tryIfHidden, ///< where the system does not show its locks, the lock is taken for a moment
                     ///< (MeterLock::findHolderOrTry): for an update, which takes it next anyway
    };

    /** Every listed device with the vendor id and product id (0: any product of the vendor), in
        the library's order. Each one is opened and closed again at once to learn its Access, and its
        lock is looked at as the check says; nothing is read from it or written to it.
    */
    static std::vector<Listing>
        list (std::uint16_t vendorId, std::uint16_t productId, LockCheck check = LockCheck::lookOnly);

    /** True when the library lists a device with these ids. Opens nothing. */
    static bool isListed (std::uint16_t vendorId, std::uint16_t productId);

private:
    hid_device_* handle = nullptr;
    MeterLock meterLock;
    MeterMatch::Meter openedMeter;
    MeterMatch::Outcome lastMatch = MeterMatch::Outcome::noneListed;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HidDevice)
};
