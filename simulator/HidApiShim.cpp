// The hidapi C interface, answered by the simulated device. Every function of hidapi.h is defined
// here; those the device cannot support fail the way hidapi reports failures.

#pragma GCC visibility push(default)
#include "HidSimulatorControl.h"
#include <hidapi.h>
#pragma GCC visibility pop

#include "SimulatedDevice.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

using znsim::SimulatedDevice;

namespace
{
#ifndef _WIN32
    // A preloaded copy acts only in the program itself: children (such as the framework's gsettings
    // call) must not load it and write summaries of their own. Other preloaded libraries stay.
    // (On Windows the library is not preloaded but found as hidapi's DLL beside the program.)
    __attribute__ ((constructor)) void dropPreloadForChildren()
    {
        const char* preload = getenv ("LD_PRELOAD");
        if (preload == nullptr)
            return;

        std::string kept;
        const std::string list (preload);
        size_t start = 0;
        while (start <= list.size())
        {
            auto end = list.find_first_of (": ", start);
            if (end == std::string::npos)
                end = list.size();
            const auto entry = list.substr (start, end - start);
            start = end + 1;
            if (entry.empty() || entry.find ("libzn-hidsim") != std::string::npos)
                continue;
            kept += (kept.empty() ? "" : ":") + entry;
        }

        if (kept.empty())
            unsetenv ("LD_PRELOAD");
        else
            setenv ("LD_PRELOAD", kept.c_str(), 1);
    }
#endif

    __attribute__ ((destructor)) void writeSummaryAtExit()
    {
        // The state first: settling it lets the device take and answer what was written last.
        SimulatedDevice::instance().saveState();
        SimulatedDevice::instance().writeConfiguredSummary();
    }

    int copyString (hid_device* dev, const std::wstring hid_device_::*field, wchar_t* string, size_t maxlen)
    {
        if (dev == nullptr || string == nullptr || maxlen == 0 || !SimulatedDevice::instance().isAlive (dev))
            return -1;
        const auto& text = dev->*field;
        const auto count = std::min (text.size(), maxlen - 1);
        std::wmemcpy (string, text.c_str(), count);
        string[count] = L'\0';
        return 0;
    }

    int unsupported (hid_device* dev)
    {
        if (dev != nullptr)
            dev->lastError = L"zn-hidsim: not supported by the simulated device";
        return -1;
    }
} // namespace

extern "C"
{
    int hid_init (void)
    {
        return 0;
    }

    int hid_exit (void)
    {
        SimulatedDevice::instance().writeConfiguredSummary();
        return 0;
    }

    struct hid_device_info* hid_enumerate (unsigned short vendor_id, unsigned short product_id)
    {
        return SimulatedDevice::instance().enumerate (vendor_id, product_id);
    }

    void hid_free_enumeration (struct hid_device_info* devs)
    {
        SimulatedDevice::freeEnumeration (devs);
    }

    hid_device* hid_open (unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number)
    {
        return SimulatedDevice::instance().open (vendor_id, product_id, serial_number);
    }

    hid_device* hid_open_path (const char* path)
    {
        return SimulatedDevice::instance().openPath (path);
    }

    int hid_write (hid_device* dev, const unsigned char* data, size_t length)
    {
        return SimulatedDevice::instance().write (dev, data, length);
    }

    int hid_read_timeout (hid_device* dev, unsigned char* data, size_t length, int milliseconds)
    {
        return SimulatedDevice::instance().read (dev, data, length, milliseconds);
    }

    int hid_read (hid_device* dev, unsigned char* data, size_t length)
    {
        auto& device = SimulatedDevice::instance();
        return device.read (dev, data, length, device.isNonBlocking (dev) ? 0 : -1);
    }

    int hid_set_nonblocking (hid_device* dev, int nonblock)
    {
        return SimulatedDevice::instance().setNonBlocking (dev, nonblock);
    }

    int hid_send_feature_report (hid_device* dev, const unsigned char*, size_t)
    {
        return unsupported (dev);
    }

    int hid_get_feature_report (hid_device* dev, unsigned char*, size_t)
    {
        return unsupported (dev);
    }

    int hid_get_input_report (hid_device* dev, unsigned char*, size_t)
    {
        return unsupported (dev);
    }

    void hid_close (hid_device* dev)
    {
        SimulatedDevice::instance().close (dev);
    }

    int hid_get_manufacturer_string (hid_device* dev, wchar_t* string, size_t maxlen)
    {
        return copyString (dev, &hid_device_::manufacturer, string, maxlen);
    }

    int hid_get_product_string (hid_device* dev, wchar_t* string, size_t maxlen)
    {
        return copyString (dev, &hid_device_::product, string, maxlen);
    }

    int hid_get_serial_number_string (hid_device* dev, wchar_t* string, size_t maxlen)
    {
        return copyString (dev, &hid_device_::serial, string, maxlen);
    }

    struct hid_device_info* hid_get_device_info (hid_device* dev)
    {
        if (dev == nullptr || !SimulatedDevice::instance().isAlive (dev))
            return nullptr;
        return &dev->info;
    }

    int hid_get_indexed_string (hid_device* dev, int, wchar_t*, size_t)
    {
        return unsupported (dev);
    }

    const wchar_t* hid_error (hid_device* dev)
    {
        const wchar_t* error = dev != nullptr ? dev->lastError.load() : SimulatedDevice::lastGlobalError();
        return error != nullptr ? error : L"Success";
    }

    const struct hid_api_version* hid_version (void)
    {
        static const hid_api_version version{ HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH };
        return &version;
    }

    const char* hid_version_str (void)
    {
        return HID_API_VERSION_STR;
    }

    //==============================================================================
    void zn_sim_reset (const char* options)
    {
        SimulatedDevice::instance().reset (options);
    }

    int zn_sim_write_summary (const char* path)
    {
        if (path == nullptr || *path == '\0')
            return -1;
        return SimulatedDevice::instance().writeSummary (path) ? 0 : -1;
    }

    int zn_sim_save_state (void)
    {
        return SimulatedDevice::instance().saveState() ? 0 : -1;
    }

    size_t zn_sim_summary (char* buffer, size_t size)
    {
        const auto text = SimulatedDevice::instance().summary();
        if (buffer != nullptr && size > 0)
        {
            const auto count = std::min (text.size(), size - 1);
            std::memcpy (buffer, text.data(), count);
            buffer[count] = '\0';
        }
        return text.size();
    }

    void zn_sim_image_digest (const char* hexText, size_t length, char out[17])
    {
        znsim::FlashMemory image;
        znsim::RecordProgrammer programmer (image, znsim::RecordProgrammer::Checks::imageOnly);

        // Each line that starts with ':' is a record; its hexadecimal pairs are the record's bytes.
        size_t position = 0;
        while (hexText != nullptr && position < length)
        {
            size_t end = position;
            while (end < length && hexText[end] != '\n' && hexText[end] != '\r')
                ++end;
            if (end > position && hexText[position] == ':')
            {
                std::string bytes;
                for (size_t at = position + 1; at + 1 < end; at += 2)
                {
                    const char pair[3] = { hexText[at], hexText[at + 1], '\0' };
                    char* parsedEnd = nullptr;
                    const auto value = std::strtoul (pair, &parsedEnd, 16);
                    if (parsedEnd != pair + 2)
                        break;
                    bytes += static_cast<char> (value);
                }
                programmer.program (reinterpret_cast<const uint8_t*> (bytes.data()), bytes.size());
            }
            position = end + 1;
        }

        std::snprintf (out, 17, "%016llx", static_cast<unsigned long long> (image.digest()));
    }
}
