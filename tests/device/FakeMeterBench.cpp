/*
 * Stands in for the HID library by defining its functions over an in-memory list of fake meters,
 * backed by a directory tree shaped like /dev and /sys. Plugging creates the files and a device
 * record, while unplugging deletes the files and only marks the record absent. The C functions
 * take no bench argument, so they reach the live bench through one process-wide pointer that the
 * constructor sets and the destructor clears. Enumeration, opens, reads and writes are answered
 * from the same records, and successful opens and writes are logged for the test to inspect.
 */
#include "FakeMeterBench.h"

#include "DeviceIdentity.h"
#include "WireFormat.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace fs = std::filesystem;

// The library's header leaves this type opaque, so the bench defines it. It holds an id rather
// than a pointer because the device vector may reallocate while a handle is open.
struct hid_device_
{
    int deviceId = 0;
};

struct FakeMeterBench::State
{
    struct Device
    {
        int id = 0;
        juce::String location; // empty: plugged without a place
        int productId = 0;
        juce::String serial;
        int number = -1; // hidraw<N>; -1 without a place
        fs::path usbDirectory;
        fs::path hidrawDirectory;
        std::string sortKey;
        std::string path;
        // Cleared on unplug instead of erasing the record, so a handle to the old device keeps
        // failing even when another meter takes over its path.
        bool present = true;
    };

    fs::path root;
    mutable std::mutex mutex;
    std::vector<Device> devices;
    std::vector<Write> recordedWrites;
    juce::StringArray recordedOpens;
    std::function<void()> openAction;
    // Ids only count up, so a replugged meter gets a new one and old handles never match it.
    int nextId = 1;
    int hidCounter = 1;
    int unplacedCounter = 0;

    // Call with the lock held, and use the pointer only while it is held: a later plug may move
    // the vector's elements.
    Device* find (int id)
    {
        for (auto& device : devices)
            if (device.id == id && device.present)
                return &device;

        return nullptr;
    }

    // With the lock held.
    void remove (const juce::String& locationOrPath)
    {
        // Matches either the location or the node path. Unplaced devices have an empty location,
        // so an empty argument would match those still present.
        for (auto& device : devices)
        {
            if (!device.present || (device.location != locationOrPath && juce::String (device.path) != locationOrPath))
                continue;

            device.present = false;
            std::error_code error;
            fs::remove (device.path, error);

            // The class link has to go because the number becomes free again, and creating a link
            // that already exists would throw on the next plug. Only the device's own USB
            // directory is deleted; the hubs above it stay for their other ports.
            if (device.number >= 0)
            {
                fs::remove (root / "sys" / "class" / "hidraw" / ("hidraw" + std::to_string (device.number)), error);
                fs::remove_all (device.usbDirectory, error);
            }
        }
    }

    // Call with the lock held. Numbers of unplugged devices are reused: with 0 and 2 present the
    // result is 1, and with none present it is 0.
    int lowestFreeNumber() const
    {
        std::set<int> taken;

        for (const auto& device : devices)
            if (device.present && device.number >= 0)
                taken.insert (device.number);

        int number = 0;

        while (taken.count (number) != 0)
            ++number;

        return number;
    }
};

namespace
{
    // Guards the pointer below and also keeps the bench alive during a HID call, since the
    // destructor must take this mutex before it can clear the pointer.
    std::mutex currentMutex;
    FakeMeterBench::State* current = nullptr;

    void writeFile (const fs::path& file, const juce::String& text)
    {
        std::ofstream stream (file, std::ios::binary | std::ios::trunc);
        stream << text.toStdString();
    }

    // For example, sys/class/hidraw/hidraw0 gets a target beginning with ../../devices, worked out
    // from the paths alone. Throws if the link already exists.
    void linkTo (const fs::path& link, const fs::path& target)
    {
        // Relative, as the kernel's links are.
        fs::create_directory_symlink (target.lexically_relative (link.parent_path()), link);
    }

