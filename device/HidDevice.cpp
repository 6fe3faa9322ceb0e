#include "HidDevice.h"

#include <hidapi/hidapi.h>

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
            if (entry->path != nullptr)
                opened = hid_open_path (entry->path);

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

    if (openDevices.load() == 0)
        hid_exit();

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
