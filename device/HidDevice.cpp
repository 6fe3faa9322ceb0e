#include "HidDevice.h"

#include "ExternalText.h"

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

bool HidDevice::open (std::uint16_t vendorId, std::uint16_t productId)
{
    jassert (handle == nullptr);

    const std::lock_guard<std::mutex> lock (libraryMutex());

    hid_device* opened = nullptr;
    hid_device_info* const list = hid_enumerate (vendorId, productId);

    for (auto* entry = list; entry != nullptr; entry = entry->next)
    {
        if (entry->vendor_id == vendorId && entry->product_id == productId)
        {
            // Only the first match counts, even when it has no path and a later one would open.
            // The device is opened before its lock is taken, so that only a user who may use the
            // meter ever holds the lock; nothing is sent to it before the lock is ours.
            if (entry->path != nullptr)
            {
                opened = hid_open_path (entry->path);

                if (opened != nullptr &&
                    meterLock.acquire (juce::String::fromUTF8 (entry->path)) == MeterLock::Result::busy)
                {
                    hid_close (opened);
                    opened = nullptr;
                }
            }

            break;
        }
    }

    hid_free_enumeration (list);

    if (opened == nullptr)
        return false;

    handle = opened;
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
        const auto path = juce::String::fromUTF8 (entry->path != nullptr ? entry->path : "");
        listing.path = ExternalText::clean (path);
        listing.product = entry->product_string != nullptr ? ExternalText::clean (juce::String (entry->product_string))
                                                           : juce::String();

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
