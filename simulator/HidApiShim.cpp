// The hidapi C interface, answered by the simulated device: the process's own, or on Linux a meter
// process's (option meter). Every function of hidapi.h is defined here; those the device cannot
// support fail the way hidapi reports failures.

#pragma GCC visibility push(default)
#include "HidSimulatorControl.h"
#include <hidapi.h>
#pragma GCC visibility pop

#include "SimulatedBench.h"
#ifndef _WIN32
#include "MeterClient.h"
#endif

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

using znsim::HidBackend;
using znsim::SimulatedBench;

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

    /** True when the process uses a meter process's device rather than modelling its own. */
    bool onMeter()
    {
#ifdef _WIN32
        return false;
#else
        return znsim::MeterClient::instance().isActive();
#endif
    }

    /** What the process's calls go to now. */
    HidBackend& backend()
    {
#ifndef _WIN32
        if (onMeter())
            return znsim::MeterClient::instance();
#endif
        return SimulatedBench::instance();
    }

    /** What a handle's calls go to: what opened it. */
    HidBackend& backendOf (hid_device* dev)
    {
#ifndef _WIN32
        if (dev != nullptr && dev->remoteId != 0)
            return znsim::MeterClient::instance();
#else
        (void) dev;
#endif
        return SimulatedBench::instance();
    }

    __attribute__ ((destructor)) void writeSummaryAtExit()
    {
        // A meter process keeps its device, and writes its summary and state when it ends.
        if (onMeter())
            return;
        // The state first: settling it lets the device take and answer what was written last.
        SimulatedBench::instance().saveState();
        SimulatedBench::instance().writeConfiguredSummary();
    }

    int copyString (hid_device* dev, const std::wstring hid_device_::*field, wchar_t* string, size_t maxlen)
    {
        if (dev == nullptr || string == nullptr || maxlen == 0 || !backendOf (dev).isAlive (dev))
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
        backend().exitCalled();
        return 0;
    }

    struct hid_device_info* hid_enumerate (unsigned short vendor_id, unsigned short product_id)
    {
        return backend().enumerate (vendor_id, product_id);
    }

    void hid_free_enumeration (struct hid_device_info* devs)
    {
        SimulatedBench::freeEnumeration (devs);
    }

    hid_device* hid_open (unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number)
    {
        return backend().open (vendor_id, product_id, serial_number);
    }

    hid_device* hid_open_path (const char* path)
    {
        return backend().openPath (path);
    }

    int hid_write (hid_device* dev, const unsigned char* data, size_t length)
    {
        return backendOf (dev).write (dev, data, length);
    }

    int hid_read_timeout (hid_device* dev, unsigned char* data, size_t length, int milliseconds)
    {
        return backendOf (dev).read (dev, data, length, milliseconds);
    }

    int hid_read (hid_device* dev, unsigned char* data, size_t length)
    {
        auto& device = backendOf (dev);
        return device.read (dev, data, length, device.isNonBlocking (dev) ? 0 : -1);
    }

    int hid_set_nonblocking (hid_device* dev, int nonblock)
    {
        return backendOf (dev).setNonBlocking (dev, nonblock);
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
        backendOf (dev).close (dev);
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
        if (dev == nullptr || !backendOf (dev).isAlive (dev))
            return nullptr;
        return &dev->info;
    }

    int hid_get_indexed_string (hid_device* dev, int, wchar_t*, size_t)
    {
        return unsupported (dev);
    }

    const wchar_t* hid_error (hid_device* dev)
    {
        const wchar_t* error = dev != nullptr ? dev->lastError.load() : backend().globalError();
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
        auto chosen = options == nullptr ? znsim::SimulatorOptions::fromEnvironment()
                                         : znsim::SimulatorOptions::fromText (options);
#ifndef _WIN32
        // With a meter the process models nothing: its own device is replaced by none at all, so
        // that handles on it die as at any reset. The meter process's device is never reset from here.
        znsim::MeterClient::instance().useMeter (chosen.meterDir);
        if (!chosen.meterDir.empty())
        {
            chosen = {};
            chosen.faults = static_cast<uint32_t> (znsim::Fault::absent);
        }
#endif
        SimulatedBench::instance().reset (chosen);
    }

    int zn_sim_write_summary (const char* path)
    {
        if (path == nullptr || *path == '\0')
            return -1;
        if (!onMeter())
            return SimulatedBench::instance().writeSummary (path) ? 0 : -1;
        std::string text;
        return backend().summary (text) && znsim::SummaryRecorder::writeFile (path, text) ? 0 : -1;
    }

    int zn_sim_save_state (void)
    {
        // The meter process writes its state file itself, when it ends.
        if (onMeter())
            return -1;
        return SimulatedBench::instance().saveState() ? 0 : -1;
    }

    size_t zn_sim_summary (char* buffer, size_t size)
    {
        std::string text;
        backend().summary (text);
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
