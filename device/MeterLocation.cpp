#include "MeterLocation.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#if JUCE_WINDOWS
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// The property keys are defined in this file only when INITGUID comes before devpkey.h.
#include <initguid.h>

#include <cfgmgr32.h>
#include <devpkey.h>
#include <setupapi.h>
#endif

namespace
{
    namespace fs = std::filesystem;

    constexpr const char* nodePrefix = "dev/hidraw";

    // More levels than any USB tree has between a hidraw node and its USB device (hidraw, the HID
    // device, the interface, the device), so that a tree with a loop in it cannot hold the walk.
    constexpr int deepestWalk = 32;

    std::optional<juce::String> readTrimmed (const fs::path& file)
    {
        std::error_code error;

        if (!fs::is_regular_file (file, error))
            return std::nullopt;

        std::ifstream stream (file, std::ios::binary);

        if (!stream)
            return std::nullopt;

        // busnum and devpath hold a short line each.
        char text[64]{};
        stream.read (text, sizeof (text));
        return juce::String::fromUTF8 (text, static_cast<int> (stream.gcount())).trim();
    }

    // The kernel's USB devices and their interfaces both belong to the usb bus; only a device holds
    // busnum and devpath.
    bool isUsbDevice (const fs::path& directory)
    {
        std::error_code error;
        const auto subsystem = fs::canonical (directory / "subsystem", error);

        if (error || subsystem.filename() != "usb" || subsystem.parent_path().filename() != "bus")
            return false;

        return fs::is_regular_file (directory / "busnum", error) && fs::is_regular_file (directory / "devpath", error);
    }

    bool isInside (const fs::path& directory, const fs::path& root)
    {
        const auto relative = directory.lexically_relative (root);
        return !relative.empty() && *relative.begin() != "..";
    }

#if JUCE_WINDOWS
    juce::String locationOfUsbParent (DEVINST hidDevice)
    {
        auto current = hidDevice;

        for (int level = 0; level < deepestWalk; ++level)
        {
            DEVINST parent = 0;

            if (CM_Get_Parent (&parent, current, 0) != CR_SUCCESS)
                return {};

            current = parent;
            WCHAR instanceId[MAX_DEVICE_ID_LEN]{};

            if (CM_Get_Device_IDW (current, instanceId, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
                return {};

            // Above the HID device: on a composite device one of its interfaces (USB\...&MI_nn), whose
            // location paths end in the interface; then the USB device itself, whose paths stay the
            // same whichever identity the meter comes back with.
            const juce::String id (instanceId);

            if (!id.startsWithIgnoreCase ("USB\\") || id.containsIgnoreCase ("&MI_"))
                continue;

            DEVPROPTYPE type = 0;
            ULONG size = 0;

            if (CM_Get_DevNode_PropertyW (current, &DEVPKEY_Device_LocationPaths, &type, nullptr, &size, 0) !=
                    CR_BUFFER_SMALL ||
                size == 0)
                return {};

            std::vector<BYTE> buffer (size);

            if (CM_Get_DevNode_PropertyW (current, &DEVPKEY_Device_LocationPaths, &type, buffer.data(), &size, 0) !=
                    CR_SUCCESS ||
                type != DEVPROP_TYPE_STRING_LIST)
                return {};

            std::u16string paths (size / sizeof (char16_t), u'\0');
            std::memcpy (paths.data(), buffer.data(), paths.size() * sizeof (char16_t));
            return MeterLocation::fromLocationPaths (paths.data(), paths.size());
        }

        return {};
    }

    juce::String locationOnWindows (const juce::String& hidPath)
    {
        const auto devices = SetupDiCreateDeviceInfoList (nullptr, nullptr);

        if (devices == INVALID_HANDLE_VALUE)
            return {};

        juce::String key;
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof (interfaceData);

        if (SetupDiOpenDeviceInterfaceW (devices, hidPath.toWideCharPointer(), 0, &interfaceData))
        {
            // The detail is asked for twice, as SetupAPI wants: its size, then the detail with the
            // device it belongs to.
            DWORD required = 0;
            SetupDiGetDeviceInterfaceDetailW (devices, &interfaceData, nullptr, 0, &required, nullptr);

            if (required >= sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            {
                std::vector<BYTE> detailBuffer (required);
                auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*> (detailBuffer.data());
                detail->cbSize = sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_W);
                SP_DEVINFO_DATA deviceData{};
                deviceData.cbSize = sizeof (deviceData);

                if (SetupDiGetDeviceInterfaceDetailW (devices, &interfaceData, detail, required, nullptr, &deviceData))
                    key = locationOfUsbParent (deviceData.DevInst);
            }
        }

        SetupDiDestroyDeviceInfoList (devices);
        return key;
    }
#endif
} // namespace

juce::String MeterLocation::forPath (const juce::String& hidPath)
{
#if JUCE_LINUX
    return fromSysfs (hidPath);
#elif JUCE_WINDOWS
    return locationOnWindows (hidPath);
#else
    juce::ignoreUnused (hidPath);
    return {};
#endif
}

juce::String MeterLocation::fromSysfs (const juce::String& hidPath)
{
    const auto at = hidPath.lastIndexOf (nodePrefix);

    if (at <= 0)
        return {};

    const auto root = hidPath.substring (0, at);
    const auto number = hidPath.substring (at + static_cast<int> (std::strlen (nodePrefix)));

    if (!root.endsWithChar ('/') || number.isEmpty() || !number.containsOnly ("0123456789"))
        return {};

    std::error_code error;
    const auto sysfs = fs::canonical (fs::u8path ((root + "sys").toStdString()), error);

    if (error)
        return {};

    auto directory = fs::canonical (sysfs / "class" / "hidraw" / ("hidraw" + number).toStdString() / "device", error);

    if (error)
        return {};

    // Nothing above the sysfs tree is looked at.
    for (int level = 0; level < deepestWalk && isInside (directory, sysfs) && directory != sysfs; ++level)
    {
        if (isUsbDevice (directory))
        {
            const auto bus = readTrimmed (directory / "busnum");
            const auto devicePath = readTrimmed (directory / "devpath");

            if (!bus || !devicePath || bus->isEmpty() || devicePath->isEmpty())
                return {};

            return *bus + "-" + *devicePath;
        }

        directory = directory.parent_path();
    }

    return {};
}

juce::String MeterLocation::fromLocationPaths (const char16_t* multiString, std::size_t length)
{
    if (multiString == nullptr)
        return {};

    const std::u16string_view all (multiString, length);
    std::size_t start = 0;

    // An empty path ends the list.
    while (start < all.size() && all[start] != u'\0')
    {
        const auto end = std::min (all.find (u'\0', start), all.size());
        const auto path = all.substr (start, end - start);

        if (path.find (u"USB(") != std::u16string_view::npos)
        {
            std::vector<juce::CharPointer_UTF16::CharType> characters;

            for (const auto character : path)
                characters.push_back (static_cast<juce::CharPointer_UTF16::CharType> (character));

            characters.push_back (0);
            return juce::String (juce::CharPointer_UTF16 (characters.data()));
        }

        start = end + 1;
    }

    return {};
}
