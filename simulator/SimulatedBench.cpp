/*
 * Plays a USB bus carrying one or more simulated meters for callers of a hidapi-like interface.
 * Calls that list, open or summarise first configure the bench if needed and bring all devices to
 * the present moment, which turns their bus changes into paths and node numbers. The bench mutex
 * guards the meters, the plan and the paths, while reads, writes and closes go straight to the
 * device that owns the handle. A device that wants a summary written just sets a flag, and the
 * public calls act on it after releasing the mutex.
 */
#include "SimulatedBench.h"

#include "SummaryRecorder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace znsim
{
    // Shared by all clients and threads. It points at string literals, so nothing frees it, and it
    // is null after an open that succeeded.
    std::atomic<const wchar_t*> SimulatedBench::lastOpenError{ nullptr };

    namespace
    {
        const wchar_t* const noSuchDevice = L"zn-hidsim: no such device";
        const char* const mainName = "zn-hidsim:04d8:f0a0";
        const char* const bootName = "zn-hidsim:04d8:f0a1";
        const char* const mainNode = "hidraw-04d8-f0a0";
        const char* const bootNode = "hidraw-04d8-f0a1";
        // Once a meter has this many events, later ones are dropped and the earliest stay.
        constexpr size_t maxBusEventsKept = 200;

        // Allocated with calloc because freeEnumeration releases it with free. The one extra
        // zeroed character ends the string; null comes back when memory runs out.
        wchar_t* copyWide (const std::wstring& text)
        {
            auto* copy = static_cast<wchar_t*> (std::calloc (text.size() + 1, sizeof (wchar_t)));
            if (copy != nullptr)
                std::wmemcpy (copy, text.c_str(), text.size());
            return copy;
        }

        /** Paths compared one component at a time, as udev sorts the devices it lists. */
        bool comesBefore (const std::string& a, const std::string& b)
        {
            // Comparing whole strings would put "1-1.2/x" before "1-1/x", since '.' sorts below
            // '/'. By component, "1-1" is a prefix of "1-1.2" and comes first.
            size_t atA = 0;
            size_t atB = 0;
            for (;;)
            {
                // A path that runs out first sorts first. Two equal paths run out together and
                // give false either way round, as std::sort requires of its comparison.
                if (atA >= a.size() || atB >= b.size())
                    return atA >= a.size() && atB < b.size();
                // find gives npos for the last component, which min turns into the end of the
                // string; the step past it then ends the loop.
                const auto endA = std::min (a.find ('/', atA), a.size());
                const auto endB = std::min (b.find ('/', atB), b.size());
                const auto order = a.compare (atA, endA - atA, b, atB, endB - atB);
                if (order != 0)
                    return order < 0;
                atA = endA + 1;
                atB = endB + 1;
            }
        }

        std::string absoluteDirectory (const std::string& directory)
        {
            namespace fs = std::filesystem;
            // With an error code the call reports failure here instead of throwing, and the
            // directory is then used as it was given.
            std::error_code error;
            auto absolute = fs::absolute (fs::path (directory), error).lexically_normal();
            return (error ? fs::path (directory) : absolute).string();
        }

        bool makeNodeFile (const std::string& path)
        {
            // Append mode creates a missing file and leaves the contents of an existing one alone.
            FILE* node = std::fopen (path.c_str(), "ab");
            if (node == nullptr)
            {
                std::fprintf (stderr, "zn-hidsim: cannot create the device node %s\n", path.c_str());
                return false;
            }
            std::fclose (node);
#ifndef _WIN32
            // Any user may open it, as the udev rule lets the user at the seat open the meter.
            chmod (path.c_str(), 0666);
#endif
            return true;
        }
    } // namespace

    SimulatedBench& SimulatedBench::instance()
    {
        // Never destroyed: other libraries' exit handlers and late threads may still call hidapi.
        static SimulatedBench* bench = new SimulatedBench();
        return *bench;
    }

    //==============================================================================
    void SimulatedBench::reset (const char* optionsText)
    {
        // Null takes the options from the environment, the same source as a first use without any
        // reset.
        reset (optionsText == nullptr ? SimulatorOptions::fromEnvironment() : SimulatorOptions::fromText (optionsText));
    }

    void SimulatedBench::reset (const SimulatorOptions& newOptions)
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            resetLocked (newOptions);
            // Keeps a later ensureConfigured from replacing these options with those of the
            // environment.
            configured = true;
        }
        // Called outside the block above because it locks the same mutex, which is not recursive.
        writeSummaryIfDue();
    }

    void SimulatedBench::serveClients()
    {
        std::lock_guard<std::mutex> lock (mutex);
        // Read by resetLocked when it numbers the clients and creates the devices, so it has no
        // effect on a bench already configured until the next reset.
        servesClients = true;
    }

    // Returns the number that the caller later passes to openPath and clientGone. Counting starts
    // at 0 when the bench serves clients, otherwise at 1, and starts over at each reset.
    int SimulatedBench::addClient (int64_t pid)
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        std::string program;
#ifndef _WIN32
        // On Linux this file holds the process name and a newline. If it cannot be opened, the
        // name stays empty and the client is added all the same.
        if (FILE* comm = std::fopen (("/proc/" + std::to_string (pid) + "/comm").c_str(), "r"))
        {
            char name[64] = {};
            if (std::fgets (name, sizeof name, comm) != nullptr)
                program.assign (name, std::strcspn (name, "\n"));
            std::fclose (comm);
        }
