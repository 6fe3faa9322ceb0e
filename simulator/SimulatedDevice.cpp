#include "SimulatedDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace znsim
{
    std::atomic<const wchar_t*> SimulatedDevice::lastOpenError{ nullptr };

    namespace
    {
        const char* const mainName = "zn-hidsim:04d8:f0a0";
        const char* const bootName = "zn-hidsim:04d8:f0a1";
        const char* const mainNode = "hidraw-04d8-f0a0";
        const char* const bootNode = "hidraw-04d8-f0a1";

        wchar_t* copyWide (const std::wstring& text)
        {
            auto* copy = static_cast<wchar_t*> (std::calloc (text.size() + 1, sizeof (wchar_t)));
            if (copy != nullptr)
                std::wmemcpy (copy, text.c_str(), text.size());
            return copy;
        }

        int64_t currentProcessId()
        {
#ifdef _WIN32
            return static_cast<int64_t> (GetCurrentProcessId());
#else
            return static_cast<int64_t> (getpid());
#endif
        }

        // The program's name as the system shows it (on Linux the kernel's 15-character comm).
        std::string programName (int64_t pid)
        {
#ifdef _WIN32
            if (pid != currentProcessId())
                return "";
            char path[MAX_PATH] = {};
            const auto length = GetModuleFileNameA (nullptr, path, MAX_PATH);
            const std::string full (path, length);
            return full.substr (full.find_last_of ("\\/") + 1);
#else
            std::ifstream comm ("/proc/" + std::to_string (pid) + "/comm");
            std::string name;
            std::getline (comm, name);
            return name;
#endif
        }
    } // namespace

    SimulatedDevice& SimulatedDevice::instance()
    {
        // Never destroyed: other libraries' exit handlers and late threads may still call hidapi.
        static SimulatedDevice* device = new SimulatedDevice();
        return *device;
    }

    //==============================================================================
    void SimulatedDevice::reset (const char* optionsText)
    {
        reset (optionsText == nullptr ? SimulatorOptions::fromEnvironment() : SimulatorOptions::fromText (optionsText));
    }

    void SimulatedDevice::reset (const SimulatorOptions& newOptions)
    {
        std::lock_guard<std::mutex> lock (mutex);
        resetLocked (newOptions);
        configured = true;
        changed.notify_all();
    }

    void SimulatedDevice::serveClients()
    {
        std::lock_guard<std::mutex> lock (mutex);
        servesClients = true;
    }

    int SimulatedDevice::addClient (int64_t pid)
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        return recorder->addClient (pid, programName (pid));
    }

    void SimulatedDevice::clientGone (int client)
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (configured)
            recorder->noteClientGone (client);
    }

    void SimulatedDevice::ensureConfigured()
    {
        if (configured)
            return;
        configured = true;
        resetLocked (SimulatorOptions::fromEnvironment());
    }

    void SimulatedDevice::resetLocked (const SimulatorOptions& newOptions)
    {
        options = newOptions;

        // A fresh device: handles from before carry an older life and are dead from now on.
        const uint64_t lastLife = link != nullptr ? link->life() : 0;
        model.reset();
        link.reset();
        faults.reset();
        recorder = std::make_unique<SummaryRecorder>();
        faults = std::make_unique<FaultPlan> (options, *recorder);
        link = std::make_unique<UsbLink> (options.timing, lastLife, openHandles, *recorder);
        model = std::make_unique<NeedlecastModel> (options,
                                                   *link,
                                                   *faults,
                                                   *recorder,
                                                   [this]
                                                   {
                                                       if (!options.summaryPath.empty())
                                                           writeSummaryLocked (options.summaryPath);
                                                   });
        for (auto* handle : openHandles)
            handle->inputReports.clear();

        makeNodesLocked();
        loadStateLocked();
        ownClient = servesClients ? -1 : recorder->addClient (currentProcessId(), programName (currentProcessId()));

        if (options.waitingAnswer != Command::none)
        {
            const std::string command = commandName (options.waitingAnswer);
            if (model->leaveWaitingAnswer (options.waitingAnswer))
                recorder->addFaultApplied ("answer to " + command + " waiting in the device");
            else
                std::fprintf (stderr,
                              "zn-hidsim: ignoring waiting=%s: only a device in its bootloader holds answers\n",
                              command.c_str());
        }

        // The device's time starts once it is configured: the files and the state read above take
        // their time, which a plug-in or restart time must not include.
        origin = Clock::now();
    }

    void SimulatedDevice::makeNodesLocked()
    {
        if (options.nodesDir.empty())
        {
            mainPath = mainName;
            bootPath = bootName;
            return;
        }

        // Real files, so that two processes that see the device see the same files: a program
        // that locks the path it opens meets the lock of any other program on the same meter. The
        // paths are absolute, as the kernel's device nodes are.
        namespace fs = std::filesystem;
        std::error_code error;
        auto directory = fs::absolute (fs::path (options.nodesDir), error).lexically_normal();
        if (error)
            directory = fs::path (options.nodesDir);
        fs::create_directories (directory, error);
        mainPath = (directory / mainNode).string();
        bootPath = (directory / bootNode).string();
        for (const auto* path : { &mainPath, &bootPath })
        {
            FILE* node = std::fopen (path->c_str(), "ab");
            if (node == nullptr)
            {
                std::fprintf (stderr, "zn-hidsim: cannot create the device node %s\n", path->c_str());
                continue;
            }
            std::fclose (node);
#ifndef _WIN32
            // Any user may open it, as the udev rule lets the user at the seat open the meter.
            chmod (path->c_str(), 0666);
#endif
        }
    }

    const std::string& SimulatedDevice::pathOf (Mode mode) const
    {
        return mode == Mode::bootloader ? bootPath : mainPath;
    }

    void SimulatedDevice::loadStateLocked()
    {
        if (options.statePath.empty() || model->mode() == Mode::absent)
            return;

        // No file yet: the device is seen for the first time, as the options describe it.
        KeptState kept;
        std::string problem;
        if (KeptState::readFile (options.statePath, kept, problem))
        {
            model->restore (kept);
            recorder->noteCarriedOver (kept.describe());
        }
        else if (std::ifstream (options.statePath).good())
            std::fprintf (
                stderr, "zn-hidsim: ignoring the state file %s: %s\n", options.statePath.c_str(), problem.c_str());
    }

    void SimulatedDevice::settleLocked()
    {
        // Whatever reached the device is taken and answered, restarts run their course; the answers
        // stay in the device, since no handle will read them.
        for (;;)
        {
            const int64_t takeAt = link->nextTakeUs();
            const int64_t modelAt = model->nextEventUs();
            const int64_t first = std::min (takeAt, modelAt);
            if (first == never)
                return;
            if (takeAt == first)
            {
                if (const auto packet = link->take (takeAt))
                    model->take (*packet, takeAt);
            }
            else
                model->runEvent (modelAt);
        }
    }

    bool SimulatedDevice::saveState()
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (!configured || options.statePath.empty())
            return false;
        advance (nowUs());
        settleLocked();
        if (model->mode() == Mode::absent || model->mode() == Mode::vanished)
            return false;
        if (!KeptState::writeFile (options.statePath, model->keep()))
        {
            std::fprintf (stderr, "zn-hidsim: cannot write the state file %s\n", options.statePath.c_str());
            return false;
        }
        return true;
    }

    int64_t SimulatedDevice::nowUs() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds> (Clock::now() - origin).count();
    }

    //==============================================================================
    int64_t SimulatedDevice::nextEventUs() const
    {
        return std::min ({ model->nextEventUs(), link->nextTakeUs(), link->nextDeliveryUs() });
    }

    void SimulatedDevice::advance (int64_t now)
    {
        // Events in time order; at equal times an answer reaches the host before anything else
        // happens, so an answer sent just before a restart is still read from the host's queue.
        for (;;)
        {
            const int64_t deliverAt = link->nextDeliveryUs();
            const int64_t takeAt = link->nextTakeUs();
            const int64_t modelAt = model->nextEventUs();
            const int64_t first = std::min ({ deliverAt, takeAt, modelAt });
            if (first == never || first > now)
                return;

            if (deliverAt == first)
                link->deliver();
            else if (takeAt == first)
            {
                if (const auto packet = link->take (takeAt))
                    model->take (*packet, takeAt);
            }
            else
                model->runEvent (modelAt);
        }
    }

    bool SimulatedDevice::isCurrent (const hid_device& handle) const
    {
        return handle.life == link->life() && model->isListed();
    }

    //==============================================================================
    void SimulatedDevice::fillIdentity (hid_device& handle) const
    {
        const bool boot = model->mode() == Mode::bootloader;
        handle.path = pathOf (model->mode());
        handle.serial = L"SIM-NC-000054";
        handle.manufacturer = L"Zentrova";
        handle.product = boot ? L"Needlecast Bootloader" : L"Needlecast";
        handle.info = {};
        handle.info.path = handle.path.data();
        handle.info.vendor_id = vendorId;
        handle.info.product_id = boot ? bootProductId : mainProductId;
        handle.info.serial_number = handle.serial.data();
        handle.info.release_number = boot ? 0x0104 : 0x0054;
        handle.info.manufacturer_string = handle.manufacturer.data();
        handle.info.product_string = handle.product.data();
        handle.info.usage_page = 0xFF00;
        handle.info.usage = 0x0001;
        handle.info.interface_number = 0;
        handle.info.next = nullptr;
        handle.info.bus_type = HID_API_BUS_USB;
    }

    hid_device_info* SimulatedDevice::enumerate (unsigned short vendor, unsigned short product)
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        advance (nowUs());
        if (!model->isListed())
            return nullptr;

        hid_device identity;
        fillIdentity (identity);
        if ((vendor != 0 && vendor != identity.info.vendor_id) || (product != 0 && product != identity.info.product_id))
            return nullptr;

        return newEnumerationEntry (identity);
    }

    hid_device_info* SimulatedDevice::newEnumerationEntry (const hid_device& identity)
    {
        auto* entry = static_cast<hid_device_info*> (std::calloc (1, sizeof (hid_device_info)));
        if (entry == nullptr)
            return nullptr;
        *entry = identity.info;
        entry->path = strdup (identity.path.c_str());
        entry->serial_number = copyWide (identity.serial);
        entry->manufacturer_string = copyWide (identity.manufacturer);
        entry->product_string = copyWide (identity.product);
        entry->next = nullptr;
        return entry;
    }

    void SimulatedDevice::freeEnumeration (hid_device_info* list)
    {
        while (list != nullptr)
        {
            auto* next = list->next;
            std::free (list->path);
            std::free (list->serial_number);
            std::free (list->manufacturer_string);
            std::free (list->product_string);
            std::free (list);
            list = next;
        }
    }

    hid_device* SimulatedDevice::openPath (const char* path, int client)
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        advance (nowUs());
        if (path == nullptr || !model->isListed() || pathOf (model->mode()) != path)
        {
            lastOpenError = L"zn-hidsim: no such device";
            return nullptr;
        }
        if (faults->refusesOpen())
        {
            // As hidapi's hidraw back end leaves it when open(2) refuses a device node that no
            // udev rule opened up to the user.
            lastOpenError = L"zn-hidsim: Permission denied";
            errno = EACCES;
            return nullptr;
        }
        auto* handle = new hid_device();
        handle->life = link->life();
        handle->client = client == ownProcess ? ownClient : client;
        recorder->noteClientOpen (handle->client);
        fillIdentity (*handle);
        openHandles.push_back (handle);
        lastOpenError = nullptr;
        return handle;
    }

    hid_device* SimulatedDevice::open (unsigned short vendor, unsigned short product, const wchar_t* serial, int client)
    {
        auto* list = enumerate (vendor, product);
        hid_device* handle = nullptr;
        bool tried = false;
        for (auto* entry = list; entry != nullptr; entry = entry->next)
        {
            if (serial != nullptr &&
                (entry->serial_number == nullptr || std::wcscmp (serial, entry->serial_number) != 0))
                continue;
            handle = openPath (entry->path, client);
            tried = true;
            break;
        }
        // A refused open keeps its own error and errno.
        const int openErrno = errno;
        freeEnumeration (list);
        errno = openErrno;
        if (handle == nullptr && !tried)
            lastOpenError = L"zn-hidsim: no such device";
        return handle;
    }

    void SimulatedDevice::close (hid_device* device)
    {
        if (device == nullptr)
            return;
        std::lock_guard<std::mutex> lock (mutex);
        // What reached the host while the handle was open goes with it; what is still in the device
        // waits there for the next open.
        if (configured)
            advance (nowUs());
        openHandles.erase (std::remove (openHandles.begin(), openHandles.end(), device), openHandles.end());
        delete device;
    }

    bool SimulatedDevice::isAlive (hid_device* device)
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        advance (nowUs());
        return device != nullptr && isCurrent (*device);
    }

    //==============================================================================
    int SimulatedDevice::write (hid_device* device, const unsigned char* data, size_t length)
    {
        if (device == nullptr)
            return -1;
        std::unique_lock<std::mutex> lock (mutex);
        ensureConfigured();
        const auto now = nowUs();
        advance (now);

        if (!isCurrent (*device))
        {
            device->lastError = L"zn-hidsim: the device has left the bus";
            return -1;
        }

        if (faults->failsWrite())
        {
            device->lastError = L"zn-hidsim: simulated write failure";
            return -1;
        }

        if (data == nullptr || length == 0)
        {
            device->lastError = L"zn-hidsim: empty report";
            return -1;
        }
        if (length > maxWriteBytes)
        {
            recorder->addError ("output report of " + std::to_string (length) + " bytes refused");
            device->lastError = L"zn-hidsim: report too long";
            return -1;
        }
        if (data[0] != 0)
        {
            recorder->addError ("output report with report id " + std::to_string (data[0]) +
                                " (the device has only report 0)");
            device->lastError = L"zn-hidsim: unknown report id";
            return -1;
        }

        recorder->noteClientWrite (device->client, data, length);

        // Lost on the bus after the host's stack took it: the write succeeds, the device sees nothing.
        if (faults->dropsReport (data, length))
        {
            device->lastError = nullptr;
            return static_cast<int> (length);
        }

        recorder->noteFirstWrite (now);
        link->send (data, length, now);
        advance (now);
        changed.notify_all();
        device->lastError = nullptr;
        return static_cast<int> (length);
    }

    int SimulatedDevice::read (hid_device* device, unsigned char* data, size_t length, int timeoutMs)
    {
        if (device == nullptr || data == nullptr)
            return -1;
        std::unique_lock<std::mutex> lock (mutex);
        ensureConfigured();
        const auto start = nowUs();
        const int64_t deadline = timeoutMs < 0 ? never : start + int64_t{ timeoutMs } * 1000;
        auto now = start;

        for (;;)
        {
            advance (now);
            // Reports that reached the handle stay readable after the device has left the bus.
            if (!device->inputReports.empty())
            {
                const auto& report = device->inputReports.front();
                const auto count = std::min (length, report.size());
                std::memcpy (data, report.data(), count);
                device->inputReports.pop_front();
                device->lastError = nullptr;
                return static_cast<int> (count);
            }
            if (!isCurrent (*device))
            {
                device->lastError = L"zn-hidsim: the device has left the bus";
                return -1;
            }
            if (now >= deadline)
                return 0;

            const int64_t wakeUs = std::min (deadline, nextEventUs());
            if (wakeUs == never)
                changed.wait (lock);
            else
                changed.wait_until (lock, origin + std::chrono::microseconds (wakeUs));
            now = nowUs();
        }
    }

    int SimulatedDevice::setNonBlocking (hid_device* device, int nonBlocking)
    {
        if (device == nullptr)
            return -1;
        std::lock_guard<std::mutex> lock (mutex);
        device->nonBlocking = nonBlocking != 0;
        return 0;
    }

    bool SimulatedDevice::isNonBlocking (hid_device* device)
    {
        std::lock_guard<std::mutex> lock (mutex);
        return device != nullptr && device->nonBlocking;
    }

    //==============================================================================
    std::string SimulatedDevice::summary()
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        advance (nowUs());
        return summaryLocked();
    }

    std::string SimulatedDevice::summaryLocked()
    {
        return recorder->summaryText (options, modeName (model->mode()), model->flashMemory());
    }

    bool SimulatedDevice::writeSummary (const std::string& path)
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        advance (nowUs());
        return writeSummaryLocked (path);
    }

    bool SimulatedDevice::writeSummaryLocked (const std::string& path)
    {
        return SummaryRecorder::writeFile (path, summaryLocked());
    }

    void SimulatedDevice::writeConfiguredSummary()
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        advance (nowUs());
        if (!options.summaryPath.empty())
            if (!writeSummaryLocked (options.summaryPath))
                std::fprintf (stderr, "zn-hidsim: cannot write the summary to %s\n", options.summaryPath.c_str());
    }
} // namespace znsim
