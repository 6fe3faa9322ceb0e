#include "HidDevice.h"

#include "ExternalText.h"
#include "MeterLocation.h"

#include <hidapi/hidapi.h>

#include <cerrno>
#include <mutex>

namespace
{
    // Opening, closing and releasing the library are serialised process-wide, so that one worker's
    // hid_exit can never run between another worker's enumeration and its open, and so that the
    // count below always matches the handles really held.
    std::mutex& libraryMutex()
    {
        static std::mutex mutex;
        return mutex;
    }

    std::atomic<int> openDevices{ 0 };

    // With the library mutex held: the same release as close, for calls that opened nothing.
    void releaseLibraryIfUnused()
    {
        if (openDevices.load() == 0)
            hid_exit();
    }

    juce::String pathOf (const hid_device_info& entry)
    {
        return entry.path != nullptr ? juce::String::fromUTF8 (entry.path) : juce::String();
    }

    // The location and the serial number come from outside the program and are shown as they are
    // listed: both are made safe to print once, here, and an open compares them in the same form as
    // a listing shows them, so that a meter named from a listing is found by it.
    juce::String serialOf (const hid_device_info& entry)
    {
        return entry.serial_number != nullptr ? ExternalText::clean (juce::String (entry.serial_number))
                                              : juce::String();
    }

    juce::String locationOf (const juce::String& path)
    {
        return path.isNotEmpty() ? ExternalText::clean (MeterLocation::forPath (path)) : juce::String();
    }

    HidDevice::Access accessAfterFailedOpen (int openErrno)
    {
#if JUCE_WINDOWS
        // hidapi's Windows back end reports through GetLastError, not errno, and Windows lets
        // every user open a HID device of this kind.
        juce::ignoreUnused (openErrno);
        return HidDevice::Access::failed;
#else
        // hidapi's hidraw back end returns with errno still as open(2) left it.
        return openErrno == EACCES || openErrno == EPERM ? HidDevice::Access::permissionDenied
                                                         : HidDevice::Access::failed;
#endif
    }
} // namespace

bool HidDevice::open (std::uint16_t vendorId, std::uint16_t productId, const MeterMatch::Meter& toFollow)
{
    jassert (handle == nullptr);

    const std::lock_guard<std::mutex> lock (libraryMutex());

    const bool following = toFollow.location.isNotEmpty();
    std::vector<MeterMatch::Entry> entries;
    hid_device_info* const list = hid_enumerate (vendorId, productId);

    for (auto* entry = list; entry != nullptr; entry = entry->next)
    {
        if (entry->vendor_id != vendorId)
            continue;

        MeterMatch::Entry listed;
        listed.productId = entry->product_id;
        listed.path = pathOf (*entry);
        listed.serial = serialOf (*entry);

        // Locations are read only where they decide something.
        if (following && entry->product_id == productId)
            listed.location = locationOf (listed.path);

        entries.push_back (std::move (listed));
    }

    hid_free_enumeration (list);

    // Only the chosen entry counts, even when it has no path and a later one would open.
    const auto match = MeterMatch::choose (entries, productId, toFollow);
    lastMatch = match.outcome;

    if (match.outcome != MeterMatch::Outcome::chosen || entries[match.index].path.isEmpty())
        return false;

    const auto& chosen = entries[match.index];

    // The device is opened before its lock is taken, so that only a user who may use the meter
    // ever holds the lock; nothing is sent to it before the lock is ours.
    hid_device* const opened = hid_open_path (chosen.path.toRawUTF8());

    if (opened == nullptr)
        return false;

    if (meterLock.acquire (chosen.path) == MeterLock::Result::busy)
    {
        hid_close (opened);
        return false;
    }

    // A device node is only a name: the meter listed under it may have left, and another taken the
    // same number, between the listing and the open. Read once more, the location is that of the
    // device now held.
    const auto openedLocation = locationOf (chosen.path);

    if (following && openedLocation != toFollow.location)
    {
        hid_close (opened);
        meterLock.release();
        lastMatch = MeterMatch::Outcome::noneAtLocation;
        return false;
    }

    handle = opened;
    openedMeter = { openedLocation, chosen.serial };
    ++openDevices;
    hid_set_nonblocking (handle, 1);
    return true;
}

bool HidDevice::close()
{
    const std::lock_guard<std::mutex> lock (libraryMutex());

    if (handle != nullptr)
    {
        hid_close (handle);
        handle = nullptr;
        openedMeter = {};
        --openDevices;
    }

    meterLock.release();

    releaseLibraryIfUnused();
    return true;
}

int HidDevice::read (std::uint8_t* buffer)
{
    if (handle == nullptr)
        return -1;

    return hid_read (handle, buffer, static_cast<size_t> (WireFormat::readSize));
}

int HidDevice::write (const std::uint8_t* bytes, int count)
{
    if (handle == nullptr || count < 0)
        return -1;

    return hid_write (handle, bytes, static_cast<size_t> (count));
}

int HidDevice::getOpenCount() noexcept
{
    return openDevices.load();
}

std::vector<HidDevice::Listing> HidDevice::list (std::uint16_t vendorId, std::uint16_t productId, LockCheck check)
{
    const std::lock_guard<std::mutex> lock (libraryMutex());

    std::vector<Listing> listings;
    hid_device_info* const devices = hid_enumerate (vendorId, productId);

    for (auto* entry = devices; entry != nullptr; entry = entry->next)
    {
        if (entry->vendor_id != vendorId || (productId != 0 && entry->product_id != productId))
            continue;

        Listing listing;
        listing.productId = entry->product_id;
        const auto path = pathOf (*entry);
        listing.path = ExternalText::clean (path);
        listing.product = entry->product_string != nullptr ? ExternalText::clean (juce::String (entry->product_string))
                                                           : juce::String();
        listing.location = locationOf (path);
        listing.serial = serialOf (*entry);

        if (entry->path != nullptr)
        {
            errno = 0;
            hid_device* const probe = hid_open_path (entry->path);
            const auto openErrno = errno;

            if (probe != nullptr)
            {
                hid_close (probe);

                // The lock is looked up by the device's own path, not by the text shown.
                const auto holder =
                    check == LockCheck::tryIfHidden ? MeterLock::findHolderOrTry (path) : MeterLock::findHolder (path);
                const bool held = holder.state == MeterLock::Holder::State::held;
                listing.access = held ? Access::busy : Access::openable;
                listing.holder = held ? holder.name : juce::String();
                listing.holderProcessId = held ? holder.processId : 0;
            }
            else
            {
                listing.access = accessAfterFailedOpen (openErrno);
                const wchar_t* const text = hid_error (nullptr);
                listing.error = text != nullptr ? ExternalText::clean (juce::String (text)) : juce::String();
            }
        }

        listings.push_back (std::move (listing));
    }

    hid_free_enumeration (devices);
    releaseLibraryIfUnused();
    return listings;
}

bool HidDevice::isListed (std::uint16_t vendorId, std::uint16_t productId)
{
    const std::lock_guard<std::mutex> lock (libraryMutex());

    hid_device_info* const devices = hid_enumerate (vendorId, productId);
    bool found = false;

    for (auto* entry = devices; entry != nullptr && !found; entry = entry->next)
        found = entry->vendor_id == vendorId && entry->product_id == productId;

    hid_free_enumeration (devices);
    releaseLibraryIfUnused();
    return found;
}