#endif
        for (auto& meter : meters)
            meter.device->addClient (pid, program);
        return clientCount++;
    }

    void SimulatedBench::clientGone (int client)
    {
        std::lock_guard<std::mutex> lock (mutex);
        // Before configuration there are no devices to tell, and a client leaving is no reason to
        // create them.
        if (!configured)
            return;
        for (auto& meter : meters)
            meter.device->clientGone (client);
    }

    // The caller holds the mutex.
    void SimulatedBench::ensureConfigured()
    {
        if (configured)
            return;
        configured = true;
        resetLocked (SimulatorOptions::fromEnvironment());
    }

    // Runs with the mutex held. The old nodes are removed first, while tree, plan and options
    // still describe them; then the new directory, devices and successor links are made, and the
    // clock starts last.
    void SimulatedBench::resetLocked (const SimulatorOptions& newOptions)
    {
        // The devices of before leave the bus for good: their handles are dead, their nodes go.
        for (auto& meter : meters)
        {
            meter.device->retire();
            // Nodes exist in one of three forms: entries in a bench tree, plain files in nodesDir,
            // or mere names with nothing on disk. The two fixed files of a single device are not
            // removed.
            if (meter.present && tree != nullptr)
                tree->removeDevice (meter.location, meter.node);
            else if (meter.present && plan.isBench && !options.nodesDir.empty())
                std::remove (meter.path.c_str());
        }
        // Drops the bench's own references. A handle still open holds its device through owner, so
        // that device lives until the handle is closed.
        meters.clear();
        nodesInUse.clear();
        hidDevicesAdded = 0;

        options = newOptions;
        plan = BenchPlan::fromOptions (options);
        // The old tree object is gone before a new one is made, possibly for the same directory.
        tree.reset();
        if (!plan.directory.empty())
        {
            std::vector<UsbLocation> locations;
            for (const auto& planned : plan.meters)
                locations.push_back (planned.location);
            tree = std::make_unique<BenchTree> (plan.directory);
            tree->prepare (locations);
        }
        else if (plan.isBench && !options.nodesDir.empty())
        {
            std::error_code error;
            // Made absolute so that the node paths given out, and their later removal, do not
            // depend on the working directory.
            options.nodesDir = absoluteDirectory (options.nodesDir);
            std::filesystem::create_directories (options.nodesDir, error);
        }
        if (!plan.isBench)
            makeSingleNodes();

        // Number 0 stands for this process itself unless the bench serves clients, in which case
        // the first client gets it.
        clientCount = servesClients ? 0 : 1;
        for (const auto& planned : plan.meters)
        {
            Meter meter;
            meter.location = planned.location;
            // The callback only sets a flag. Writing the summary needs the bench mutex and asks
            // every device for its part, so it waits for writeSummaryIfDue, outside the locks.
            meter.device = std::make_shared<SimulatedDevice> (
                planned.options, !servesClients, planned.followsAnother, [this] { summaryDue = true; });
            meters.push_back (std::move (meter));
        }
        // A second loop, because a successor may stand later in the list and all devices must
        // exist before they are linked. A negative index means no successor.
        for (size_t i = 0; i < plan.meters.size(); ++i)
            if (plan.meters[i].successor >= 0)
                meters[i].device->setSuccessor (meters[static_cast<size_t> (plan.meters[i].successor)].device);

        // The devices' time starts once they are configured: the files and the states read above
        // take their time, which a plug-in or restart time must not include.
        origin = Clock::now();
        for (auto& meter : meters)
            meter.device->setOrigin (origin);
        // Gives devices that are there from the start their node and path at once. It needs the
        // origin set above, since it measures the present moment from it.
        bringUpToDate();
    }

    void SimulatedBench::makeSingleNodes()
    {
        if (options.nodesDir.empty())
        {
            // Without a directory the paths are only names that openPath compares; no file stands
            // behind them.
            mainPath = mainName;
            bootPath = bootName;
            return;
        }

        // Real files, so that two processes that see the device see the same files: a program
        // that locks the path it opens meets the lock of any other program on the same meter. The
        // paths are absolute, as the kernel's device nodes are. Both stay, whatever the mode.
        namespace fs = std::filesystem;
        const fs::path directory = absoluteDirectory (options.nodesDir);
        std::error_code error;
        // The error is not looked at here: if the directory is missing, makeNodeFile fails and
        // says so on stderr.
        fs::create_directories (directory, error);
        mainPath = (directory / mainNode).string();
        bootPath = (directory / bootNode).string();
        makeNodeFile (mainPath);
        makeNodeFile (bootPath);
    }

    int64_t SimulatedBench::nowUs() const
    {
        // Counts from the origin that the last reset set, so times from before a reset cannot be
        // compared with times after it.
        return std::chrono::duration_cast<std::chrono::microseconds> (Clock::now() - origin).count();
    }

    //==============================================================================
    void SimulatedBench::bringUpToDate()
    {
        // Every device is brought to the same moment first, so that what happened on the bus is
        // taken in the order it happened, whichever device a call brought up to date before: the
        // hidraw numbers depend on that order.
        struct Change
        {
            size_t meter;
            SimulatedDevice::BusChange change;
        };
        // Read once, so that all devices are asked about the same moment.
        const auto now = nowUs();
        std::vector<Change> changes;
        std::vector<SimulatedDevice::BusChange> ofOne;
        for (size_t i = 0; i < meters.size(); ++i)
        {
            ofOne.clear();
            meters[i].device->takeBusChanges (now, ofOne);
            for (const auto& change : ofOne)
                changes.push_back ({ i, change });
        }

        // At one moment, devices leave before others appear (a number freed is free for them), and
        // devices that appear together are numbered in the order of their ports, as at start-up.
        std::stable_sort (changes.begin(),
                          changes.end(),
                          [this] (const Change& a, const Change& b)
                          {
                              if (a.change.atUs != b.change.atUs)
                                  return a.change.atUs < b.change.atUs;
                              // For example, if one meter leaves hidraw0 at the moment another
                              // appears, the second can take hidraw0; the other way round it would
                              // get a higher number.
                              if (a.change.appeared != b.change.appeared)
                                  return !a.change.appeared;
                              return comesBefore (meters[a.meter].location.sysfsPath(),
                                                  meters[b.meter].location.sysfsPath());
                          });

        for (const auto& [index, change] : changes)
        {
            auto& meter = meters[index];
            // A meter that appears while still present has changed its mode, so its old node goes
            // first. This frees the number, and the meter may get the same one back.
            if (meter.present)
                leave (meter, change.atUs);
            if (change.appeared)
                appear (meter, change.atUs, change.bootloader, change.life);
        }
    }

    void SimulatedBench::appear (Meter& meter, int64_t atUs, bool bootloader, uint64_t life)
    {
        // Takes the lowest free number: with 0 and 2 in use it gives 1, with 0 and 1 in use the
        // list grows and it gives 2.
        size_t node = 0;
        while (node < nodesInUse.size() && nodesInUse[node])
            ++node;
        if (node == nodesInUse.size())
            nodesInUse.push_back (false);
        nodesInUse[node] = true;

        const auto productId = bootloader ? SimulatedDevice::bootProductId : SimulatedDevice::mainProductId;
        // Unlike the node number, this one is not reused until a reset: the first device to appear
        // gets 1, and each appearance after it gets the next.
        const int hidNumber = ++hidDevicesAdded;
        meter.present = true;
        meter.node = static_cast<int> (node);
        // Kept beside the path so that openPath can tell the device which appearance the caller's
        // path belongs to.
        meter.life = life;
        meter.bootloader = bootloader;
        // Built anew at each appearance, as it contains the product id and both numbers. enumerate
        // sorts by it.
        meter.sysfsPath = BenchTree::hidrawPath (meter.location, productId, hidNumber, meter.node);

        // A single device switches between its two fixed paths. On a bench the path follows the
        // node number, so it can change with every restart and can later belong to another meter.
        if (!plan.isBench)
            meter.path = bootloader ? bootPath : mainPath;
        else if (tree != nullptr)
        {
            meter.path = tree->nodePath (meter.node);
            tree->addDevice (meter.location, meter.device->serialNumber(), productId, hidNumber, meter.node);
        }
        else if (!options.nodesDir.empty())
        {
            meter.path = options.nodesDir + "/hidraw" + std::to_string (node);
            makeNodeFile (meter.path);
        }
        else
            meter.path = "zn-hidsim:hidraw" + std::to_string (node);

        if (meter.busEvents.size() < maxBusEventsKept)
            meter.busEvents.push_back ({ atUs, true, bootloader, meter.path });
    }

    void SimulatedBench::leave (Meter& meter, int64_t atUs)
    {
        if (tree != nullptr)
            tree->removeDevice (meter.location, meter.node);
        else if (plan.isBench && !options.nodesDir.empty())
            std::remove (meter.path.c_str());
        // From here on the next appear may take the number. The meter keeps its path for the event
        // below, and present tells others not to use it.
        nodesInUse[static_cast<size_t> (meter.node)] = false;
        meter.present = false;
        // The mode recorded is the one the meter leaves, since appear has not yet overwritten it.
        if (meter.busEvents.size() < maxBusEventsKept)
            meter.busEvents.push_back ({ atUs, false, meter.bootloader, meter.path });
    }

    //==============================================================================
    hid_device_info* SimulatedBench::enumerate (unsigned short vendor, unsigned short product)
    {
        hid_device_info* first = nullptr;
        {
            std::lock_guard<std::mutex> lock (mutex);
            ensureConfigured();
            bringUpToDate();

            // The pointers are good only while the mutex is held, because a reset empties the list
            // of meters.
            std::vector<const Meter*> listed;
            for (const auto& meter : meters)
                if (meter.present)
                    listed.push_back (&meter);
            // Callers therefore see devices in the order of their place on the bus and not of
            // their hidraw numbers, which depend on who appeared first.
            std::sort (listed.begin(),
                       listed.end(),
                       [] (const Meter* a, const Meter* b) { return comesBefore (a->sysfsPath, b->sysfsPath); });

            // Points at the link to fill next, at first the head itself, so the first entry needs
            // no special case and an empty list stays null.
            hid_device_info** last = &first;
            for (const auto* meter : listed)
            {
                hid_device identity;
                SimulatedDevice::fillIdentity (
                    identity,
                    meter->bootloader,
                    meter->path,
                    std::wstring (meter->device->serialNumber().begin(), meter->device->serialNumber().end()));
                // An id of 0 matches every device, as in hidapi.
                if ((vendor != 0 && vendor != identity.info.vendor_id) ||
                    (product != 0 && product != identity.info.product_id))
                    continue;
                *last = newEnumerationEntry (identity);
                // When memory runs out, the list ends with the entries made so far.
                if (*last == nullptr)
                    break;
                last = &(*last)->next;
            }
        }
        writeSummaryIfDue();
        return first;
    }

    hid_device_info* SimulatedBench::newEnumerationEntry (const hid_device& identity)
    {
        auto* entry = static_cast<hid_device_info*> (std::calloc (1, sizeof (hid_device_info)));
        if (entry == nullptr)
            return nullptr;
        *entry = identity.info;
        // The strings are copied because identity lives for one round of enumerate's loop while
        // the caller keeps the list. strdup and calloc match the free calls in freeEnumeration.
        entry->path = strdup (identity.path.c_str());
        entry->serial_number = copyWide (identity.serial);
        entry->manufacturer_string = copyWide (identity.manufacturer);
        entry->product_string = copyWide (identity.product);
        entry->next = nullptr;
        return entry;
    }

    void SimulatedBench::freeEnumeration (hid_device_info* list)
    {
        while (list != nullptr)
        {
            // Read before the entry is freed. A null list skips the loop.
            auto* next = list->next;
            std::free (list->path);
            std::free (list->serial_number);
            std::free (list->manufacturer_string);
            std::free (list->product_string);
            std::free (list);
            list = next;
        }
    }

    hid_device* SimulatedBench::openPath (const char* path, int client)
    {
        // Holding a reference lets the device be opened after the mutex is released, even if a
        // reset on another thread drops it from the bench meanwhile.
        std::shared_ptr<SimulatedDevice> device;
        uint64_t life = 0;
        {
            std::lock_guard<std::mutex> lock (mutex);
            ensureConfigured();
            bringUpToDate();
            for (const auto& meter : meters)
            {
                // The path must match exactly what enumerate gave and belong to a meter now
                // present; the stale path of a meter that left is not found.
                if (path != nullptr && meter.present && meter.path == path)
                {
                    device = meter.device;
                    life = meter.life;
                    break;
                }
            }
        }

        // Stands as the answer when no meter has the path; otherwise open reports its own result
        // through it.
        auto refusal = SimulatedDevice::Refusal::noDevice;
        hid_device* handle = device != nullptr ? device->open (client, life, path, refusal) : nullptr;
        // The handle keeps its device alive, and the calls that take a handle find the device
        // through it without the bench mutex.
        if (handle != nullptr)
            handle->owner = device;
        writeSummaryIfDue();

        // Set after the summary is written, so that file work cannot disturb the error or errno
        // the caller sees.
        switch (refusal)
        {
            case SimulatedDevice::Refusal::none:
                lastOpenError = nullptr;
                break;
            case SimulatedDevice::Refusal::noDevice:
                lastOpenError = noSuchDevice;
                break;
            case SimulatedDevice::Refusal::permissionDenied:
                // As hidapi's hidraw back end leaves it when open(2) refuses a device node that no
                // udev rule opened up to the user.
                lastOpenError = L"zn-hidsim: Permission denied";
                errno = EACCES;
                break;
        }
        return handle;
    }

    hid_device* SimulatedBench::open (unsigned short vendor, unsigned short product, const wchar_t* serial, int client)
    {
        auto* list = enumerate (vendor, product);
        hid_device* handle = nullptr;
        bool tried = false;
        for (auto* entry = list; entry != nullptr; entry = entry->next)
        {
            // A null serial accepts the first device listed. An entry whose serial could not be
            // copied never matches a given one.
            if (serial != nullptr &&
                (entry->serial_number == nullptr || std::wcscmp (serial, entry->serial_number) != 0))
                continue;
            handle = openPath (entry->path, client);
            // Only the first match is tried: a refusal is passed on to the caller and does not
            // lead to the next meter.
            tried = true;
            break;
        }
        // A refused open keeps its own error and errno.
        const int openErrno = errno;
        freeEnumeration (list);
        errno = openErrno;
        // When an open was tried, openPath has already set the error, which may be a refused
        // permission, and this must not replace it.
        if (handle == nullptr && !tried)
            lastOpenError = noSuchDevice;
        return handle;
    }

    void SimulatedBench::close (hid_device* device)
    {
        if (device == nullptr)
            return;
        // The handle shares its device; this copy keeps the device alive until its close is over.
        const auto owner = device->owner;
        owner->close (device);
        writeSummaryIfDue();
    }

    bool SimulatedBench::isAlive (hid_device* device)
    {
        if (device == nullptr)
            return false;
        const bool alive = device->owner->isAlive (device);
        writeSummaryIfDue();
        return alive;
    }

    int SimulatedBench::write (hid_device* device, const unsigned char* data, size_t length)
    {
        if (device == nullptr)
            return -1;
        const int result = device->owner->write (device, data, length);
        // If a summary fell due by now, it is on disk before the caller learns the result of its
        // write.
        writeSummaryIfDue();
        return result;
    }

    int SimulatedBench::read (hid_device* device, unsigned char* data, size_t length, int timeoutMs)
    {
        if (device == nullptr || data == nullptr)
            return -1;
        // May wait up to the timeout. As the bench mutex is not held, other threads can list, open
        // and write meanwhile.
        const int result = device->owner->read (device, data, length, timeoutMs);
        writeSummaryIfDue();
        return result;
    }

    int SimulatedBench::setNonBlocking (hid_device* device, int nonBlocking)
    {
        return device == nullptr ? -1 : device->owner->setNonBlocking (device, nonBlocking);
    }

    bool SimulatedBench::isNonBlocking (hid_device* device)
    {
        return device != nullptr && device->owner->isNonBlocking (device);
    }

    //==============================================================================
    std::string SimulatedBench::summary()
    {
        std::string text;
        {
            std::lock_guard<std::mutex> lock (mutex);
            ensureConfigured();
            text = summaryLocked();
        }
        writeSummaryIfDue();
        return text;
    }

    std::string SimulatedBench::summaryLocked()
    {
        // The caller holds the mutex. Changes up to now are taken in first, so that presence,
        // paths and events agree with the devices' own summaries.
        bringUpToDate();
        using Json = nlohmann::ordered_json;
        // A single device's summary is returned as it is; a bench wraps one entry per meter in a
        // list.
        if (!plan.isBench)
            return SummaryRecorder::text (meters.front().device->summary());

        Json list = Json::array();
        for (const auto& meter : meters)
        {
            Json entry;
            entry["location"] = meter.location.name();
            entry["serial"] = meter.device->serialNumber();
            // An absent meter still holds its last path, so null is written in its place.
            entry["path"] = meter.present ? Json (meter.path) : Json();
            auto ofDevice = meter.device->summary();
            // The device's values are merged into the same object, after location, serial and
            // path. A key of the same name would replace the value set above.
            for (auto& [key, value] : ofDevice.items())
                entry[key] = std::move (value);

            Json events = Json::array();
            // Times become milliseconds with a fraction: 1500 microseconds are written as 1.5.
            for (const auto& event : meter.busEvents)
                events.push_back ({ { "atMs", static_cast<double> (event.atUs) / 1000.0 },
                                    { "event", event.appeared ? "appeared" : "left" },
                                    { "mode", event.bootloader ? "bootloader" : "main" },
                                    { "path", event.path } });
            entry["busEvents"] = events;
            list.push_back (entry);
        }

        Json summary;
        summary["simulated"] = true;
        summary["bench"] = plan.directory.empty() ? Json() : Json (plan.directory);
        summary["meters"] = list;
        return SummaryRecorder::text (summary);
    }

    bool SimulatedBench::writeSummary (const std::string& path)
    {
        bool written = false;
        {
            std::lock_guard<std::mutex> lock (mutex);
            ensureConfigured();
            written = writeSummaryLocked (path);
        }
        writeSummaryIfDue();
        return written;
    }

    bool SimulatedBench::writeSummaryLocked (const std::string& path)
    {
        return SummaryRecorder::writeFile (path, summaryLocked());
    }

    void SimulatedBench::writeConfiguredSummary()
    {
        std::lock_guard<std::mutex> lock (mutex);
        ensureConfigured();
        // Cleared before the summary is put together, so a request that comes in while it is being
        // written sets the flag again and leads to another write.
        summaryDue = false;
        // Without a configured path nothing is written, but the request counts as dealt with.
        if (!options.summaryPath.empty())
            if (!writeSummaryLocked (options.summaryPath))
                std::fprintf (stderr, "zn-hidsim: cannot write the summary to %s\n", options.summaryPath.c_str());
    }

    void SimulatedBench::writeSummaryIfDue()
    {
        // Looks at the flag without locking, since it runs after nearly every call. It must not be
        // called with the mutex held, because writing locks it.
        if (!summaryDue.load())
            return;
        // A refused open's errno must reach its caller.
        const int savedErrno = errno;
        writeConfiguredSummary();
        errno = savedErrno;
    }

    bool SimulatedBench::saveState()
    {
        std::lock_guard<std::mutex> lock (mutex);
        // A bench that was never used has nothing to save and is not configured just for this.
        if (!configured)
            return false;
        bool any = false;
        bool all = true;
        for (auto& meter : meters)
        {
            if (!meter.device->keepsState())
                continue;
            any = true;
            // saveState stands before the && so that every device still saves after an earlier one
            // has failed.
            all = meter.device->saveState() && all;
        }
        // False also when no meter keeps its state, so true means that something was saved and
        // nothing failed.
        return any && all;
    }
} // namespace znsim