    void makeUsbDirectory (const fs::path& directory, const fs::path& usbBus, int bus, const juce::String& devpath)
    {
        // Meters behind the same hub share its directories: 1-4.1 and 1-4.2 both pass through usb1
        // and 1-4. The second plug must leave here, or linking the subsystem again would throw.
        if (fs::exists (directory))
            return;

        fs::create_directories (directory);
        writeFile (directory / "busnum", juce::String (bus) + "\n");
        writeFile (directory / "devpath", devpath + "\n");
        linkTo (directory / "subsystem", usbBus);
    }

    std::wstring wide (const juce::String& text)
    {
        return text.toWideCharPointer();
    }

    // The caller owns the result and releases it with std::free, as hid_free_enumeration does. The
    // extra zeroed element from calloc is the terminator.
    wchar_t* copyWide (const juce::String& text)
    {
        const auto value = wide (text);
        auto* copy = static_cast<wchar_t*> (std::calloc (value.size() + 1, sizeof (wchar_t)));
        std::copy (value.begin(), value.end(), copy);
        return copy;
    }
} // namespace

FakeMeterBench::FakeMeterBench()
    : state (std::make_unique<State>())
{
    auto pattern = (fs::temp_directory_path() / "zn-bench-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so the pattern holds the real directory
    // name afterwards.
    const auto* made = mkdtemp (pattern.data());
    jassert (made != nullptr);
    juce::ignoreUnused (made);
    state->root = fs::path (pattern);

    for (const auto* directory :
         { "dev", "sys/bus/usb", "sys/bus/hid", "sys/class/hidraw", "sys/devices/pci0000:00/0000:00:14.0", "unplaced" })
        fs::create_directories (state->root / directory);

    // Published last, once the tree exists. Only one bench may be alive at a time, because the HID
    // functions see a single pointer.
    const std::lock_guard<std::mutex> lock (currentMutex);
    jassert (current == nullptr);
    current = state.get();
}

FakeMeterBench::~FakeMeterBench()
{
    {
        // Clearing the pointer first waits for a running HID call to finish and makes later ones
        // fail, so none can touch the state while it is being torn down. The inner scope releases
        // the mutex before the files are deleted.
        const std::lock_guard<std::mutex> lock (currentMutex);
        current = nullptr;
    }

    std::error_code error;
    fs::remove_all (state->root, error);
}

juce::String FakeMeterBench::getDirectory() const
{
    return state->root.string();
}

juce::String FakeMeterBench::plug (const juce::String& location, int productId, const juce::String& serial)
{
    const std::lock_guard<std::mutex> lock (state->mutex);

    // A location is a bus, a dash and a dotted chain of ports: "1-4.2" gives bus 1 and chain
    // "4.2".
    const auto bus = location.upToFirstOccurrenceOf ("-", false, false).getIntValue();
    const auto chain = location.fromFirstOccurrenceOf ("-", false, false);
    const auto sys = state->root / "sys";
    const auto usbBus = sys / "bus" / "usb";

    // The root hub, then each hub on the way, then the device itself.
    auto directory = sys / "devices" / "pci0000:00" / "0000:00:14.0" / ("usb" + juce::String (bus)).toStdString();
    makeUsbDirectory (directory, usbBus, bus, "0");

    const auto ports = juce::StringArray::fromTokens (chain, ".", "");
    juce::String devpath;

    // Each pass goes one level deeper. For "1-4.2" the devpath is first "4" and then "4.2", giving
    // the nested directories usb1/1-4/1-4.2, and the last one is the meter itself.
    for (const auto& port : ports)
    {
        devpath += (devpath.isEmpty() ? "" : ".") + port;
        directory /= (juce::String (bus) + "-" + devpath).toStdString();
        makeUsbDirectory (directory, usbBus, bus, devpath);
    }

    writeFile (directory / "serial", serial + "\n");

    State::Device device;
    device.id = state->nextId++;
    device.location = location;
    device.productId = productId;
    device.serial = serial;
    // Must be picked before the record joins the list, as its own number would otherwise count.
    device.number = state->lowestFreeNumber();
    device.usbDirectory = directory;

    const auto interface = directory / (location + ":1.0").toStdString();
    fs::create_directories (interface);
    linkTo (interface / "subsystem", usbBus);

    // The last part is a hexadecimal counter that is never reset, so a replugged meter gets a new
    // HID directory name even at the same location.
    const auto hid =
        interface / juce::String::formatted ("0003:04D8:%04X.%04X", productId, state->hidCounter++).toStdString();
    fs::create_directories (hid);
    linkTo (hid / "subsystem", sys / "bus" / "hid");

    const auto name = ("hidraw" + juce::String (device.number)).toStdString();
    device.hidrawDirectory = hid / "hidraw" / name;
    fs::create_directories (device.hidrawDirectory);
    linkTo (device.hidrawDirectory / "device", hid);
    linkTo (sys / "class" / "hidraw" / name, device.hidrawDirectory);

    const auto node = state->root / "dev" / name;
    writeFile (node, {});
    // Set explicitly because the mode of a newly created file depends on the process's umask.
    fs::permissions (node, fs::perms (0666));

    device.path = node.string();
    device.sortKey = device.hidrawDirectory.string();
    state->devices.push_back (device);
    return device.path;
}

juce::String FakeMeterBench::plugUnplaced (int productId, const juce::String& serial)
{
    const std::lock_guard<std::mutex> lock (state->mutex);

    State::Device device;
    device.id = state->nextId++;
    device.productId = productId;
    device.serial = serial;

    // No sysfs entries are made here, so the node has nothing that tells its USB place. The
    // default number of -1 makes removal skip the sysfs cleanup.
    const auto node = state->root / "unplaced" / ("meter" + std::to_string (state->unplacedCounter++));
    writeFile (node, {});
    device.path = node.string();
    device.sortKey = "~" + std::to_string (device.id); // after every sysfs path, in the order plugged
    state->devices.push_back (device);
    return device.path;
}

void FakeMeterBench::unplug (const juce::String& locationOrPath)
{
    const std::lock_guard<std::mutex> lock (state->mutex);
    state->remove (locationOrPath);
}

void FakeMeterBench::beforeNextOpen (std::function<void()> action)
{
    const std::lock_guard<std::mutex> lock (state->mutex);
    // Replaces an action that has not run yet. It runs inside hid_open_path with the process-wide
    // mutex held, so it may plug or unplug but must not call a HID function or destroy the bench,
    // which would deadlock.
    state->openAction = std::move (action);
}

std::vector<FakeMeterBench::Write> FakeMeterBench::writes() const
{
    const std::lock_guard<std::mutex> lock (state->mutex);
    return state->recordedWrites;
}

juce::StringArray FakeMeterBench::opens() const
{
    const std::lock_guard<std::mutex> lock (state->mutex);
    return state->recordedOpens;
}

// The HID library's functions, answered from the bench. The bench's lock is taken inside the
// process-wide one, never the other way round.
extern "C"
{
    int hid_init (void)
    {
        return 0;
    }

    int hid_exit (void)
    {
        return 0;
    }

    hid_device_info* hid_enumerate (unsigned short vendorId, unsigned short productId)
    {
        const std::lock_guard<std::mutex> outer (currentMutex);

        if (current == nullptr)
            return nullptr;

        const std::lock_guard<std::mutex> lock (current->mutex);
        std::vector<const FakeMeterBench::State::Device*> listed;

        // A vendor or product id of zero matches everything, as in the real library. The collected
        // pointers stay valid because the lock is held until the list is built.
        for (const auto& device : current->devices)
            if (device.present && (vendorId == 0 || vendorId == DeviceIdentity::vendorId) &&
                (productId == 0 || productId == device.productId))
                listed.push_back (&device);

        // Sorted as text, not by number, so port 1-10 comes before port 1-2.
        std::sort (listed.begin(), listed.end(), [] (const auto* a, const auto* b) { return a->sortKey < b->sortKey; });

        hid_device_info* first = nullptr;
        // Points at the link to fill next, so the first entry needs no special case. Entries are
        // zeroed by calloc, which leaves the last link null.
        hid_device_info** next = &first;

        for (const auto* device : listed)
        {
            auto* entry = static_cast<hid_device_info*> (std::calloc (1, sizeof (hid_device_info)));
            entry->path = strdup (device->path.c_str());
            entry->vendor_id = static_cast<unsigned short> (DeviceIdentity::vendorId);
            entry->product_id = static_cast<unsigned short> (device->productId);
            entry->serial_number = device->serial.isEmpty() ? nullptr : copyWide (device->serial);
            entry->product_string = copyWide ("Needlecast");
            entry->interface_number = 0;
            *next = entry;
            next = &entry->next;
        }

        return first;
    }

    void hid_free_enumeration (hid_device_info* devices)
    {
        while (devices != nullptr)
        {
            auto* following = devices->next;
            std::free (devices->path);
            std::free (devices->serial_number);
            std::free (devices->product_string);
            std::free (devices);
            devices = following;
        }
    }

    hid_device* hid_open_path (const char* path)
    {
        const std::lock_guard<std::mutex> outer (currentMutex);

        if (current == nullptr || path == nullptr)
        {
            errno = ENOENT;
            return nullptr;
        }

        std::function<void()> action;

        {
            const std::lock_guard<std::mutex> lock (current->mutex);
            // Taken out under the lock so that it runs once, then called with the lock released,
            // because plug and unplug take that same lock.
            action = std::exchange (current->openAction, nullptr);
        }

        if (action)
            action();

        // The lookup comes after the action, so a meter unplugged by it fails to open and one
        // plugged by it can be found. Only successful opens are recorded.
        const std::lock_guard<std::mutex> lock (current->mutex);

        for (const auto& device : current->devices)
        {
            if (device.present && device.path == path)
            {
                current->recordedOpens.add (path);
                return new hid_device_{ device.id };
            }
        }

        errno = ENOENT;
        return nullptr;
    }

    void hid_close (hid_device* device)
    {
        delete device;
    }

    int hid_set_nonblocking (hid_device*, int)
    {
        return 0;
    }

    int hid_read (hid_device* handle, unsigned char*, size_t)
    {
        const std::lock_guard<std::mutex> outer (currentMutex);

        if (current == nullptr || handle == nullptr)
            return -1;

        const std::lock_guard<std::mutex> lock (current->mutex);
        // Zero means that no report is waiting, and the bench never delivers one. An unplugged
        // device gives -1, which is how the caller learns that it is gone.
        return current->find (handle->deviceId) != nullptr ? 0 : -1;
    }

    int hid_write (hid_device* handle, const unsigned char* data, size_t length)
    {
        const std::lock_guard<std::mutex> outer (currentMutex);

        if (current == nullptr || handle == nullptr)
            return -1;

        const std::lock_guard<std::mutex> lock (current->mutex);
        auto* device = current->find (handle->deviceId);

        if (device == nullptr)
            return -1;

        // Recorded before the restart check below, so the restart command itself appears in the
        // log. That write still reports its full length; later reads and writes on the handle
        // return -1.
        current->recordedWrites.push_back ({ device->path, std::vector<std::uint8_t> (data, data + length) });

        // The meter leaves the bus, to come back as its bootloader where and when the test says.
        if (device->productId == DeviceIdentity::mainFirmwareProductId && length >= 2 &&
            data[0] == WireFormat::reportId && data[1] == WireFormat::restartCommand)
            current->remove (device->location.isNotEmpty() ? device->location : juce::String (device->path));

        return static_cast<int> (length);
    }

    const wchar_t* hid_error (hid_device*)
    {
        return L"no such device on the bench";
    }
}
