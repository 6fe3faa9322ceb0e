/*
 * Simulates one USB meter on a timeline of microseconds counted from origin. No thread drives it:
 * calls such as open, write, read and summary first advance the device to the present, which runs
 * the deliveries, packet takes and model events that have come due, and then do their own work. A
 * write puts a packet on link, step hands it to model, and delivered answers wait in a handle's
 * inputReports until read fetches them. One mutex guards this state, and the condition variable
 * changed wakes sleeping readers when a write, a plug-in or a retirement alters what they wait
 * for.
 */
#include "SimulatedDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace znsim
{
    namespace
    {
        const wchar_t* const leftTheBus = L"zn-hidsim: the device has left the bus";

        std::wstring widened (const std::string& text)
        {
            // Serial numbers are ASCII; anything else is shown byte for byte.
            return std::wstring (text.begin(), text.end());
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
            // Only this process can be named here, since a null module handle means the caller's
            // own executable; another pid gets an empty name.
            if (pid != currentProcessId())
                return "";
            char path[MAX_PATH] = {};
            const auto length = GetModuleFileNameA (nullptr, path, MAX_PATH);
            const std::string full (path, length);
            // With no separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole
            // text is kept; "C:\sim\meter.exe" gives "meter.exe".
            return full.substr (full.find_last_of ("\\/") + 1);
#else
            // If the process has already ended the file does not open, getline reads nothing and
            // the name stays empty.
            std::ifstream comm ("/proc/" + std::to_string (pid) + "/comm");
            std::string name;
            std::getline (comm, name);
            return name;
#endif
        }
    } // namespace

    SimulatedDevice::SimulatedDevice (const SimulatorOptions& settings,
                                      bool addOwnProcess,
                                      bool pluggedInLater,
                                      std::function<void()> finishAccepted)
        : options (settings)
        , serial (settings.serial)
        , wideSerial (widened (settings.serial))
        , origin (Clock::now())
    {
        // The order matters: the fault plan and the link are built on the recorder, and the model
        // on all three.
        recorder = std::make_unique<SummaryRecorder>();
        faults = std::make_unique<FaultPlan> (options, *recorder);
        link = std::make_unique<UsbLink> (options.timing, 0, openHandles, *recorder);
        model = std::make_unique<NeedlecastModel> (
            options, *link, *faults, *recorder, std::move (finishAccepted), pluggedInLater);

        // Comes before the waiting answer and the first bus change below, so that both go by the
        // restored device and not by the bare options.
        loadState();
        if (addOwnProcess)
            ownClient = recorder->addClient (currentProcessId(), programName (currentProcessId()));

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

        // On the bus from the start: the bench gives it its node like any device that appears.
        if (model->isListed())
            busChanges.push_back ({ 0, true, model->mode() == Mode::bootloader, link->life() });
    }

    // Moves the zero point from which nowUs and the wake-up times in read are counted. Event times
    // already scheduled keep their numbers and so shift with it.
    void SimulatedDevice::setOrigin (Clock::time_point start)
    {
        std::lock_guard<std::mutex> lock (mutex);
        origin = start;
    }

    // The stored function holds its own reference to next, so the successor lives at least as long
    // as the model keeps that function. Successors must form a chain without a loop, or the nested
    // locks could deadlock.
    void SimulatedDevice::setSuccessor (std::shared_ptr<SimulatedDevice> next)
    {
        std::lock_guard<std::mutex> lock (mutex);
        successor = next;
        // Called under this device's lock, and takes the next one's: the order in which units
        // follow each other at a port is the only order in which two devices' locks are taken.
        model->setReplacement ([next] (int64_t atUs) { next->plugInAt (atUs); });
    }

    void SimulatedDevice::plugInAt (int64_t atUs)
    {
        // Reached from the predecessor's model while the predecessor's lock is held, so nothing
        // here may call back into that device.
        std::lock_guard<std::mutex> lock (mutex);
        if (!retired)
            model->plugInAt (atUs);
        changed.notify_all();
    }

    int SimulatedDevice::addClient (int64_t pid, const std::string& program)
    {
        std::lock_guard<std::mutex> lock (mutex);
        return recorder->addClient (pid, program);
    }

    void SimulatedDevice::clientGone (int client)
    {
        std::lock_guard<std::mutex> lock (mutex);
        recorder->noteClientGone (client);
    }

    // Runs from the constructor, before another thread can know the device, and therefore takes no
    // lock. A device that starts absent keeps nothing from the file.
    void SimulatedDevice::loadState()
    {
        if (options.statePath.empty() || model->mode() == Mode::absent)
            return;

        // No file yet: the device is seen for the first time, as the options describe it.
        KeptState kept;
        std::string problem;
        // A missing file and an unreadable one both fail here; the second attempt to open it tells
        // them apart, so that only a file that exists causes a message.
        if (KeptState::readFile (options.statePath, kept, problem))
        {
            model->restore (kept);
            recorder->noteCarriedOver (kept.describe());
        }
        else if (std::ifstream (options.statePath).good())
            std::fprintf (
                stderr, "zn-hidsim: ignoring the state file %s: %s\n", options.statePath.c_str(), problem.c_str());
    }

    // Takes the device off the bus for good: advance does nothing from now on and open refuses.
    // Handles stay allocated until their owners close them. Their queues are emptied, so a read
    // blocked at this moment wakes, finds no report and returns -1 instead of handing out old
    // answers.
    void SimulatedDevice::retire()
    {
        std::lock_guard<std::mutex> lock (mutex);
        retired = true;
        link->vanish();
        for (auto* handle : openHandles)
            handle->inputReports.clear();
        changed.notify_all();
    }

    //==============================================================================
    int64_t SimulatedDevice::nowUs() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds> (Clock::now() - origin).count();
    }

    // The earliest time at which anything can change without a new call. It relies on never being
    // larger than any real time, so the minimum is never only when nothing is pending.
    int64_t SimulatedDevice::nextEventUs() const
    {
        return std::min ({ model->nextEventUs(), link->nextTakeUs(), link->nextDeliveryUs() });
    }

    // Runs one packet take or one model event at its own due time. The caller must have picked the
    // earliest one, since nothing here checks the order.
    void SimulatedDevice::step (int64_t atUs, bool takePacket)
    {
        const bool listedBefore = model->isListed();
        if (takePacket)
        {
            if (const auto packet = link->take (atUs))
                model->take (*packet, atUs);
        }
        else
            model->runEvent (atUs);

        // Restarts, vanishing and plugging in all pass through a mode that is not on the bus.
        if (model->isListed() != listedBefore)
            busChanges.push_back ({ atUs, model->isListed(), model->mode() == Mode::bootloader, link->life() });
    }

    // Needs the mutex held. Each event runs with the time it was due, not with now, so a late call
    // gives the same sequence as a prompt one. The times are read afresh in each round because one
    // event can schedule the next.
    void SimulatedDevice::advance (int64_t now)
    {
        if (retired)
            return;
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

            // At equal times the order is delivery, take, model event. With a delivery and a take
            // at 500, a model event at 700 and now at 600, the delivery runs, then the take, and
            // the loop ends because 700 is still ahead.
            if (deliverAt == first)
                link->deliver();
            else
                step (first, takeAt == first);
        }
    }

    // Unlike advance it has no limit in time: a restart due seconds from now runs at once, with
    // its future time. The device is then ahead of the clock, which suits only a process that is
    // ending.
    void SimulatedDevice::settle()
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
            step (first, takeAt == first);
        }
    }

    // Hands over each change once: they are appended behind what the caller's list already holds,
    // and the device's own list is emptied.
    void SimulatedDevice::takeBusChanges (int64_t now, std::vector<BusChange>& changes)
    {
        std::lock_guard<std::mutex> lock (mutex);
        advance (now);
        changes.insert (changes.end(), busChanges.begin(), busChanges.end());
        busChanges.clear();
    }

    bool SimulatedDevice::saveState()
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (options.statePath.empty() || retired)
            return false;
        // Deliveries already due happen first, since settle leaves deliveries out.
        advance (nowUs());
        settle();
        // Read only after settle, because the events run there can still take the device off the
        // bus, and such a device writes no file.
        const auto mode = model->mode();
        if (mode == Mode::absent || mode == Mode::vanished || mode == Mode::unplugged)
            return false;
        if (!KeptState::writeFile (options.statePath, model->keep()))
        {
            std::fprintf (stderr, "zn-hidsim: cannot write the state file %s\n", options.statePath.c_str());
            return false;
        }
        return true;
    }

    // A handle belongs to the life in which it was opened. One opened in life 3 stays dead once
    // the link is in life 4, even though the device is listed again.
    bool SimulatedDevice::isCurrent (const hid_device& handle) const
    {
        return !retired && handle.life == link->life() && model->isListed();
    }

    //==============================================================================
    void SimulatedDevice::fillIdentity (hid_device& handle,
                                        bool boot,
                                        const std::string& path,
                                        const std::wstring& serialNumber)
    {
        handle.path = path;
        handle.serial = serialNumber;
        handle.manufacturer = L"Zentrova";
        handle.product = boot ? L"Needlecast Bootloader" : L"Needlecast";
        handle.info = {};
        // The pointers in info lead into the handle's own strings, so these are filled first and
        // neither they nor the handle may be moved or changed while info is in use.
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

    // The caller names the life it saw when it looked up the path. If the device has restarted
    // since, the open is refused, so nobody gets a bootloader in place of the meter they chose, or
    // the reverse.
    hid_device* SimulatedDevice::open (int client, uint64_t life, const std::string& path, Refusal& refusal)
    {
        std::lock_guard<std::mutex> lock (mutex);
        advance (nowUs());
        if (retired || !model->isListed() || link->life() != life)
        {
            refusal = Refusal::noDevice;
            return nullptr;
        }
        if (faults->refusesOpen())
        {
            refusal = Refusal::permissionDenied;
            return nullptr;
        }
        auto* handle = new hid_device();
        handle->life = link->life();
        // A negative client, such as SimulatedBench::ownProcess, stands for this process and is
        // replaced by the number the recorder gave it in the constructor.
        handle->client = client < 0 ? ownClient : client;
        recorder->noteClientOpen (handle->client);
        fillIdentity (*handle, model->mode() == Mode::bootloader, path, wideSerial);
        openHandles.push_back (handle);
        refusal = Refusal::none;
        return handle;
    }

    void SimulatedDevice::close (hid_device* device)
    {
        std::lock_guard<std::mutex> lock (mutex);
        // What reached the host while the handle was open goes with it; what is still in the device
        // waits there for the next open.
        advance (nowUs());
        // Taken off the list before it is deleted, so that no later delivery or retire touches
        // freed memory. No other thread may still be inside a call on this handle.
        openHandles.erase (std::remove (openHandles.begin(), openHandles.end(), device), openHandles.end());
        delete device;
    }

    bool SimulatedDevice::isAlive (hid_device* device)
    {
        std::lock_guard<std::mutex> lock (mutex);
        advance (nowUs());
        return isCurrent (*device);
    }

    //==============================================================================
    int SimulatedDevice::write (hid_device* device, const unsigned char* data, size_t length)
    {
        std::unique_lock<std::mutex> lock (mutex);
        const auto now = nowUs();
        advance (now);

        if (!isCurrent (*device))
        {
            device->lastError = leftTheBus;
            return -1;
        }

        // Asked before the report is examined, so a simulated failure can also hide a malformed
        // report. Such a write does not count as one by the client.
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
        // In hidapi the first byte is the report id, and 0 stands for a device without numbered
        // reports. The byte counts towards length and towards the returned value.
        if (data[0] != 0)
        {
            recorder->addError ("output report with report id " + std::to_string (data[0]) +
                                " (the device has only report 0)");
            device->lastError = L"zn-hidsim: unknown report id";
            return -1;
        }

        // Noted before the loss below is decided, so a dropped report still counts as written by
        // its client, while noteFirstWrite does not see it.
        recorder->noteClientWrite (device->client, data, length);

        // Lost on the bus after the host's stack took it: the write succeeds, the device sees nothing.
        if (faults->dropsReport (data, length))
        {
            device->lastError = nullptr;
            return static_cast<int> (length);
        }

        recorder->noteFirstWrite (now);
        link->send (data, length, now);
        // Runs whatever the new packet makes due at this same instant. The readers are then woken
        // because they chose their wake-up time before the packet existed and could otherwise
        // sleep past its answer.
        advance (now);
        changed.notify_all();
        device->lastError = nullptr;
        return static_cast<int> (length);
    }

    int SimulatedDevice::read (hid_device* device, unsigned char* data, size_t length, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock (mutex);
        const auto start = nowUs();
        // A negative timeout waits without limit and 0 only polls. A timeout of 250 ms starting at
        // 1000000 gives 1250000. The product is formed in 64 bits, since as a 32-bit int it would
        // overflow above about 35 minutes.
        const int64_t deadline = timeoutMs < 0 ? never : start + int64_t{ timeoutMs } * 1000;
        auto now = start;

        for (;;)
        {
            advance (now);
            // Reports that reached the handle stay readable after the device has left the bus.
            if (!device->inputReports.empty())
            {
                const auto& report = device->inputReports.front();
                // A report longer than the buffer is cut, and the rest is lost because the whole
                // report is removed from the queue.
                const auto count = std::min (length, report.size());
                std::memcpy (data, report.data(), count);
                device->inputReports.pop_front();
                device->lastError = nullptr;
                return static_cast<int> (count);
            }
            if (!isCurrent (*device))
            {
                device->lastError = leftTheBus;
                return -1;
            }
            // Checked after advance and the queue, so a report due exactly at the deadline is
            // still returned, and a poll with timeout 0 gets what is already there.
            if (now >= deadline)
                return 0;

            const int64_t wakeUs = std::min (deadline, nextEventUs());
            // never cannot be turned into a point in time without overflow, so this case waits for
            // a notification alone. Waking for no reason does no harm: the loop brings the device
            // up to date and checks everything again.
            if (wakeUs == never)
                changed.wait (lock);
            else
                changed.wait_until (lock, origin + std::chrono::microseconds (wakeUs));
            now = nowUs();
        }
    }

    // The flag is only stored. read goes by timeoutMs alone, so a caller that wants the flag
    // obeyed has to ask isNonBlocking and pass 0.
    int SimulatedDevice::setNonBlocking (hid_device* device, int nonBlocking)
    {
        std::lock_guard<std::mutex> lock (mutex);
        device->nonBlocking = nonBlocking != 0;
        return 0;
    }

    bool SimulatedDevice::isNonBlocking (hid_device* device)
    {
        std::lock_guard<std::mutex> lock (mutex);
        return device->nonBlocking;
    }

    //==============================================================================
    nlohmann::ordered_json SimulatedDevice::summary()
    {
        // Brought up to date first, so the mode and the records include events that came due since
        // the last call. A retired device reports the state in which it was left.
        std::lock_guard<std::mutex> lock (mutex);
        advance (nowUs());
        return recorder->summaryObject (options, modeName (model->mode()), model->flashMemory());
    }
} // namespace znsim
